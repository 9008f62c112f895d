#pragma once
// Loopback TCP pairs for tests, and a Stream wrapper that records what passes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "deckwire/tcp.h"

namespace deckwire {

/// A connected pair on 127.0.0.1: a dialed (from source, when given), b accepted.
inline void tcpPair(std::unique_ptr<TcpStream>* a, std::unique_ptr<TcpStream>* b,
                    const std::string& source = "") {
  netInit();
  std::unique_ptr<TcpListener> l;
  ASSERT_FALSE(TcpListener::listen(0, &l, "127.0.0.1"));
  ASSERT_FALSE(dialTcp("127.0.0.1", l->port(), source, std::chrono::seconds(5), a));
  ASSERT_FALSE(l->accept(b));
}

/// Passes everything to another stream and logs deadline changes and writes; with
/// hold set, writes are kept in held instead of passed on.
class Tap : public Stream {
 public:
  Stream* inner = nullptr;
  bool hold = false;
  std::vector<std::string> held;
  /// "read deadline", "read no deadline", the same for writes, "write N".
  std::vector<std::string> events;
  Deadline readDeadline{}, writeDeadline{};

  base::Error readFull(void* buf, size_t n) override { return inner->readFull(buf, n); }
  base::Error writeAll(const void* buf, size_t n) override {
    events.push_back("write " + std::to_string(n));
    if (hold) {
      held.emplace_back(static_cast<const char*>(buf), n);
      return base::Error();
    }
    return inner->writeAll(buf, n);
  }
  void setReadDeadline(Deadline d) override {
    readDeadline = d;
    events.push_back(d == Deadline{} ? "read no deadline" : "read deadline");
    inner->setReadDeadline(d);
  }
  void setWriteDeadline(Deadline d) override {
    writeDeadline = d;
    events.push_back(d == Deadline{} ? "write no deadline" : "write deadline");
    inner->setWriteDeadline(d);
  }
};

}  // namespace deckwire

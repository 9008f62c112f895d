#pragma once
// An in-memory Stream for tests: reads come from a fixed input, writes are collected.
// Header only, for the tests of every folder.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "deckwire/stream.h"

namespace deckwire {

class FakeStream : public Stream {
 public:
  FakeStream() = default;
  explicit FakeStream(std::string input) : input(std::move(input)) {}

  /// What reads return, from `readPos` on; past its end reads fail with Kind::kClosed.
  std::string input;
  size_t readPos = 0;
  /// Everything written, and one entry per writeAll call.
  std::string output;
  std::vector<std::string> writes;
  /// When set, writeAll fails with it and writes nothing.
  base::Error writeError;
  Deadline readDeadline{};
  Deadline writeDeadline{};
  int readDeadlineSets = 0;
  int writeDeadlineSets = 0;
  bool closed = false;

  base::Error readFull(void* buf, size_t n) override {
    if (closed) return base::Error("fake stream: closed", base::Error::Kind::kClosed);
    const size_t have = input.size() - readPos;
    const size_t take = std::min(have, n);
    std::memcpy(buf, input.data() + readPos, take);
    readPos += take;
    if (take < n) return base::Error("fake stream: end of stream", base::Error::Kind::kClosed);
    return base::Error();
  }

  base::Error writeAll(const void* buf, size_t n) override {
    if (writeError) return writeError;
    if (closed) return base::Error("fake stream: closed", base::Error::Kind::kClosed);
    writes.emplace_back(static_cast<const char*>(buf), n);
    output.append(static_cast<const char*>(buf), n);
    return base::Error();
  }

  void setReadDeadline(Deadline d) override {
    readDeadline = d;
    readDeadlineSets++;
  }
  void setWriteDeadline(Deadline d) override {
    writeDeadline = d;
    writeDeadlineSets++;
  }
  void close() override { closed = true; }

  /// Bytes not read yet.
  size_t unread() const { return input.size() - readPos; }
};

}  // namespace deckwire

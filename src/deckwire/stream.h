#pragma once
// A byte stream with separate read and write deadlines: what the record layer needs of
// a TCP connection, and what tests fake.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "deckwire/protocol.h"

namespace deckwire {

using Clock = std::chrono::steady_clock;
/// A deadline; the default (epoch) value means none.
using Deadline = Clock::time_point;

class Stream {
 public:
  virtual ~Stream() = default;
  /// Reads exactly n bytes or fails: Kind::kClosed when the stream ends first,
  /// Kind::kTimeout when the read deadline passes.
  virtual base::Error readFull(void* buf, size_t n) = 0;
  /// Writes all n bytes with one call to the system where it takes them at once.
  virtual base::Error writeAll(const void* buf, size_t n) = 0;
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  /// Closes the underlying connection; a stream that cannot does nothing.
  virtual void close() {}
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }
};

}  // namespace deckwire

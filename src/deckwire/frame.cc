// Records: a 4-byte big-endian length and the body.
#include <string>

#include "deckwire/deckwire.h"

namespace deckwire {

base::Error writeFrame(Stream& s, std::string_view body) {
  // One buffer and one write, so the length and the body leave together.
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string buf(body.size() + 4, '\0');
  buf[0] = static_cast<char>(n >> 24);
  buf[1] = static_cast<char>(n >> 16);
  buf[2] = static_cast<char>(n >> 8);
  buf[3] = static_cast<char>(n);
  body.copy(buf.data() + 4, body.size());
  return s.writeAll(buf.data(), buf.size());
}

base::Error readFrame(Stream& s, std::string* body) {
  body->clear();
  unsigned char header[4];
  if (base::Error e = s.readFull(header, sizeof header)) return e;
  const uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                     (uint32_t(header[2]) << 8) | uint32_t(header[3]);
  if (n == 0 || n > kMaxRecord)
    return base::Error("deckwire: a record of " + std::to_string(n) + " bytes");
  std::string buf(n, '\0');
  if (base::Error e = s.readFull(buf.data(), n)) return e;
  *body = std::move(buf);
  return base::Error();
}

}  // namespace deckwire

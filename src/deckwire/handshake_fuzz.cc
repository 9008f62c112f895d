// The responder's side of the handshake fed whatever a peer may send first. Whatever it
// is, the responder sends nothing or exactly the wrong-key notice or exactly message 2,
// and leaves no deadline behind.
//
// The first input byte picks what the stream holds:
//   0: the rest of the input as it is (headers, records of any size, garbage)
//   1: a genuine message 1 carrying the rest of the input as its encrypted payload
//   2: a genuine message 1 with one bit flipped (the next two bytes pick the bit),
//      then the rest of the input
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "deckwire/deckwire.h"
#include "deckwire/noise.h"
#include "deckwire/testing_noise.h"
#include "deckwire/testing_stream.h"

namespace {

constexpr std::string_view kKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
constexpr std::string_view kNotice = std::string_view(
    "\0\0\0\x13"
    "deckwire: wrong key",
    23);

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "handshake_fuzz: %s\n", what);
    abort();
  }
}

std::string message1(std::string_view payload) {
  deckwire::Key ei{};
  ei.fill(7);
  std::unique_ptr<deckwire::HandshakeState> hs;
  check(!deckwire::NoiseTesting::makeFixed(true, deckwire::kPrologue, deckwire::presharedKey(kKey),
                                           &hs, &ei),
        "initiator state");
  std::string m;
  check(!hs->writeMessage(payload, &m), "message 1");
  return m;
}

std::string frameOf(std::string_view body) {
  deckwire::FakeStream s;
  (void)deckwire::writeFrame(s, body);
  return s.output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deckwire;
  static bool ready = sodium_init() >= 0;
  check(ready, "sodium_init");
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  int mode = data[0] % 3;

  FakeStream s;
  bool genuine = false;
  if (mode == 0) {
    s.input = std::string(in);
  } else if (mode == 1) {
    // Payloads that make message 1 too long for a record are the initiator's problem.
    if (in.size() > kMaxRecord - 48) in = in.substr(0, kMaxRecord - 48);
    s.input = frameOf(message1(in));
    genuine = true;
  } else {
    size_t bit = in.size() >= 2 ? (uint8_t(in[0]) << 8 | uint8_t(in[1])) % (48 * 8) : 0;
    in.remove_prefix(std::min<size_t>(2, in.size()));
    std::string m = message1({});
    m[bit / 8] ^= char(1 << (bit % 8));
    s.input = frameOf(m) + std::string(in);
  }

  std::optional<Conn> conn;
  base::Error err = acceptShow(s, kKey, &conn);
  check(s.readDeadline == Deadline{} && s.writeDeadline == Deadline{}, "a deadline left set");
  check(s.readPos <= s.input.size(), "read past the input");
  if (genuine) {
    check(err.ok() && conn.has_value(), "a genuine message 1 refused");
  } else if (mode == 2) {
    check(err == KeyMismatch(), "a damaged message 1 not refused as a key mismatch");
  }
  if (err.ok()) {
    check(conn.has_value(), "success without a Conn");
    check(s.writes.size() == 1 && s.output.size() == 52, "message 2 not one 52-byte record");
  } else {
    check(!conn.has_value(), "a Conn despite an error");
    if (err == KeyMismatch()) {
      check(s.output == kNotice, "a refusal without exactly the notice");
    } else {
      check(s.output.empty(), "something sent on a failed read");
    }
  }
  return 0;
}

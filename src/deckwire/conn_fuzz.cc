// Records from a peer that completed the handshake: Receive must refuse whatever does
// not check out, decode whatever does, and never read past a record.
//
// The input is a little program that builds the byte stream the responder reads; each
// step starts with one byte:
//   0: a JSON text (two length bytes, then the text), encrypted as the peer would send it
//   1: raw bytes (two length bytes, then the bytes): headers, short or oversized records
//   2: the last encrypted record once more (a replay)
//   3: the next encrypted record with one bit flipped (two bytes pick the bit)
// Encrypting uses the peer's real cipher state, so the fuzzer reaches the JSON decoder
// through Receive, not only the refusals in front of it.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "deckwire/deckwire.h"
#include "deckwire/noise.h"
#include "deckwire/testing_noise.h"
#include "deckwire/testing_stream.h"

namespace deckwire {
namespace {

struct Pair {
  std::unique_ptr<CipherState> peerSend;  // the Show's side, initiator to responder
  std::unique_ptr<CipherState> peerRecv;
  std::unique_ptr<CipherState> send;  // the agent's side
  std::unique_ptr<CipherState> recv;
};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "conn_fuzz: %s\n", what);
    abort();
  }
}

// One real handshake with fixed ephemeral keys, so that a crash reproduces, its two
// messages passing through in-memory streams as records. A fresh one for every input:
// Receive moves the nonces, and the Conn keeps the cipher states.
Pair makePair() {
  if (sodium_init() < 0) abort();
  Key k = presharedKey("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");
  Key ei{}, er{};
  ei.fill(1);
  er.fill(2);
  std::unique_ptr<HandshakeState> init, resp;
  check(!NoiseTesting::makeFixed(true, kPrologue, k, &init, &ei), "initiator state");
  check(!NoiseTesting::makeFixed(false, kPrologue, k, &resp, &er), "responder state");
  FakeStream toResp, toInit;
  std::string m, body, payload;
  check(!init->writeMessage({}, &m) && !writeFrame(toResp, m), "message 1");
  toResp.input = toResp.output;
  check(!readFrame(toResp, &body) && !resp->readMessage(body, &payload), "reading message 1");
  check(!resp->writeMessage({}, &m) && !writeFrame(toInit, m), "message 2");
  toInit.input = toInit.output;
  check(!readFrame(toInit, &body) && !init->readMessage(body, &payload), "reading message 2");
  Pair p;
  init->split(&p.peerSend, &p.peerRecv);
  std::unique_ptr<CipherState> c1, c2;
  resp->split(&c1, &c2);
  p.recv = std::move(c1);
  p.send = std::move(c2);
  return p;
}

std::string frameOf(std::string_view body) {
  FakeStream s;
  (void)writeFrame(s, body);
  return s.output;
}

}  // namespace
}  // namespace deckwire

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deckwire;
  Pair p = makePair();

  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take = [&in](size_t n) {
    std::string_view s = in.substr(0, n);
    in.remove_prefix(s.size());
    return s;
  };
  auto length = [&]() -> size_t {
    std::string_view b = take(2);
    size_t n = 0;
    for (char c : b) n = n << 8 | static_cast<uint8_t>(c);
    return n;
  };

  FakeStream s;
  std::string last;
  while (!in.empty()) {
    uint8_t op = static_cast<uint8_t>(take(1)[0]) % 4;
    if (op == 0 || op == 3) {
      size_t bit = op == 3 ? length() : 0;
      std::string_view text = take(length());
      std::string body;
      if (p.peerSend->encrypt(text, &body)) break;
      if (op == 3 && !body.empty()) body[(bit / 8) % body.size()] ^= char(1 << (bit % 8));
      last = frameOf(body);
      s.input += last;
    } else if (op == 1) {
      s.input += take(length());
    } else {
      s.input += last;
    }
  }

  std::optional<Conn> conn;
  conn.emplace(&s, std::move(p.send), std::move(p.recv));
  for (;;) {
    size_t before = s.readPos;
    Request req;
    base::Error err = conn->receive(&req, std::chrono::milliseconds(0));
    check(s.readPos <= s.input.size(), "read past the input");
    if (err) {
      check(!err.text().empty(), "an error without text");
      break;
    }
    check(s.readPos > before + 4, "a record taken without reading it");
    // What decoded must come out of the writer and back in unchanged.
    Request again;
    check(!decode(encode(req), &again), "a decoded request does not read back");
    check(again.op == req.op && again.arg == req.arg, "a request changed on the way round");
    Reply reply;
    reply.ok = req.op == "hello";
    reply.error = req.arg;
    check(!conn->send(reply) || encode(reply).size() > kMaxMessage, "a reply that fits failed");
  }
  return 0;
}

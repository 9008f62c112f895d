#include <sodium.h>

#include "deckwire/deckwire.h"
#include "deckwire/noise.h"

namespace deckwire {

namespace {

constexpr std::string_view kWrongKeyNotice = "deckwire: wrong key";
constexpr auto kWriteTime = std::chrono::seconds(5);

// Clears the stream's deadlines on every way out of the handshake.
struct DeadlineGuard {
  Stream& s;
  ~DeadlineGuard() { s.setDeadline(Deadline{}); }
};

Error respond(Stream& s, HandshakeState& hs) {
  std::string body;
  if (Error err = readFrame(s, &body)) return err;
  std::string payload;  // a payload in message 1 is allowed and means nothing
  if (hs.readMessage(body, &payload)) {
    // The notice goes out under the handshake deadline; its own failure changes nothing.
    (void)writeFrame(s, kWrongKeyNotice);
    return KeyMismatch();
  }
  sodium_memzero(payload.data(), payload.size());
  std::string msg;
  if (Error err = hs.writeMessage({}, &msg)) return err;
  return writeFrame(s, msg);
}

Error initiate(Stream& s, HandshakeState& hs) {
  std::string msg;
  if (Error err = hs.writeMessage({}, &msg)) return err;
  if (Error err = writeFrame(s, msg)) return err;
  std::string body;
  if (Error err = readFrame(s, &body)) return err;
  if (body == kWrongKeyNotice) return KeyMismatch();
  std::string payload;
  if (hs.readMessage(body, &payload)) return KeyMismatch();
  sodium_memzero(payload.data(), payload.size());
  return Error();
}

}  // namespace

Conn::Conn(Stream* s, std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv)
    : c_(s), send_(std::move(send)), recv_(std::move(recv)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

Error Conn::Send(const Reply& r) { return sendText(encode(r)); }
Error Conn::Send(const Request& r) { return sendText(encode(r)); }

Error Conn::sendText(std::string_view json) {
  if (json.size() > kMaxMessage) {
    return Error("deckwire: a message of " + std::to_string(json.size()) + " bytes");
  }
  std::string body;
  body.reserve(json.size() + kTagLen);
  if (Error err = send_->encrypt(json, &body)) return err;
  c_->setWriteDeadline(Clock::now() + kWriteTime);
  return writeFrame(*c_, body);
}

Error Conn::receiveText(std::string* json, std::chrono::milliseconds timeout) {
  json->clear();
  c_->setReadDeadline(timeout.count() > 0 ? Clock::now() + timeout : Deadline{});
  std::string body;
  if (Error err = readFrame(*c_, &body)) return err;
  if (recv_->decrypt(body, json)) return Error("deckwire: a record that does not check out");
  return Error();
}

Error Conn::Receive(Request* r, std::chrono::milliseconds timeout) {
  std::string json;
  if (Error err = receiveText(&json, timeout)) return err;
  return decode(json, r);
}

Error Conn::Receive(Reply* r, std::chrono::milliseconds timeout) {
  std::string json;
  if (Error err = receiveText(&json, timeout)) return err;
  return decode(json, r);
}

Error handshake(Stream& s, std::string_view key, bool initiator, std::optional<Conn>* out,
                std::chrono::milliseconds limit) {
  out->reset();
  auto k = psk(key);
  std::unique_ptr<HandshakeState> hs;
  Error err = HandshakeState::make(initiator, kPrologue, k, &hs);
  sodium_memzero(k.data(), k.size());
  if (err) return err;
  {
    DeadlineGuard guard{s};
    s.setDeadline(Clock::now() + limit);
    err = initiator ? initiate(s, *hs) : respond(s, *hs);
  }
  if (err) return err;
  std::unique_ptr<CipherState> c1, c2;
  hs->split(&c1, &c2);
  if (initiator) {
    out->emplace(&s, std::move(c1), std::move(c2));
  } else {
    out->emplace(&s, std::move(c2), std::move(c1));
  }
  return Error();
}

Error Accept(Stream& s, std::string_view key, std::optional<Conn>* out) {
  return handshake(s, key, false, out);
}

Error Dial(Stream& s, std::string_view key, std::optional<Conn>* out) {
  return handshake(s, key, true, out);
}

}  // namespace deckwire

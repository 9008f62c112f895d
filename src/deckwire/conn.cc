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

base::Error respond(Stream& s, HandshakeState& hs) {
  std::string body;
  if (base::Error err = readFrame(s, &body)) return err;
  std::string payload;  // a payload in message 1 is allowed and means nothing
  if (hs.readMessage(body, &payload)) {
    // The notice goes out under the handshake deadline; its own failure changes nothing.
    (void)writeFrame(s, kWrongKeyNotice);
    return KeyMismatch();
  }
  sodium_memzero(payload.data(), payload.size());
  std::string msg;
  if (base::Error err = hs.writeMessage({}, &msg)) return err;
  return writeFrame(s, msg);
}

base::Error initiate(Stream& s, HandshakeState& hs) {
  std::string msg;
  if (base::Error err = hs.writeMessage({}, &msg)) return err;
  if (base::Error err = writeFrame(s, msg)) return err;
  std::string body;
  if (base::Error err = readFrame(s, &body)) return err;
  if (body == kWrongKeyNotice) return KeyMismatch();
  std::string payload;
  if (hs.readMessage(body, &payload)) return KeyMismatch();
  sodium_memzero(payload.data(), payload.size());
  return base::Error();
}

}  // namespace

Conn::Conn(Stream* s, std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv)
    : c_(s), send_(std::move(send)), recv_(std::move(recv)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

base::Error Conn::send(const Reply& r) { return sendText(encode(r)); }
base::Error Conn::send(const Request& r) { return sendText(encode(r)); }

base::Error Conn::sendText(std::string_view json) {
  if (json.size() > kMaxMessage) {
    return base::Error("deckwire: a message of " + std::to_string(json.size()) + " bytes");
  }
  std::string body;
  body.reserve(json.size() + kTagLen);
  if (base::Error err = send_->encrypt(json, &body)) return err;
  c_->setWriteDeadline(Clock::now() + kWriteTime);
  return writeFrame(*c_, body);
}

base::Error Conn::receiveText(std::string* json, std::chrono::milliseconds timeout) {
  json->clear();
  c_->setReadDeadline(timeout.count() > 0 ? Clock::now() + timeout : Deadline{});
  std::string body;
  if (base::Error err = readFrame(*c_, &body)) return err;
  if (recv_->decrypt(body, json)) return base::Error("deckwire: a record that does not check out");
  return base::Error();
}

base::Error Conn::receive(Request* r, std::chrono::milliseconds timeout) {
  std::string json;
  if (base::Error err = receiveText(&json, timeout)) return err;
  return decode(json, r);
}

base::Error Conn::receive(Reply* r, std::chrono::milliseconds timeout) {
  std::string json;
  if (base::Error err = receiveText(&json, timeout)) return err;
  return decode(json, r);
}

base::Error handshake(Stream& s, std::string_view key, bool initiator, std::optional<Conn>* out,
                      std::chrono::milliseconds limit) {
  out->reset();
  auto k = presharedKey(key);
  std::unique_ptr<HandshakeState> hs;
  base::Error err = HandshakeState::make(initiator, kPrologue, k, &hs);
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
  return base::Error();
}

base::Error acceptShow(Stream& s, std::string_view key, std::optional<Conn>* out) {
  return handshake(s, key, false, out);
}

base::Error dialAgent(Stream& s, std::string_view key, std::optional<Conn>* out) {
  return handshake(s, key, true, out);
}

}  // namespace deckwire

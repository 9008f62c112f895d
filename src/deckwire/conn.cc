#include "deckwire/deckwire.h"
#include "deckwire/noise.h"

namespace deckwire {

Conn::Conn(Stream* s, std::unique_ptr<CipherState> send, std::unique_ptr<CipherState> recv)
    : c_(s), send_(std::move(send)), recv_(std::move(recv)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

Error Conn::Send(const Reply& r) { return sendText(encode(r)); }
Error Conn::Send(const Request& r) { return sendText(encode(r)); }
Error Conn::Receive(Request*, std::chrono::milliseconds) { return Error("deckwire: not yet"); }
Error Conn::Receive(Reply*, std::chrono::milliseconds) { return Error("deckwire: not yet"); }
Error Conn::Close() { c_->close(); return Error(); }
std::string Conn::RemoteAddr() const { return c_->remoteText(); }
Error Conn::sendText(std::string_view) { return Error("deckwire: not yet"); }
Error Conn::receiveText(std::string*, std::chrono::milliseconds) { return Error("deckwire: not yet"); }

Error handshake(Stream&, std::string_view, bool, std::optional<Conn>*) { return Error("deckwire: not yet"); }
Error Accept(Stream& s, std::string_view key, std::optional<Conn>* out) { return handshake(s, key, false, out); }
Error Dial(Stream& s, std::string_view key, std::optional<Conn>* out) { return handshake(s, key, true, out); }

}  // namespace deckwire

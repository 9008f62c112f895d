#include "deckwire/tcp.h"

namespace deckwire {

std::string Address::text() const { return ""; }
std::string Address::ipText() const { return ""; }
TcpStream::~TcpStream() {}
Error TcpStream::readFull(void*, size_t) { return Error("deckwire: not yet"); }
Error TcpStream::writeAll(const void*, size_t) { return Error("deckwire: not yet"); }
Error TcpStream::readSome(void*, size_t, size_t*) { return Error("deckwire: not yet"); }
void TcpStream::close() {}
void TcpStream::shutdownWrite() {}
Address TcpStream::local() const { return {}; }
Error TcpListener::listen(uint16_t, std::unique_ptr<TcpListener>*, const std::string&) { return Error("deckwire: not yet"); }
TcpListener::~TcpListener() {}
Error TcpListener::accept(std::unique_ptr<TcpStream>*) { return Error("deckwire: not yet"); }
uint16_t TcpListener::port() const { return 0; }
void TcpListener::close() {}
Error dialTcp(const std::string&, uint16_t, const std::string&, std::chrono::milliseconds, std::unique_ptr<TcpStream>*) { return Error("deckwire: not yet"); }
bool parseIp(const std::string&, Address*) { return false; }
void netInit() {}

}  // namespace deckwire

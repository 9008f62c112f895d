#include "agent/server.h"

#include <cstdlib>

namespace agent {

deckwire::Address unmapped(const deckwire::Address& a) { return a; }
bool local(const deckwire::Address&) { return false; }
std::string hostOf(const deckwire::Address& a) { return a.ipText(); }
bool Admission::admit(const std::string&) { return false; }
void Admission::release(const std::string&) {}
int Admission::hostCount(const std::string&) const { return 0; }
int Admission::open() const { return 0; }
size_t Admission::hosts() const { return 0; }
void serve(Agent&, deckwire::Stream&, const std::string&, const std::string&, const std::string&) {}
void acceptLoop(deckwire::TcpListener&, Agent&, const std::string&, Admission&) { std::abort(); }
void admitConnection(std::unique_ptr<deckwire::TcpStream>, Agent&, const std::string&, Admission&) {}

}  // namespace agent

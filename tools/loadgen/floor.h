// The floor of the agent's work: the tool's own echo servers in a process of their own,
// and the channel's crypto straight from libsodium.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "deckwire/tcp.h"

namespace loadgen {

struct EchoPorts {
  uint16_t threaded = 0, inline_ = 0;
  pid_t pid = 0;
};

// Both echo servers in a child process, started before any thread of this one; it ends
// with this process.
EchoPorts startEchoProcess();

// One round trip of kEchoSize bytes on an open connection.
double echoOnce(deckwire::TcpStream& s);

std::unique_ptr<deckwire::TcpStream> dial(const std::string& host, uint16_t port,
                                          const std::string& src);

// Both sides of an NNpsk0 handshake in turn; the time it took.
double nnpsk0Both(const uint8_t psk[32]);

// One seal and one open of n bytes; the time they took.
double sealOpen(size_t n);

}  // namespace loadgen

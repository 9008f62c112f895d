#pragma once
// Pieces the two socket files share: address conversions and deadline arithmetic.
#include <cstdint>
#include <string>

#include "deckwire/stream.h"
#include "deckwire/tcp.h"

struct sockaddr;
struct sockaddr_storage;

namespace deckwire {

/// Milliseconds left until the deadline for poll: -1 without a deadline, 0 once it has
/// passed, otherwise rounded up so a wait never ends just before the deadline.
int pollTimeout(Deadline d);

/// Fills a socket address from an Address; returns its length.
int toSockaddr(const Address& a, sockaddr_storage* out);
/// An Address from a socket address (IPv4 or IPv6, with the zone by name).
Address fromSockaddr(const sockaddr* sa);

/// Interface names and indexes for IPv6 zones (platform files).
std::string zoneName(uint32_t scope);
uint32_t zoneIndex(const std::string& zone);

}  // namespace deckwire

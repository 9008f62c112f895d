#pragma once
// Address to and from the system's socket addresses, and name lookup, the same on every
// platform. Only the socket files include it, after their system's socket headers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deckwire/tcp.h"

namespace deckwire {

/// Interface names and indexes for IPv6 zones (socket files).
std::string zoneName(uint32_t scope);
uint32_t zoneIndex(const std::string& zone);

/// Fills a socket address from an Address; returns its length.
inline int toSockaddr(const Address& a, sockaddr_storage* out) {
  *out = {};
  if (a.ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.ip.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  if (a.ip.size() == 16) std::memcpy(&sin6->sin6_addr, a.ip.data(), 16);
  sin6->sin6_scope_id = zoneIndex(a.zone);
  return sizeof *sin6;
}

/// An Address from a socket address (IPv4 or IPv6, with the zone by name).
inline Address fromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    a.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ip.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    a.port = ntohs(sin6->sin6_port);
    if (sin6->sin6_scope_id != 0) a.zone = zoneName(sin6->sin6_scope_id);
  }
  return a;
}

/// The IPv4 and IPv6 addresses of a name or literal; returns getaddrinfo's code.
inline int lookupTcp(const std::string& name, uint16_t port, std::vector<Address>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(name.c_str(), portText.c_str(), &hints, &res)) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
      out->push_back(fromSockaddr(ai->ai_addr));
  }
  freeaddrinfo(res);
  return 0;
}

}  // namespace deckwire

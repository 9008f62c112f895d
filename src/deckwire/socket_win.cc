#include "deckwire/socket.h"

#include <windows.h>
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/library.h"
#include "base/wide_win.h"
#include "deckwire/sockaddr_conv.h"
#include "deckwire/tcp_addr.h"

namespace deckwire {

namespace {

static_assert(intptr_t(INVALID_SOCKET) == kNoSocket);

SOCKET sock(intptr_t s) { return SOCKET(s); }

std::string winText(int code) { return base::systemMessage(DWORD(code)); }

// Streams run non-blocking inside, so every wait goes through WSAPoll and its deadline.
void prepareStream(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int clampInt(size_t n) { return n > size_t(INT_MAX) ? INT_MAX : int(n); }

}  // namespace

void netInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Zones stay numeric here: the names would need the IP helper library for a text that
// only reaches the log.
std::string zoneName(uint32_t scope) { return std::to_string(scope); }

uint32_t zoneIndex(const std::string& zone) {
  char* end = nullptr;
  unsigned long v = std::strtoul(zone.c_str(), &end, 10);
  return !zone.empty() && *end == 0 ? uint32_t(v) : 0;
}

int lastSocketError() { return WSAGetLastError(); }

base::Error socketError(const char* what, int code) {
  auto kind = (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN)
                  ? base::Error::Kind::kClosed
              : code == WSAEADDRINUSE ? base::Error::Kind::kInUse
              : code == WSAEACCES     ? base::Error::Kind::kDenied
                                      : base::Error::Kind::kOther;
  return base::Error(std::string("deckwire: ") + what + ": " + winText(code), kind);
}

// Winsock calls are not interrupted by signals.
bool socketInterrupted(int) { return false; }
bool socketWouldBlock(int code) { return code == WSAEWOULDBLOCK; }
bool socketAcceptAgain(int code) { return code == WSAECONNRESET || code == WSAEINTR; }
bool socketListenerGone(int code) { return code == WSAENOTSOCK || code == WSAEINVAL; }
// Whatever kept the IPv6 socket from being made, IPv4 alone is worth a try.
bool socketNoIpv6(int) { return true; }

// Sockets are never inherited by the processes the agent starts.
intptr_t socketOpen(bool ipv6) {
  return intptr_t(WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void socketClose(intptr_t s) { closesocket(sock(s)); }

void socketCloseListener(intptr_t s) { closesocket(sock(s)); }  // wakes a thread blocked in accept

Address socketLocal(intptr_t s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int r = getsockname(sock(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? fromSockaddr(reinterpret_cast<sockaddr*>(&ss)) : Address{};
}

// No address option at all, which gives both a restart and a refused second agent:
// - Windows refuses a bind to a port another socket is bound to unless the new socket
//   asks for SO_REUSEADDR, so a second agent fails (WSAEADDRINUSE); since Windows Server
//   2003 a socket of another account cannot take it even with SO_REUSEADDR.
// - SO_EXCLUSIVEADDRUSE would also refuse a bind while connections the old listener
//   accepted are still alive (in TIME_WAIT after the agent ended with a Show
//   connected), so an agent started again at once could not listen.
// - SO_REUSEADDR would let another program bind the port beside us and take our
//   connections.
void socketListenOptions(intptr_t s, bool ipv6) {
  DWORD zero = 0;
  if (ipv6)
    setsockopt(sock(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
               sizeof zero);
}

int socketBind(intptr_t s, const Address& a) {
  sockaddr_storage ss{};
  int len = toSockaddr(a, &ss);
  return ::bind(sock(s), reinterpret_cast<sockaddr*>(&ss), len);
}

int socketListen(intptr_t s) { return ::listen(sock(s), SOMAXCONN); }

intptr_t socketAccept(intptr_t listener, Address* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(sock(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  prepareStream(s);
  *peer = fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return intptr_t(s);
}

base::Error socketConnect(intptr_t fd, const Address& a, Deadline d) {
  SOCKET s = sock(fd);
  prepareStream(s);
  sockaddr_storage ss{};
  int len = toSockaddr(a, &ss);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return base::Error();
  int err = WSAGetLastError();
  if (err != WSAEWOULDBLOCK) return socketError("dial", err);
  // select, not WSAPoll: older WSAPoll never reports a refused connection.
  for (;;) {
    int ms = pollTimeout(d);
    if (ms == 0) return base::Error("deckwire: dial timed out", base::Error::Kind::kTimeout);
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(s, &w);
    FD_SET(s, &e);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int r = select(0, nullptr, &w, &e, ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return socketError("dial", WSAGetLastError());
    if (r == 0) continue;
    int soerr = 0;
    int sl = sizeof soerr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
    if (soerr != 0) return socketError("dial", soerr);
    if (FD_ISSET(s, &w)) return base::Error();
  }
}

ptrdiff_t socketRecv(intptr_t s, void* buf, size_t n) {
  return ::recv(sock(s), static_cast<char*>(buf), clampInt(n), 0);
}

ptrdiff_t socketSend(intptr_t s, const void* buf, size_t n) {
  return ::send(sock(s), static_cast<const char*>(buf), clampInt(n), 0);
}

int socketPoll(intptr_t s, bool write, int ms) {
  WSAPOLLFD p{};
  p.fd = sock(s);
  p.events = write ? POLLWRNORM : POLLRDNORM;
  return WSAPoll(&p, 1, ms);
}

int socketResolve(const std::string& name, uint16_t port, std::vector<Address>* out) {
  return lookupTcp(name, port, out);
}

std::string socketResolveText(int code) { return winText(code); }

namespace {

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

base::Error fillAdaptersAddresses(GetAdaptersAddressesFn* fn) {
  return base::loadLibrary("iphlpapi.dll", nullptr, {{"GetAdaptersAddresses", fn}});
}

// Looked up at run time, from the system directory only, so that the programs import no
// more DLLs than the ones every Windows program has loaded anyway.
base::Error adaptersAddresses(GetAdaptersAddressesFn* out) {
  static const base::LibraryTable<GetAdaptersAddressesFn> table(fillAdaptersAddresses);
  const GetAdaptersAddressesFn* fn = nullptr;
  if (base::Error err = table.get(&fn)) return err;
  *out = *fn;
  return {};
}

}  // namespace

base::Error interfaces(std::vector<Interface>* out) {
  GetAdaptersAddressesFn getAdaptersAddresses = nullptr;
  if (base::Error err = adaptersAddresses(&getAdaptersAddresses))
    return base::Error("deckwire: " + err.text());
  // The size asked for first can grow before the second call: try a few times.
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.assign(size, '\0');
    rc = getAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR) return base::Error("deckwire: GetAdaptersAddresses: " + winText(int(rc)));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface f;
    f.name = a->FriendlyName ? base::narrow(a->FriendlyName) : std::string(a->AdapterName);
    f.up = f.carrier = a->OperStatus == IfOperStatusUp;
    f.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    f.gateway = a->FirstGatewayAddress != nullptr;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6))
        f.addresses.push_back(fromSockaddr(sa));
    }
    if (!f.addresses.empty()) out->push_back(std::move(f));
  }
  return {};
}

}  // namespace deckwire

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "deckwire/tcp.h"
#include "deckwire/tcp_addr.h"

namespace deckwire {

namespace {

constexpr intptr_t kNone = intptr_t(INVALID_SOCKET);

SOCKET sock(intptr_t fd) { return SOCKET(fd); }

std::string winText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
    s.resize(size_t(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, int(n), s.data(), len, nullptr, nullptr);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  }
  if (buf) LocalFree(buf);
  if (s.empty()) s = "error " + std::to_string(code);
  return s;
}

Error sysError(const char* what, int err = WSAGetLastError()) {
  auto kind = (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN)
                  ? Error::Kind::Closed
                  : Error::Kind::Other;
  return Error(std::string("deckwire: ") + what + ": " + winText(err), kind);
}

Error closedError() { return Error("deckwire: use of a closed connection", Error::Kind::Closed); }

Error waitReady(SOCKET s, short events, Deadline d, const char* timeoutText) {
  for (;;) {
    int ms = pollTimeout(d);
    if (ms == 0) return Error(timeoutText, Error::Kind::Timeout);
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    int r = WSAPoll(&p, 1, ms);
    if (r == SOCKET_ERROR) return sysError("poll");
    if (r > 0) return Error();
  }
}

// Sockets are never inherited by the processes the agent starts.
SOCKET newSocket(int family) {
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Streams run non-blocking inside, so every wait goes through WSAPoll and its deadline.
void prepareStream(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Address sockAddress(SOCKET s, bool local) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int r = local ? getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len)
                : getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? fromSockaddr(reinterpret_cast<sockaddr*>(&ss)) : Address{};
}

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

int toSockaddr(const Address& a, sockaddr_storage* out) {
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

Address fromSockaddr(const sockaddr* sa) {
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

// ---- TcpStream

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ != kNone) closesocket(sock(fd_));
  fd_ = kNone;
}

void TcpStream::shutdownWrite() {
  if (fd_ != kNone) ::shutdown(sock(fd_), SD_SEND);
}

Address TcpStream::local() const { return fd_ != kNone ? sockAddress(sock(fd_), true) : Address{}; }

Error TcpStream::readSome(void* buf, size_t n, size_t* got) {
  *got = 0;
  if (fd_ == kNone) return closedError();
  if (n == 0) return Error();
  SOCKET s = sock(fd_);
  int want = n > size_t(INT_MAX) ? INT_MAX : int(n);
  for (;;) {
    if (pollTimeout(readDeadline_) == 0) return Error("deckwire: read timed out", Error::Kind::Timeout);
    int r = ::recv(s, static_cast<char*>(buf), want, 0);
    if (r > 0) {
      *got = size_t(r);
      return Error();
    }
    if (r == 0) return Error("deckwire: the peer closed the connection", Error::Kind::Closed);
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return sysError("read", err);
    if (Error e = waitReady(s, POLLRDNORM, readDeadline_, "deckwire: read timed out")) return e;
  }
}

Error TcpStream::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (Error err = readSome(p, n, &got)) return err;
    p += got;
    n -= got;
  }
  return Error();
}

Error TcpStream::writeAll(const void* buf, size_t n) {
  if (fd_ == kNone) return closedError();
  SOCKET s = sock(fd_);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (pollTimeout(writeDeadline_) == 0) return Error("deckwire: write timed out", Error::Kind::Timeout);
    int chunk = n > size_t(INT_MAX) ? INT_MAX : int(n);
    int r = ::send(s, p, chunk, 0);
    if (r >= 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return sysError("write", err);
    if (Error e = waitReady(s, POLLWRNORM, writeDeadline_, "deckwire: write timed out")) return e;
  }
  return Error();
}

// ---- TcpListener

Error TcpListener::listen(uint16_t port, std::unique_ptr<TcpListener>* out, const std::string& bindIp) {
  netInit();
  out->reset();
  Address a;
  bool dual = bindIp.empty();
  if (dual) {
    a.ip.assign(16, '\0');  // :: with IPv4 mapped in, so one socket serves both
  } else if (!parseIp(bindIp, &a)) {
    return Error("deckwire: not an IP address: " + bindIp);
  }
  a.port = port;
  sockaddr_storage ss{};
  int len = toSockaddr(a, &ss);
  SOCKET s = newSocket(ss.ss_family);
  if (s == INVALID_SOCKET && dual) {
    a.ip.assign(4, '\0');
    len = toSockaddr(a, &ss);
    s = newSocket(AF_INET);
  }
  if (s == INVALID_SOCKET) return sysError("socket");
  // Exclusive use: a second agent on the same port must fail rather than share it.
  BOOL one = TRUE;
  DWORD zero = 0;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (ss.ss_family == AF_INET6) {
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, SOMAXCONN) != 0) {
    Error err = sysError("listen");
    closesocket(s);
    return err;
  }
  out->reset(new TcpListener(intptr_t(s)));
  return Error();
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ == kNone) return;
  closesocket(sock(fd_));  // wakes a thread blocked in accept
  fd_ = kNone;
}

uint16_t TcpListener::port() const { return fd_ != kNone ? sockAddress(sock(fd_), true).port : 0; }

Error TcpListener::accept(std::unique_ptr<TcpStream>* out) {
  out->reset();
  for (;;) {
    if (fd_ == kNone) return closedError();
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
      int err = WSAGetLastError();
      // A peer that gave up before we took it is not a failure of the listener.
      if (err == WSAECONNRESET || err == WSAEINTR) continue;
      return sysError("accept", err);
    }
    prepareStream(s);
    *out = std::make_unique<TcpStream>(intptr_t(s), fromSockaddr(reinterpret_cast<sockaddr*>(&ss)));
    return Error();
  }
}

// ---- dialing

namespace {

Error connectOne(const sockaddr* sa, int len, const std::string& source, Deadline d, SOCKET* out) {
  Address src;
  if (!source.empty()) {
    if (!parseIp(source, &src)) return Error("deckwire: not an IP address: " + source);
    if ((src.ip.size() == 4) != (sa->sa_family == AF_INET)) {
      return Error("deckwire: the source " + source + " cannot reach that address");
    }
  }
  SOCKET s = newSocket(sa->sa_family);
  if (s == INVALID_SOCKET) return sysError("socket");
  auto fail = [s](Error err) {
    closesocket(s);
    return err;
  };
  if (!source.empty()) {
    sockaddr_storage ss{};
    int sl = toSockaddr(src, &ss);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail(sysError("bind"));
  }
  prepareStream(s);
  if (::connect(s, sa, len) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(sysError("dial", err));
    // select, not WSAPoll: older WSAPoll never reports a refused connection.
    for (;;) {
      int ms = pollTimeout(d);
      if (ms == 0) return fail(Error("deckwire: dial timed out", Error::Kind::Timeout));
      fd_set w, e;
      FD_ZERO(&w);
      FD_ZERO(&e);
      FD_SET(s, &w);
      FD_SET(s, &e);
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      int r = select(0, nullptr, &w, &e, ms < 0 ? nullptr : &tv);
      if (r == SOCKET_ERROR) return fail(sysError("dial"));
      if (r == 0) continue;
      int soerr = 0;
      int sl = sizeof soerr;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
      if (soerr != 0) return fail(sysError("dial", soerr));
      if (FD_ISSET(s, &w)) break;
    }
  }
  *out = s;
  return Error();
}

}  // namespace

Error dialTcp(const std::string& host, uint16_t port, const std::string& source,
              std::chrono::milliseconds timeout, std::unique_ptr<TcpStream>* out) {
  netInit();
  out->reset();
  Deadline d = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
  std::string h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(h.c_str(), portText.c_str(), &hints, &res)) {
    return Error("deckwire: lookup " + host + ": " + winText(rc));
  }
  Error err("deckwire: no address for " + host);
  Address lit;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    err = connectOne(ai->ai_addr, int(ai->ai_addrlen), source, d, &s);
    if (!err) {
      Address remote = fromSockaddr(ai->ai_addr);
      if (parseIp(h, &lit) && !lit.zone.empty()) remote.zone = lit.zone;
      *out = std::make_unique<TcpStream>(intptr_t(s), std::move(remote));
      break;
    }
    if (err.kind() == Error::Kind::Timeout) break;
  }
  freeaddrinfo(res);
  return err;
}

}  // namespace deckwire

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "deckwire/tcp.h"
#include "deckwire/tcp_addr.h"

namespace deckwire {

namespace {

Error sysError(const char* what, int err = errno) {
  if (err == ECONNRESET || err == EPIPE) {
    return Error(std::string("deckwire: ") + what + ": " + std::strerror(err), Error::Kind::Closed);
  }
  return Error(std::string("deckwire: ") + what + ": " + std::strerror(err));
}

Error closedError() { return Error("deckwire: use of a closed connection", Error::Kind::Closed); }

// Waits until fd is ready for events or the deadline passes; a default deadline waits
// without limit.
Error waitReady(int fd, short events, Deadline d, const char* timeoutText) {
  for (;;) {
    int ms = pollTimeout(d);
    if (ms == 0) return Error(timeoutText, Error::Kind::Timeout);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll");
    }
    if (r > 0) return Error();
  }
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Address peerAddress(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? fromSockaddr(reinterpret_cast<sockaddr*>(&ss)) : Address{};
}

}  // namespace

std::string zoneName(uint32_t scope) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(scope, name)) return name;
  return std::to_string(scope);
}

uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned idx = if_nametoindex(zone.c_str())) return idx;
  char* end = nullptr;
  unsigned long v = std::strtoul(zone.c_str(), &end, 10);
  return *end == 0 ? uint32_t(v) : 0;
}

void netInit() {}

// ---- TcpStream

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) ::close(int(fd_));
  fd_ = -1;
}

void TcpStream::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(int(fd_), SHUT_WR);
}

Address TcpStream::local() const { return fd_ >= 0 ? peerAddress(int(fd_), true) : Address{}; }

Error TcpStream::readSome(void* buf, size_t n, size_t* got) {
  *got = 0;
  if (fd_ < 0) return closedError();
  if (n == 0) return Error();
  int fd = int(fd_);
  for (;;) {
    if (pollTimeout(readDeadline_) == 0) return Error("deckwire: read timed out", Error::Kind::Timeout);
    // Try first: when data is there the read costs one call.
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) {
      *got = size_t(r);
      return Error();
    }
    if (r == 0) return Error("deckwire: the peer closed the connection", Error::Kind::Closed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read");
    if (Error err = waitReady(fd, POLLIN, readDeadline_, "deckwire: read timed out")) return err;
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
  if (fd_ < 0) return closedError();
  int fd = int(fd_);
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (pollTimeout(writeDeadline_) == 0) return Error("deckwire: write timed out", Error::Kind::Timeout);
    ssize_t r = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write");
    if (Error err = waitReady(fd, POLLOUT, writeDeadline_, "deckwire: write timed out")) return err;
  }
  return Error();
}

// ---- TcpListener

Error TcpListener::listen(uint16_t port, std::unique_ptr<TcpListener>* out, const std::string& bindIp) {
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
  socklen_t len = toSockaddr(a, &ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && dual && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // A host without IPv6 still listens on every IPv4 address.
    a.ip.assign(4, '\0');
    len = toSockaddr(a, &ss);
    dual = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return sysError("socket");
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = sysError("listen");
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = sysError("listen");
    ::close(fd);
    return err;
  }
  out->reset(new TcpListener(fd));
  return Error();
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ < 0) return;
  ::shutdown(int(fd_), SHUT_RDWR);  // wakes a thread blocked in accept
  ::close(int(fd_));
  fd_ = -1;
}

uint16_t TcpListener::port() const { return fd_ >= 0 ? peerAddress(int(fd_), true).port : 0; }

Error TcpListener::accept(std::unique_ptr<TcpStream>* out) {
  out->reset();
  for (;;) {
    if (fd_ < 0) return closedError();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(int(fd_), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up before we took it is not a failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return sysError("accept");
    }
    setNoDelay(fd);
    *out = std::make_unique<TcpStream>(fd, fromSockaddr(reinterpret_cast<sockaddr*>(&ss)));
    return Error();
  }
}

// ---- dialing

namespace {

Error connectOne(const sockaddr* sa, socklen_t len, const std::string& source, Deadline d, int* out) {
  Address src;
  if (!source.empty()) {
    if (!parseIp(source, &src)) return Error("deckwire: not an IP address: " + source);
    if ((src.ip.size() == 4) != (sa->sa_family == AF_INET)) {
      return Error("deckwire: the source " + source + " cannot reach that address");
    }
  }
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket");
  auto fail = [fd](Error err) {
    ::close(fd);
    return err;
  };
  if (!source.empty()) {
    sockaddr_storage ss{};
    socklen_t sl = toSockaddr(src, &ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail(sysError("bind"));
  }
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("dial"));
    if (Error err = waitReady(fd, POLLOUT, d, "deckwire: dial timed out")) return fail(err);
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(sysError("dial", soerr));
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setNoDelay(fd);
  *out = fd;
  return Error();
}

}  // namespace

Error dialTcp(const std::string& host, uint16_t port, const std::string& source,
              std::chrono::milliseconds timeout, std::unique_ptr<TcpStream>* out) {
  out->reset();
  Deadline d = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  Address lit;
  std::string portText = std::to_string(port);
  if (int rc = getaddrinfo(h.c_str(), portText.c_str(), &hints, &res)) {
    return Error("deckwire: lookup " + host + ": " + gai_strerror(rc));
  }
  Error err("deckwire: no address for " + host);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = -1;
    err = connectOne(ai->ai_addr, ai->ai_addrlen, source, d, &fd);
    if (!err) {
      Address remote = fromSockaddr(ai->ai_addr);
      if (parseIp(h, &lit) && !lit.zone.empty()) remote.zone = lit.zone;
      *out = std::make_unique<TcpStream>(fd, std::move(remote));
      break;
    }
    if (err.kind() == Error::Kind::Timeout) break;
  }
  freeaddrinfo(res);
  return err;
}

}  // namespace deckwire

namespace deckwire {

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

}  // namespace deckwire

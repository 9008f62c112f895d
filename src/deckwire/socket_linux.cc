/*
 * Implements the socket calls of socket.h with POSIX and Linux system calls, and lists the
 * computer's network interfaces. A connection starts at socketOpen, passes through socketConnect
 * or socketAccept, and then moves its bytes with socketRecv and socketSend, which report EAGAIN
 * instead of waiting. The caller then classifies the code from lastSocketError and waits in
 * socketPoll. That code is errno, so it has to be read before another system call can replace it.
 * interfaces() joins the getifaddrs list with the default routes read from /proc.
 */
#include "deckwire/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "deckwire/sockaddr_conv.h"

namespace deckwire {

namespace {

// Turns off Nagle's algorithm, which would hold a small write back while earlier data is
// unacknowledged. The result is ignored because a failure costs latency, not correctness.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// An index without an interface comes back as decimal text, which zoneIndex can read again: 7
// becomes "7".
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
  // The whole text has to be a number: "12" gives 12, while "12x" stops at the x and gives 0, the
  // same as no zone.
  return *end == 0 ? uint32_t(v) : 0;
}

void netInit() {}

int lastSocketError() { return errno; }

base::Error socketError(const char* what, int code) {
  auto kind = (code == ECONNRESET || code == EPIPE) ? base::Error::Kind::kClosed
              : code == EADDRINUSE                  ? base::Error::Kind::kInUse
              : code == EACCES                      ? base::Error::Kind::kDenied
                                                    : base::Error::Kind::kOther;
  return base::Error(std::string("deckwire: ") + what + ": " + std::strerror(code), kind);
}

bool socketInterrupted(int code) { return code == EINTR; }
bool socketWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
// Besides a peer that gave up, the network errors Linux passes on from a pending
// connection, which its manual says to take as a reason to accept again.
bool socketAcceptAgain(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}
// EINVAL is what accept reports on a socket that is not listening, which includes one that
// socketCloseListener has shut down.
bool socketListenerGone(int code) { return code == EBADF || code == EINVAL || code == ENOTSOCK; }
bool socketNoIpv6(int code) { return code == EAFNOSUPPORT || code == EPROTONOSUPPORT; }

intptr_t socketOpen(bool ipv6) {
  // Setting close-on-exec in the same call leaves no moment in which another thread could fork and
  // exec a program that inherits the socket.
  return ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void socketClose(intptr_t s) { ::close(int(s)); }

// The shutdown has to come first: on Linux, close alone leaves a thread already blocked in accept
// asleep.
void socketCloseListener(intptr_t s) {
  ::shutdown(int(s), SHUT_RDWR);  // wakes a thread blocked in accept
  ::close(int(s));
}

Address socketLocal(intptr_t s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = getsockname(int(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? fromSockaddr(reinterpret_cast<sockaddr*>(&ss)) : Address{};
}

// Has to run before socketBind, which is when both options count. SO_REUSEADDR lets a restarted
// listener bind while old connections sit in TIME_WAIT. IPV6_V6ONLY is cleared explicitly because
// its default is a system setting.
void socketListenOptions(intptr_t s, bool ipv6) {
  int one = 1, zero = 0;
  setsockopt(int(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) setsockopt(int(s), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
}

int socketBind(intptr_t s, const Address& a) {
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(a, &ss);
  return ::bind(int(s), reinterpret_cast<sockaddr*>(&ss), len);
}

int socketListen(intptr_t s) { return ::listen(int(s), SOMAXCONN); }

intptr_t socketAccept(intptr_t listener, Address* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An accepted socket does not take over the listener's close-on-exec flag, so it is asked for
  // again here.
  int fd = ::accept4(int(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  setNoDelay(fd);
  *peer = fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

// Streams stay blocking: reads and writes pass MSG_DONTWAIT instead.
base::Error socketConnect(intptr_t s, const Address& a, Deadline d) {
  int fd = int(s);
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking for the connect alone, so that the wait happens in waitReady under the deadline
  // and not inside the kernel.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(a, &ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return socketError("dial", errno);
    if (base::Error err = waitReady(s, true, d, "deckwire: dial timed out")) return err;
    // Becoming writable means the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome, for example ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return socketError("dial", soerr);
  }
  // The error returns above skip this and leave the socket non-blocking; connectOne closes it in
  // that case.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  setNoDelay(fd);
  return base::Error();
}

ptrdiff_t socketRecv(intptr_t s, void* buf, size_t n) {
  return ::recv(int(s), buf, n, MSG_DONTWAIT);
}

ptrdiff_t socketSend(intptr_t s, const void* buf, size_t n) {
  // Without MSG_NOSIGNAL, sending on a broken connection raises SIGPIPE, which ends the process by
  // default. With it the call fails with EPIPE, which socketError turns into kClosed.
  return ::send(int(s), buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int socketPoll(intptr_t s, bool write, int ms) {
  pollfd p{int(s), short(write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, ms);
}

int socketResolve(const std::string& name, uint16_t port, std::vector<Address>* out) {
  return lookupTcp(name, port, out);
}

// Resolver codes are a separate set from errno, so strerror would give the wrong text.
std::string socketResolveText(int code) { return gai_strerror(code); }

namespace {

// The interfaces a default route goes out through, from the kernel's tables: IPv4 rows
// "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", IPv6 rows "dest plen src
// slen next-hop metric refcnt use flags iface".
std::set<std::string> defaultRouteInterfaces() {
  std::set<std::string> out;
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // the heading
  while (std::getline(v4, line)) {
    std::istringstream row(line);
    std::string iface, dest, gateway, flags, refs, use, metric, mask;
    if (!(row >> iface >> dest >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
    if (dest == "00000000" && mask == "00000000" && (std::stoul(flags, nullptr, 16) & RTF_UP))
      out.insert(iface);
  }
  // If the table cannot be opened, the first getline fails and IPv6 adds nothing.
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream row(line);
    std::string dest, plen, src, slen, hop, metric, refs, use, flags, iface;
    if (!(row >> dest >> plen >> src >> slen >> hop >> metric >> refs >> use >> flags >> iface))
      continue;
    unsigned long f = std::stoul(flags, nullptr, 16);
    // The kernel's unreachable defaults sit on lo and lead nowhere.
    if (dest == std::string(32, '0') && plen == "00" && (f & RTF_UP) && !(f & RTF_REJECT) &&
        iface != "lo")
      out.insert(iface);
  }
  return out;
}

}  // namespace

base::Error interfaces(std::vector<Interface>* out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return socketError("getifaddrs", errno);
  std::set<std::string> defaults = defaultRouteInterfaces();
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address.
    if (!i->ifa_addr || !i->ifa_name) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // The list has one entry per address, so entries are merged by name: eth0 with an IPv4 and an
    // IPv6 address becomes one Interface with two addresses.
    auto it = std::find_if(out->begin(), out->end(),
                           [&](const Interface& f) { return f.name == i->ifa_name; });
    if (it == out->end()) {
      Interface f;
      f.name = i->ifa_name;
      f.up = i->ifa_flags & IFF_UP;
      f.carrier = i->ifa_flags & IFF_RUNNING;
      f.loopback = i->ifa_flags & IFF_LOOPBACK;
      f.defaultRoute = defaults.count(f.name) > 0;
      // Inserting can move the vector's storage, so the iterator is taken anew from insert before
      // the address is added below.
      it = out->insert(out->end(), std::move(f));
    }
    it->addresses.push_back(fromSockaddr(i->ifa_addr));
  }
  freeifaddrs(all);
  return {};
}

}  // namespace deckwire

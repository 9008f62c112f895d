// TcpStream, TcpListener and dialTcp over the socket calls of socket.h. Streams read
// and write without blocking and wait with poll, so every wait has the deadline.
#include "deckwire/tcp.h"

#include "deckwire/socket.h"
#include "deckwire/tcp_addr.h"

namespace deckwire {

namespace {

constexpr const char* kReadTimeout = "deckwire: read timed out";
constexpr const char* kWriteTimeout = "deckwire: write timed out";

base::Error closedError() {
  return base::Error("deckwire: use of a closed connection", base::Error::Kind::kClosed);
}

base::Error lastError(const char* what) { return socketError(what, lastSocketError()); }

}  // namespace

// A default deadline waits without limit.
base::Error waitReady(intptr_t s, bool write, Deadline d, const char* timeoutText) {
  // The time left is worked out anew on each round, so a signal that interrupts the poll does not
  // extend the deadline. Ready means that the next call need not wait; a broken connection also
  // counts, and its error shows up in that call.
  for (;;) {
    int ms = pollTimeout(d);
    if (ms == 0) return base::Error(timeoutText, base::Error::Kind::kTimeout);
    int r = socketPoll(s, write, ms);
    if (r > 0) return base::Error();
    if (r < 0) {
      int code = lastSocketError();
      if (!socketInterrupted(code)) return socketError("poll", code);
    }
  }
}

// ---- TcpStream

TcpStream::~TcpStream() { close(); }

// Resetting fd_ makes a second close, such as the destructor's, do nothing. Otherwise it could
// close an unrelated descriptor that has since been given the same number.
void TcpStream::close() {
  if (fd_ != kNoSocket) socketClose(fd_);
  fd_ = kNoSocket;
}

Address TcpStream::local() const { return fd_ != kNoSocket ? socketLocal(fd_) : Address{}; }

base::Error TcpStream::readSome(void* buf, size_t n, size_t* got) {
  *got = 0;
  if (fd_ == kNoSocket) return closedError();
  // A receive of 0 bytes returns 0, which the code below would take for the end of the stream.
  if (n == 0) return base::Error();
  for (;;) {
    // Checked before the receive, so a deadline that has passed fails the read even when data is
    // waiting.
    if (pollTimeout(readDeadline_) == 0)
      return base::Error(kReadTimeout, base::Error::Kind::kTimeout);
    // Try first: when data is there the read costs one call.
    ptrdiff_t r = socketRecv(fd_, buf, n);
    if (r > 0) {
      *got = size_t(r);
      return base::Error();
    }
    if (r == 0)
      return base::Error("deckwire: the peer closed the connection", base::Error::Kind::kClosed);
    int code = lastSocketError();
    if (socketInterrupted(code)) continue;
    if (!socketWouldBlock(code)) return socketError("read", code);
    if (base::Error err = waitReady(fd_, false, readDeadline_, kReadTimeout)) return err;
  }
}

// Collects pieces until n is used up: for n = 10, reads of 4 and 6 bytes take two rounds. The one
// deadline covers them all. On an error, bytes already received are gone from the stream and their
// count is not reported.
base::Error TcpStream::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (base::Error err = readSome(p, n, &got)) return err;
    p += got;
    n -= got;
  }
  return base::Error();
}

base::Error TcpStream::writeAll(const void* buf, size_t n) {
  if (fd_ == kNoSocket) return closedError();
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (pollTimeout(writeDeadline_) == 0)
      return base::Error(kWriteTimeout, base::Error::Kind::kTimeout);
    ptrdiff_t r = socketSend(fd_, p, n);
    // The kernel may take part of the data: if 600 of 1000 bytes go out, p moves on by 600 and the
    // loop sends the other 400. When a later round fails, the peer may already have the first
    // part, so the whole buffer cannot simply be sent again.
    if (r >= 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    int code = lastSocketError();
    if (socketInterrupted(code)) continue;
    if (!socketWouldBlock(code)) return socketError("write", code);
    if (base::Error err = waitReady(fd_, true, writeDeadline_, kWriteTimeout)) return err;
  }
  return base::Error();
}

// ---- TcpListener

base::Error TcpListener::listen(uint16_t port, std::unique_ptr<TcpListener>* out,
                                const std::string& bindIp) {
  netInit();
  out->reset();
  Address a;
  bool dual = bindIp.empty();
  if (dual) {
    a.ip.assign(16, '\0');  // :: with IPv4 mapped in, so one socket serves both
  } else if (!parseIp(bindIp, &a)) {
    return base::Error("deckwire: not an IP address: " + bindIp);
  }
  a.port = port;
  intptr_t s = socketOpen(a.ip.size() == 16);
  // The fallback is for the listener on all addresses; a caller who named an address gets the
  // error instead of a different one.
  if (s == kNoSocket && dual && socketNoIpv6(lastSocketError())) {
    // A host without IPv6 still listens on every IPv4 address.
    a.ip.assign(4, '\0');
    s = socketOpen(false);
  }
  if (s == kNoSocket) return lastError("socket");
  socketListenOptions(s, a.ip.size() == 16);
  // The || stops at the first failure, so the code read next belongs to the call that failed. It
  // is read before socketClose, which could overwrite it.
  if (socketBind(s, a) != 0 || socketListen(s) != 0) {
    base::Error err = lastError("listen");
    socketClose(s);
    return err;
  }
  out->reset(new TcpListener(s));
  return base::Error();
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ == kNoSocket) return;
  socketCloseListener(fd_);
  fd_ = kNoSocket;
}

// Asks the system instead of remembering the argument, so a listener made with port 0 reports the
// port it was really given.
uint16_t TcpListener::port() const { return fd_ != kNoSocket ? socketLocal(fd_).port : 0; }

base::Error TcpListener::accept(std::unique_ptr<TcpStream>* out) {
  out->reset();
  for (;;) {
    if (fd_ == kNoSocket) return closedError();
    Address peer;
    intptr_t s = socketAccept(fd_, &peer);
    if (s == kNoSocket) {
      int code = lastSocketError();
      // A peer that gave up before we took it is not a failure of the listener.
      if (socketAcceptAgain(code)) continue;
      base::Error err = socketError("accept", code);
      // socketError has no kClosed case for these codes, so the error is rebuilt with the same
      // text and that kind. Callers can then tell a closed listener from a passing failure such as
      // running out of descriptors.
      return socketListenerGone(code) ? base::Error(err.text(), base::Error::Kind::kClosed) : err;
    }
    *out = std::make_unique<TcpStream>(s, std::move(peer));
    return base::Error();
  }
}

// ---- dialing

namespace {

// Opens a socket, binds it to source if there is one, and connects. On success the caller owns the
// handle in out; on failure the socket is closed and out is left alone.
base::Error connectOne(const Address& a, const std::string& source, Deadline d, intptr_t* out) {
  Address src;
  if (!source.empty()) {
    if (!parseIp(source, &src)) return base::Error("deckwire: not an IP address: " + source);
    // An IPv4 socket cannot be bound to an IPv6 address or the reverse. This is not a timeout, so
    // dialTcp goes on to the next address, which may be of the right family.
    if ((src.ip.size() == 4) != (a.ip.size() == 4)) {
      return base::Error("deckwire: the source " + source + " cannot reach that address");
    }
  }
  intptr_t s = socketOpen(a.ip.size() == 16);
  if (s == kNoSocket) return lastError("socket");
  auto fail = [s](base::Error err) {
    socketClose(s);
    return err;
  };
  // The argument is evaluated before fail runs, so the bind code is read before the close can
  // change it.
  if (!source.empty() && socketBind(s, src) != 0) return fail(lastError("bind"));
  if (base::Error err = socketConnect(s, a, d)) return fail(err);
  *out = s;
  return base::Error();
}

}  // namespace

base::Error dialTcp(const std::string& host, uint16_t port, const std::string& source,
                    std::chrono::milliseconds timeout, std::unique_ptr<TcpStream>* out) {
  netInit();
  out->reset();
  // One deadline for the whole dial, lookup time included: with a timeout of 5 s, if the first
  // address is refused after 3 s, the next has 2 s left. Zero or a negative timeout means no
  // limit.
  Deadline d = timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
  std::string h = host;
  // "[::1]" becomes "::1", the form the resolver and parseIp take.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::vector<Address> addrs;
  if (int rc = socketResolve(h, port, &addrs)) {
    return base::Error("deckwire: lookup " + host + ": " + socketResolveText(rc));
  }
  // Stays as the result if the list is empty; otherwise the last attempt's error replaces it.
  base::Error err("deckwire: no address for " + host);
  Address lit;
  for (Address& remote : addrs) {
    intptr_t s = kNoSocket;
    err = connectOne(remote, source, d, &s);
    if (!err) {
      // Keeps the zone as the caller wrote it in a literal address, in place of the one from the
      // lookup.
      if (parseIp(h, &lit) && !lit.zone.empty()) remote.zone = lit.zone;
      *out = std::make_unique<TcpStream>(s, std::move(remote));
      break;
    }
    // The deadline is shared, so after a timeout the remaining addresses would have no time
    // either.
    if (err.kind() == base::Error::Kind::kTimeout) break;
  }
  return err;
}

}  // namespace deckwire

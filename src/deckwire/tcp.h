#pragma once
// Blocking TCP sockets with deadlines, the same on Winsock and POSIX. Deadlines are
// enforced with poll/WSAPoll before each read and write.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deckwire/stream.h"

namespace deckwire {

/// A peer's address: the IP bytes (4 or 16), the zone for IPv6 link-local, the port.
struct Address {
  std::string ip;  ///< raw bytes, 4 or 16 of them
  std::string zone;
  uint16_t port = 0;
  /// "1.2.3.4:5" or "[::1]:5" (with "%zone" inside the brackets when there is one).
  std::string text() const;
  /// The address without port: dotted IPv4 or IPv6 without brackets (with "%zone").
  std::string ipText() const;
};

class TcpStream : public Stream {
 public:
  explicit TcpStream(intptr_t fd, Address remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  base::Error readFull(void* buf, size_t n) override;
  base::Error writeAll(const void* buf, size_t n) override;
  void setReadDeadline(Deadline d) override { readDeadline_ = d; }
  void setWriteDeadline(Deadline d) override { writeDeadline_ = d; }
  /// Reads what is there, at most n bytes, waiting up to the read deadline; 0 bytes
  /// read with no error never happens (the end of the stream is Kind::kClosed).
  base::Error readSome(void* buf, size_t n, size_t* got);
  /// Closes the socket; later calls fail. Safe to call twice.
  void close() override;
  const Address& remote() const { return remote_; }
  Address local() const;

 private:
  intptr_t fd_;
  Address remote_;
  Deadline readDeadline_{};
  Deadline writeDeadline_{};
};

class TcpListener {
 public:
  /// Listens on every local address, IPv4 and IPv6 at once, at port (0: any free port).
  /// bindIp, when not empty, is a literal address to listen on instead.
  static base::Error listen(uint16_t port, std::unique_ptr<TcpListener>* out,
                            const std::string& bindIp = "");
  ~TcpListener();
  /// Waits for the next connection. Kind::kClosed when the listener is gone; any other
  /// failure (out of descriptors or memory) may pass.
  base::Error accept(std::unique_ptr<TcpStream>* out);
  uint16_t port() const;
  void close();

 private:
  explicit TcpListener(intptr_t fd) : fd_(fd) {}
  intptr_t fd_;
};

/// Connects to host:port (a literal address or a name), within the timeout. A non-empty
/// source binds the local address first, so tests can be several loopback hosts.
base::Error dialTcp(const std::string& host, uint16_t port, const std::string& source,
                    std::chrono::milliseconds timeout, std::unique_ptr<TcpStream>* out);

/// Parses a literal IPv4 or IPv6 address (with an optional "%zone").
bool parseIp(const std::string& text, Address* out);

/// One network interface as the system reports it, with what tells whether a Show on the
/// network can reach its addresses.
struct Interface {
  std::string name;
  bool up = false;       ///< switched on (IFF_UP; on Windows the same as carrier)
  bool carrier = false;  ///< a link is there (IFF_RUNNING; OperStatus up on Windows)
  bool loopback = false;
  bool defaultRoute = false;       ///< a default route goes out through it (Linux)
  bool gateway = false;            ///< it has a gateway (Windows)
  std::vector<Address> addresses;  ///< with port 0, in the system's order
};

/// This computer's interfaces that have an address, in the system's order (getifaddrs and
/// the kernel's route tables; GetAdaptersAddresses on Windows).
base::Error interfaces(std::vector<Interface>* out);

/// Starts the socket layer once (Winsock); a no-op elsewhere.
void netInit();

}  // namespace deckwire

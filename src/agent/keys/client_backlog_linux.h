#pragma once
// How far behind the clients of a Wayland compositor are in reading what it sent them.
// A compositor writes each key event to the focused client as it comes and cuts off a
// client whose socket fills (mutter and kwin at a few hundred characters behind), so a
// long text waits while the window it goes to has not read what it has.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent {

/// The compositor's end of one client connection: the bytes it sent that the client has
/// not read yet, as the kernel counts them against the send buffer, and that buffer.
struct ClientQueue {
  uint32_t inode = 0;
  uint32_t queued = 0;
  uint32_t sendBuffer = 0;
};

/// The connected sockets bound to `path` (accepted connections carry their listener's
/// name), through the kernel's socket diagnostics; the error says why none could be read.
base::Error readClientQueues(const std::string& path, std::vector<ClientQueue>* out);

/// The compositor's socket: $WAYLAND_DISPLAY under $XDG_RUNTIME_DIR, or $WAYLAND_DISPLAY
/// itself when it is a path; empty when there is no Wayland display.
std::string waylandSocketPath(const std::string& runtimeDir, const std::string& display);

/// The compositor's socket of this session, by this process's environment.
std::string compositorSocketPath();

/// Holds a text back while a client it may be going to is behind.
class ClientBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long a client may go without reading before the text stops: a window that
  /// takes no keys for that long is hung, and the keys after would only fill its socket.
  static constexpr std::chrono::seconds kGiveUpAfter{10};

  /// For the compositor listening at path; one that can't be looked at holds nothing back.
  explicit ClientBacklog(std::string path, std::chrono::milliseconds giveUpAfter = kGiveUpAfter);

  /// At a text's start: queues that are long now and stay so belong to clients the text
  /// does not go to (a hung window behind), so only a queue that grows holds it back.
  void start();
  /// Waits while a client's queue that grew since start() fills a quarter of its buffer
  /// or more; the error says the client read nothing for giveUpAfter, and after it the
  /// text's last keys (the releases it owes) go without a wait. `stopping` ends the wait.
  base::Error waitForRoom(bool (*stopping)());
  /// Whether the last look found the compositor's sockets.
  bool watching() const { return watching_; }

 private:
  /// The longest queue that grew since start() and holds a quarter of its buffer or more;
  /// 0 for none.
  uint32_t behind(const std::vector<ClientQueue>& queues) const;

  std::string path_;
  std::chrono::milliseconds giveUpAfter_;
  bool watching_ = false;
  bool gaveUp_ = false;                   // until the next start()
  std::map<uint32_t, uint32_t> atStart_;  // by inode
};

}  // namespace agent

#pragma once
// A RemoteDesktop session of the desktop portal (GNOME, KDE) with the keyboard, on a
// private connection to the session bus. It is asked for once: the portal answers through
// signals, after a consent dialog unless a restore token of version 2 or later spares it.
// Once open it is watched: the desktop closing it, or the portal (or a backend serving its
// remote desktops) leaving the bus, ends it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/keys/dbus_linux.h"
#include "agent/keys/portal_token_linux.h"
#include "base/error.h"

namespace agent {

class PortalSession {
 public:
  /// How a key goes: by the keysym it types, or by its PC key code.
  enum class KeyBy { kKeysym, kKeycode };

  /// Asks for the session and waits for the answer, for as long as a person may take to
  /// read the dialog. A token from tokens is offered, and the new one kept there.
  base::Error ask(const PortalTokenStore& tokens);
  /// Whether the portal can keep the consent (version 2 or later); true until ask finds out.
  bool remembers() const { return remembers_.load(); }
  /// Reads what the bus sent since the last look: whether the session has ended. Only
  /// once ask succeeded.
  bool ended();
  /// Presses (down) or releases a key; the error is the portal's. Only once ask succeeded.
  base::Error notify(KeyBy by, int32_t value, bool down);
  /// Whether a program has this name on the session bus. Only once ask succeeded.
  bool hasOwner(const char* name);
  /// Ends the waits of ask, from another thread: it then returns soon.
  void abandon() { abandoned_.store(true); }

 private:
  using Results = std::vector<std::pair<std::string, std::string>>;

  base::Error connect();
  base::Error findPortal();
  base::Error create();
  base::Error watchSession();
  uint32_t portalVersion();
  base::Error start(const PortalTokenStore& tokens);
  base::Error request(const char* method, std::vector<BusOption> opts, Results* results);
  base::Error awaitResponse(const std::string& path, Results* results);
  bool gone(const BusMessage& m) const;

  // Set up by ask, on one thread, before any other use.
  std::unique_ptr<BusConnection> bus_;
  std::string requestBase_, session_;
  std::string portal_;  ///< the portal's unique name, the only sender of its answers
  int requests_ = 0;
  std::atomic<bool> remembers_{true};
  std::atomic<bool> abandoned_{false};
  // The connection once the session is open: the sender and the watcher both use it.
  std::mutex busMu_;
};

}  // namespace agent

#pragma once
// The keys' connection to an X server, used under its owner's lock: a server that goes
// away is an error on the connection, which is then freed, and every reply is waited for
// with a time limit, so a server that stopped answering is one that went away.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/keys/xcb_linux.h"
#include "base/error.h"

namespace agent {

class LiveKeymap;

class XConnection {
 public:
  /// Takes c. xkbEvent is XKB's first event number on it (0 for none); ours says whether a
  /// keycode's mapping is our own to change, so that its changes are not another client's.
  XConnection(const Xcb& x, xcb_connection_t* c, uint8_t xkbEvent,
              std::function<bool(uint32_t code)> ours);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  const Xcb& xcb() const { return x_; }
  xcb_connection_t* get() const { return c_; }

  bool lost() const { return stalled_ || x_.hasError(c_) != 0; }
  base::Error whyGone() const;
  /// Whether the server is there, looked at now.
  bool alive();
  bool roundTrip();
  /// The reply to a request, or nullptr; one that does not come in time stalls the
  /// connection for good.
  void* waitReply(unsigned int sequence);
  base::Error readKeymap(std::unique_ptr<LiveKeymap>* out);
  /// The keycodes down now, in order; none when the server did not say.
  std::vector<uint8_t> keysDown();

  void grab();
  void ungrab();
  bool grabbed() const { return grabbed_; }

  /// Reads the events: the errors the server reported, and the keymap changes other
  /// clients made (ours touch only the slots' keycodes).
  void drain();
  /// Whether another client changed the keymap since keymapRead().
  bool keymapChanged() const { return changed_; }
  void keymapRead() { changed_ = false; }
  /// Waits until the server has handled everything sent, and reads what it reported.
  bool synced(std::string* why);

  void fake(uint8_t code, bool down);

 private:
  void readXkbEvent(const uint8_t* b);

  const Xcb x_;
  xcb_connection_t* const c_;
  const uint8_t xkbEvent_;  // the first event number of XKB on this connection
  const std::function<bool(uint32_t)> ours_;
  bool stalled_ = false;  // a reply did not come in time: the server is taken as gone
  bool grabbed_ = false;  // the server, for a batch of a text
  bool changed_ = false;  // another client changed the keymap since it was read
  int refused_ = 0;       // the last error the server reported
};

}  // namespace agent

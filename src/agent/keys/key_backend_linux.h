#pragma once
// One way of getting key events to the desktop: an X server through XTest, a Wayland
// compositor's virtual keyboard, or the desktop portal. The event lists and their
// batches are shared; a backend sends one event at a time and ends each batch.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/keys/input.h"
#include "base/library.h"

namespace agent {

class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  /// Called with a request's whole list before its first batch, so that what the text
  /// needs (key bindings, a keymap) is made once for all of it.
  virtual base::Error prepare(const KeyEvents& events) = 0;
  /// Whether it can type all of these characters; the error names the others.
  virtual base::Error canType(const std::vector<char32_t>&) const { return {}; }
  /// Inserts n events in order and returns how many went through; on a shortfall *why
  /// says what failed.
  uint32_t insert(uint32_t n, const KeyEvent* first, std::string* why);
  /// Called after the last batch, sent or not: what prepare changed is put back.
  virtual void finish() = 0;
  /// False once the connection behind it is gone: the keyboard is then chosen again.
  virtual bool alive() const = 0;
  /// Why keys cannot be pressed yet, for a backend that must be granted them first.
  virtual base::Error ready() const { return {}; }
  /// Whether it was refused or could not be set up.
  virtual bool refused() const { return false; }
  /// Whether a request may ask again after a refusal.
  virtual bool askAgain() const { return false; }
  /// Whether a new one asks a person first (a consent dialog): one that was refused or
  /// lost is then replaced only when a person asks for keys, never by a hello.
  virtual bool needsConsent() const { return false; }
  /// Something the user should know about it, for the banner; empty for nothing.
  virtual std::string note() const { return {}; }
  /// Whether it still waits for the answer that ready() is about.
  bool asking() const { return !refused() && ready(); }

 protected:
  /// Called before a batch's first event.
  virtual void beginBatch() {}
  /// Sends one event of a batch.
  virtual base::Error sendEvent(const KeyEvent& e) = 0;
  /// Called once a batch's events are all sent: whether they reached the desktop. A
  /// failure here counts the whole batch as not in.
  virtual base::Error endBatch() { return {}; }
};

/// Whether the agent is ending: a backend stops a text at the next character.
bool keyboardStopping();

/// Whether the peer of a connection has closed it: a server gone while we were idle.
bool connectionClosed(int fd);

/// The X server of $DISPLAY, through XTest.
base::Error openXTest(std::unique_ptr<KeyBackend>* out);
/// The compositor of $WAYLAND_DISPLAY, through zwp_virtual_keyboard_v1.
base::Error openVirtualKeyboard(std::unique_ptr<KeyBackend>* out);
/// The desktop's RemoteDesktop portal on the session bus; the session is asked for in the
/// background, and the portal's restore token kept in the agent folder, which outlives it.
base::Error openPortal(const base::Folder& agentDir, std::unique_ptr<KeyBackend>* out);

}  // namespace agent

#pragma once
// One way of getting key events to the desktop: an X server through XTest, a Wayland
// compositor's virtual keyboard, or the desktop portal. The event lists and their
// batches are shared; a backend sends one event at a time and ends each batch.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/keys/input.h"
#include "base/error.h"

namespace agent {

/// Where a backend stands. One that needs no consent starts kReady; one behind a consent
/// dialog starts kAsking and settles kReady or kRefused. A ready one is kLost once the
/// desktop's connection behind it goes.
enum class KeyAccess { kAsking, kReady, kRefused, kLost };

/// A backend's access and why keys can't be pressed; it changes only through settle() and
/// lose(). One lock: the asking thread, the sender and the keyboard's choice meet here.
class KeyAccessState {
 public:
  using Clock = std::chrono::steady_clock;
  /// After a refusal the dialog comes back only when a person asks for keys again, and not
  /// sooner than this: a deck button pressed in a row must not bring up dialog after
  /// dialog. A lost session may be asked for again at once.
  static constexpr std::chrono::seconds kAskAgainAfter{60};

  /// kReady, or kAsking when asking says what is waited for.
  explicit KeyAccessState(base::Error asking = {});

  KeyAccess access() const;
  /// Why keys can't be pressed; nothing when ready.
  base::Error why() const;
  /// Whether a person asking for keys may have it asked for again: refused or lost.
  bool mayAskAgain(Clock::time_point now = Clock::now()) const;

  /// kAsking to kReady, or to kRefused with why; false when it was not asking.
  bool settle(base::Error refusal, Clock::time_point now = Clock::now());
  /// kReady to kLost with why; false when it was not ready (lost already, say).
  bool lose(base::Error why, Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mu_;  // the three below
  KeyAccess access_;
  base::Error why_;
  Clock::time_point askAgainAt_{};
};

class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  /// Called with a request's whole list before its first batch, so that what the text
  /// needs (key bindings, a keymap) is made once for all of it.
  virtual base::Error prepare(const KeyEvents& events) = 0;
  /// Whether it can type all of these characters; the error names the others. It may ask
  /// the desktop (its keymap), so it is not const.
  virtual base::Error canType(const std::vector<char32_t>&) { return {}; }
  /// Inserts n events in order and returns how many went through; on a shortfall *why
  /// says what failed.
  uint32_t insert(uint32_t n, const KeyEvent* first, std::string* why);
  /// Called after the last batch, sent or not: what prepare changed is put back.
  virtual void finish() = 0;
  /// Whether the connection behind it is still there, looked at now (so not const: the
  /// portal's reads what the bus sent).
  virtual bool alive() = 0;
  /// Where it stands, after a look at the connection while it is ready: one found gone
  /// makes it kLost, and the keyboard is then chosen again.
  KeyAccess check();
  /// Where it stands as last seen, and why keys can't be pressed (nothing when ready).
  KeyAccess access() const { return state_.access(); }
  base::Error why() const { return state_.why(); }
  /// Whether a request may have it replaced, after a refusal or a loss.
  bool mayAskAgain() const { return state_.mayAskAgain(); }
  /// Whether a new one asks a person first (a consent dialog): one that was refused or
  /// lost is then replaced only when a person asks for keys, never by a hello.
  bool needsConsent() const { return needsConsent_; }
  /// Something the user should know about it, for the banner; empty for nothing.
  virtual std::string note() const { return {}; }

 protected:
  /// Ready from the start.
  KeyBackend() = default;
  /// Behind a consent dialog: asking, with what is waited for, until settle().
  explicit KeyBackend(base::Error asking) : needsConsent_(true), state_(std::move(asking)) {}

  /// Why it is lost, when alive() found the connection gone.
  virtual base::Error whyLost() const { return base::Error("the desktop's connection went away"); }
  /// Called once, on the thread that saw it, when it became lost.
  virtual void onLost(const base::Error&) {}
  /// The answer to the consent: nothing for granted.
  void settle(base::Error refusal) { state_.settle(std::move(refusal)); }
  /// Marks it lost (only a ready one); whether this call did.
  bool lose(base::Error why);

  /// Called before a batch's first event.
  virtual void beginBatch() {}
  /// Sends one event of a batch.
  virtual base::Error sendEvent(const KeyEvent& e) = 0;
  /// Called once a batch's events are all sent: whether they reached the desktop. A
  /// failure here counts the whole batch as not in.
  virtual base::Error endBatch() { return {}; }

 private:
  const bool needsConsent_ = false;
  KeyAccessState state_;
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

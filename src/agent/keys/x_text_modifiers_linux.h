#pragma once
// The modifier state a text is typed in on an X server: the locks (Caps Lock, Num Lock)
// cleared and the modifier keys others hold released while it is typed, the group locked
// for each key, then all put back: the text arrives as sent and the state is as it was.
#include <cstdint>
#include <vector>

#include "agent/keys/xkbcommon_linux.h"

namespace agent {

class XConnection;

/// The state a text is typed in: the active group, nothing locked, nothing held.
ModState typingState(const ModState& s);

class TextModifiers {
 public:
  explicit TextModifiers(XConnection& x) : x_(x) {}

  /// Keeps km's state to put back, and releases the modifier keys down now (someone
  /// else's), so that each key types what the keymap says at the level chosen for it.
  void releaseHeld(const LiveKeymap& km);
  /// Clears the locks and latches; km then reads in the typing state.
  void clearLocks(LiveKeymap* km);
  /// Puts back what releaseHeld() and clearLocks() changed; false when there was none.
  bool restore();

  /// The state before the text; nothing outside one.
  const ModState& saved() const { return saved_; }
  /// The state a text cleared, while it has it cleared; nullptr outside one.
  const ModState* cleared() const { return inText_ ? &saved_ : nullptr; }

  /// Locks the group keys are typed in; the one the user had is put back after the text.
  void lockGroup(uint32_t g);
  /// The group locked now, as a new keymap has it.
  void groupIs(uint32_t g) { group_ = g; }
  /// The locked group that makes a key's effective group g, with the user's own group
  /// shifts (a held or latched group key) counted in.
  uint32_t lockedFor(uint32_t g) const;

 private:
  XConnection& x_;
  ModState saved_;                 // the state before a text, put back after it
  uint32_t group_ = 0;             // the group locked now, during a text
  bool inText_ = false;            // between releaseHeld() and restore()
  std::vector<uint8_t> released_;  // modifier keys others held, released for a text
};

}  // namespace agent

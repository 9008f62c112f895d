#include "agent/keys/x_text_modifiers_linux.h"

#include "agent/keys/x_connection_linux.h"
#include "agent/keys/x_spare_keys_linux.h"

namespace agent {

ModState typingState(const ModState& s) {
  return ModState{.depressedGroup = s.depressedGroup,
                  .latchedGroup = s.latchedGroup,
                  .lockedGroup = s.lockedGroup};
}

void TextModifiers::releaseHeld(const LiveKeymap& km) {
  ModState s = km.state();
  saved_ = s;
  group_ = s.lockedGroup;
  released_.clear();
  if (s.depressed) {
    for (uint8_t code : x_.keysDown())
      if (km.heldMods(code)) released_.push_back(code);
    for (uint8_t code : released_) x_.fake(code, false);
  }
  inText_ = true;
}

void TextModifiers::clearLocks(LiveKeymap* km) {
  if (saved_.locked || saved_.latched) {
    x_.xcb().latchLock(x_.get(), kCoreKeyboard, static_cast<uint8_t>(saved_.locked), 0, 0, 0,
                       static_cast<uint8_t>(saved_.latched), 0, 0);
  }
  km->setState(typingState(saved_));
}

bool TextModifiers::restore() {
  if (!inText_) return false;
  for (uint8_t code : released_) x_.fake(code, true);
  released_.clear();
  lockGroup(saved_.lockedGroup);
  if (saved_.locked)
    x_.xcb().latchLock(x_.get(), kCoreKeyboard, static_cast<uint8_t>(saved_.locked),
                       static_cast<uint8_t>(saved_.locked), 0, 0, 0, 0, 0);
  saved_ = {};
  inText_ = false;
  return true;
}

void TextModifiers::lockGroup(uint32_t g) {
  if (g == group_) return;
  x_.xcb().latchLock(x_.get(), kCoreKeyboard, 0, 0, 1, static_cast<uint8_t>(g), 0, 0, 0);
  group_ = g;
}

uint32_t TextModifiers::lockedFor(uint32_t g) const {
  uint32_t others = (saved_.depressedGroup + saved_.latchedGroup) % kGroups;
  return (g + kGroups - others) % kGroups;
}

}  // namespace agent

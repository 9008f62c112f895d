#pragma once
// What the desktop portal can type under a keymap, by the rule of the compositor behind it
// (mutter): a keysym goes by the first key of the current group that has it, in key-code
// order, at its first level that has it; the compositor presses Shift for the second level
// and AltGr (ISO_Level3_Shift) for the third, and nothing for the others. A keysym it finds
// nowhere is dropped, silently. So a character is typeable only where that first place,
// pressed with those modifiers alone, types it; and a combination's letter goes by its
// keysym only where that is on a key's first level, else by its place on a PC keyboard.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/keys/xkbcommon_linux.h"

namespace agent {

class PortalKeymap {
 public:
  explicit PortalKeymap(std::unique_ptr<LiveKeymap> km);

  /// The keysym that types c, or false when the compositor would drop it or type another.
  bool charKeysym(char32_t c, uint32_t* keysym) const;
  /// Whether a combination's key with this keysym is on the first level of a key, so that
  /// the keysym presses it with no other modifier.
  bool onFirstLevel(uint32_t keysym) const;
  const LiveKeymap& keymap() const { return *km_; }

 private:
  struct Place {
    uint32_t keycode, level;
  };
  bool typesAsSent(uint32_t keysym, const Place& p) const;

  std::unique_ptr<LiveKeymap> km_;
  std::map<uint32_t, Place> first_;     // each keysym's first place
  std::map<char32_t, uint32_t> chars_;  // the keysym that types each typeable character
  uint32_t levelMods_[3] = {};          // what the compositor holds for levels 1-3
  bool levelKey_[3] = {true, false, false};
};

}  // namespace agent

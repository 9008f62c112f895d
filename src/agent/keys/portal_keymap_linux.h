#pragma once
// What the desktop portal can type under a keymap, by the rule of the compositor behind it
// (mutter): a keysym goes by the first key of the current group that has it, in key-code
// order, at its first level that has it; the compositor presses Shift for the second level
// and AltGr (ISO_Level3_Shift) for the third, and nothing for the others. A keysym it finds
// nowhere is dropped, silently. So a character is typeable only where that first place,
// pressed with those modifiers alone, types it; and a combination's letter goes by its
// keysym only where that is on a key's first level, else by its place on a PC keyboard.
// What the keysym can't type (level 4 and beyond, a dead key and the key after it) goes by
// the keys that type it, pressed by their key codes with the modifiers each level needs.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/keys/xkbcommon_linux.h"

namespace agent {

class PortalKeymap {
 public:
  /// One key pressed with modifiers held: XKB's key code and the modifier mask.
  struct Stroke {
    uint32_t keycode, mods;
    bool operator==(const Stroke&) const = default;
  };

  /// compose, when given, adds what a dead key and the key after it type. group is the one
  /// the user has active, -1 when that is not known: text then goes by the first.
  explicit PortalKeymap(std::unique_ptr<LiveKeymap> km, const ComposeTable* compose = nullptr,
                        int group = -1);

  /// The keysym that types c, or false when the compositor would drop it or type another.
  bool charKeysym(char32_t c, uint32_t* keysym) const;
  /// The key at the place c's keysym goes by, with the modifiers its level needs; false
  /// where c goes by no keysym, or by one whose place depends on a group not known.
  bool charStroke(char32_t c, Stroke* stroke) const;
  /// The keys, in order, that type c where its keysym can't; false for none.
  bool charStrokes(char32_t c, std::vector<Stroke>* strokes) const;
  /// Whether c is on another group of the keymap than the one typed by (the user's other
  /// layout), where it can't be typed until they switch.
  bool onOtherGroup(char32_t c) const { return otherGroups_.count(c) != 0; }
  /// Whether c can be typed one way or the other.
  bool typeable(char32_t c) const { return chars_.count(c) || strokes_.count(c); }
  /// Whether c is left out only because the keymap has several groups and which one is
  /// active is not known: c is on one of them, and another types it otherwise or not at
  /// all.
  bool groupUnknownFor(char32_t c) const {
    return unsure_.count(c) != 0 || (!groupKnown_ && otherGroups_.count(c) != 0);
  }
  /// Whether a combination's key with this keysym is on the first level of a key in the
  /// active group (in every group when that is not known), so that the keysym presses it
  /// with no other modifier.
  bool onFirstLevel(uint32_t keysym) const;
  const LiveKeymap& keymap() const { return *km_; }

 private:
  struct Place {
    uint32_t keycode, level;
  };
  void indexKeysyms();
  void indexChars();
  void indexFirstLevels(bool groupKnown);
  void indexOtherGroups();
  bool switchesGroups();
  void keepWhatEveryGroupTypes();
  bool typesInGroup(uint32_t keysym, uint32_t group);
  bool typesAsSent(uint32_t keysym, const Place& p) const;
  bool strokeOf(uint32_t keysym, const KeyPlace& p, Stroke* out) const;
  void addStrokes(const ComposeTable* compose);

  ModState held(uint32_t mods) const;

  std::unique_ptr<LiveKeymap> km_;
  uint32_t group_ = 0;
  bool groupKnown_ = false;             // group_ is the active one, or the only one
  std::map<uint32_t, Place> first_;     // each keysym's first place
  std::map<char32_t, uint32_t> chars_;  // the keysym that types each typeable character
  std::map<char32_t, std::vector<Stroke>> strokes_;  // the keys of the others
  std::set<char32_t> otherGroups_;                   // the characters of the other groups
  std::set<char32_t> unsure_;      // left out: the group is not known, and theirs differ
  std::set<uint32_t> firstLevel_;  // the keysyms on a first level in every group
  uint32_t levelMods_[3] = {};     // what the compositor holds for levels 1-3
  bool levelKey_[3] = {true, false, false};
};

}  // namespace agent

#pragma once
// Keys on KDE Plasma's portal by their key codes. KDE's portal turns a keysym into a key
// by a keymap of its own that it reads only after the first keysym came, and always on the
// first layout: so the first text after a start, and every text while a second layout is
// active, come out wrong. A key code goes through as it is. KWin says which layout is
// active (org.kde.keyboard, there while the keymap has more than one) and switches it: a
// character only another layout has is typed with that one switched on for it, and the
// user's put back after the text.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/keys/dbus_linux.h"
#include "agent/keys/portal_keymap_linux.h"
#include "agent/keys/xkbcommon_linux.h"
#include "base/error.h"

namespace agent {

class KdeKeys {
 public:
  /// Whether KWin is the compositor, asked of the session bus: null when it is not.
  static std::unique_ptr<KdeKeys> open();

  /// The compositor's keymap (compiled again when its text changed) and the layout active
  /// now, read before a request; compose, when given, pairs dead keys with the next key.
  base::Error update(const std::string& keymapText, const ComposeTable* compose = nullptr);
  /// The key codes (evdev) that type c, the modifiers to hold first, and the layout they
  /// type it on: the active one if it has c, else the first that has; false for none.
  bool charKeys(char32_t c, std::vector<uint16_t>* codes, uint32_t* group);
  /// The keys, in order, that type c where no one key does (a dead key and the key after
  /// it, as the Compose table pairs them), and the layout they type it on: the active one
  /// if it has c, else the first that has; false for none.
  bool charStrokes(char32_t c, std::vector<PortalKeymap::Stroke>* strokes, uint32_t* group);
  /// Before each character: a layout the user switched to since is followed, from this
  /// character on.
  base::Error follow();
  /// Switches KWin to a layout of its keymap (the user's again with userGroup()), once the
  /// keys pressed so far had the time to reach it under the layout before.
  base::Error switchTo(uint32_t group);
  /// The key a combination's key goes by: the one typing keysym on the active layout, else
  /// its PC place.
  uint16_t comboKey(uint32_t keysym, uint16_t pcCode);
  /// The layout the user had active at the last update, and the one active now.
  uint32_t userGroup() const { return user_; }
  uint32_t group() const { return group_; }

 private:
  explicit KdeKeys(std::unique_ptr<BusConnection> bus) : bus_(std::move(bus)) {}
  base::Error readGroup();
  /// Whether KWin said it switched since the last look, and to which layout last.
  bool switched(uint32_t* group);
  bool findOnGroup(char32_t c, std::vector<uint16_t>* codes);
  /// What the portal's rule makes of the keymap on that layout, made once per keymap.
  const PortalKeymap* onGroup(uint32_t group);

  std::unique_ptr<BusConnection> bus_;
  std::unique_ptr<LiveKeymap> keymap_;  // its state moved to the group looked at
  std::string text_;
  uint32_t user_ = 0;
  uint32_t group_ = 0;
  bool service_ = false;  // org.kde.keyboard was there at the last update
  const ComposeTable* compose_ = nullptr;
  std::map<uint32_t, std::unique_ptr<PortalKeymap>> byGroup_;  // of text_
};

}  // namespace agent

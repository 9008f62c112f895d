#pragma once
// Keys on KDE Plasma's portal by their key codes. KDE's portal turns a keysym into a key
// by a keymap of its own that it reads only after the first keysym came, and always on the
// first layout: so the first text after a start, and every text while a second layout is
// active, come out wrong. A key code goes through as it is. KWin says which layout is
// active (org.kde.keyboard, there while the keymap has more than one).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/keys/dbus_linux.h"
#include "agent/keys/xkbcommon_linux.h"
#include "base/error.h"

namespace agent {

class KdeKeys {
 public:
  /// Whether KWin is the compositor, asked of the session bus: null when it is not.
  static std::unique_ptr<KdeKeys> open();

  /// The compositor's keymap (compiled again when its text changed) and the layout active
  /// now: read before a request and between its batches, so a layout switched during a
  /// text is followed from the next batch on.
  base::Error update(const std::string& keymapText);
  /// The key codes (evdev) that type c on the active layout, the modifiers to hold first;
  /// false when no key types it.
  bool charKeys(char32_t c, std::vector<uint16_t>* codes) const;
  /// The key a combination's key goes by: the one typing keysym on the active layout, else
  /// its PC place.
  uint16_t comboKey(uint32_t keysym, uint16_t pcCode) const;
  uint32_t group() const { return group_; }

 private:
  explicit KdeKeys(std::unique_ptr<BusConnection> bus) : bus_(std::move(bus)) {}
  base::Error readGroup();

  std::unique_ptr<BusConnection> bus_;
  std::unique_ptr<LiveKeymap> keymap_;
  std::string text_;
  uint32_t group_ = 0;
};

}  // namespace agent

#pragma once
// The user's keymap as libxkbcommon reads it (loaded at run time), so that X11 and
// Wayland decide with one model: compiled from XKB's text form (what a Wayland compositor
// hands every client), from layout names, or read from an X server's keyboard; and the
// state that decides what a key types now (the group, the locks, the keys held).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct xcb_connection_t;
struct xkb_compose_state;
struct xkb_compose_table;
struct xkb_keymap;
struct xkb_state;

namespace agent {

/// The core modifiers as masks: libxkbcommon gives them these indices in every keymap,
/// and X events and wl_keyboard.modifiers use the same bits.
constexpr uint32_t kModShift = 1u << 0, kModLock = 1u << 1, kModControl = 1u << 2,
                   kModMod1 = 1u << 3, kModMod2 = 1u << 4, kModMod5 = 1u << 7;

/// The modifier state in the form both X (XkbGetState) and Wayland (wl_keyboard.modifiers)
/// report it.
struct ModState {
  uint32_t depressed = 0, latched = 0, locked = 0;  ///< modifier masks
  uint32_t depressedGroup = 0, latchedGroup = 0, lockedGroup = 0;
  bool operator==(const ModState&) const = default;
};

/// Where a character or keysym is on the current group.
struct KeyPlace {
  uint32_t keycode = 0;  ///< XKB's key code: xKeycode of the evdev code, as X numbers keys
  uint32_t level = 0;    ///< 0 for the first level
  uint32_t mods = 0;     ///< the modifiers that level needs, none of them a lock
  bool dead = false;     ///< a dead key: it accents the next character instead
  bool operator==(const KeyPlace&) const = default;
};

class LiveKeymap {
 public:
  /// Compiles a keymap in XKB's text form; the state starts with nothing held or locked.
  static base::Error fromString(std::string_view text, std::unique_ptr<LiveKeymap>* out);
  /// Compiles the keymap of layout names ("us,ru", "de"), as setxkbmap would, with these
  /// XKB options ("grp:caps_toggle").
  static base::Error fromNames(const std::string& layout, const std::string& variant,
                               std::unique_ptr<LiveKeymap>* out, const std::string& options = {});
  /// Reads the core keyboard of an X connection, with its current state.
  static base::Error fromX11(xcb_connection_t* conn, std::unique_ptr<LiveKeymap>* out);
  ~LiveKeymap();
  LiveKeymap(const LiveKeymap&) = delete;
  LiveKeymap& operator=(const LiveKeymap&) = delete;

  /// The keymap in XKB's text form.
  std::string text() const;

  void setState(const ModState& s);
  ModState state() const { return state_; }
  /// The group keys type in now.
  uint32_t group() const;
  uint32_t groups() const;

  /// The key that types c on the current group at one of the first maxLevels levels, by
  /// the modifiers that can be held for it (Shift, AltGr): not a lock. Main keys before
  /// the keypad, lower levels first. Locks and keys held are not counted here.
  bool findChar(char32_t c, KeyPlace* out, uint32_t maxLevels = 3) const;
  /// The same for a keysym (a dead key's, say).
  bool findKeysym(uint32_t keysym, KeyPlace* out, uint32_t maxLevels = 3) const;
  /// The key a combination's key goes by: the one giving keysym at the first two levels
  /// of the current group, else pcCode, its place on a PC keyboard (so ctrl+c is copy
  /// under any layout).
  uint32_t comboKey(uint32_t keysym, uint32_t pcCode) const;
  /// A key whose press holds exactly these modifiers (one bit), or 0.
  uint32_t modifierKey(uint32_t mod) const;
  /// The modifiers a key sets while held (0 for a key that is no modifier or a lock).
  uint32_t heldMods(uint32_t keycode) const;
  /// The keysym key gives at level of the current group with no other state; 0 for none.
  uint32_t keysymAt(uint32_t keycode, uint32_t level) const;
  /// Whether the key has a symbol in any group.
  bool hasSymbols(uint32_t keycode) const;
  /// What the key types with exactly these modifiers held on the current group, locks,
  /// others' keys and all: the check that a choice types what it should.
  uint32_t typedKeysym(uint32_t keycode, const ModState& s) const;
  uint32_t minKeycode() const;
  uint32_t maxKeycode() const;

  /// Whether a keysym is a dead key's.
  static bool isDead(uint32_t keysym);
  /// The character a keysym types, 0 for none.
  static char32_t keysymChar(uint32_t keysym);

 private:
  friend struct LiveKeymapTesting;
  LiveKeymap(xkb_keymap* km);
  bool find(char32_t c, uint32_t keysym, KeyPlace* out, uint32_t maxLevels) const;
  xkb_keymap* keymap_;
  xkb_state* state_obj_;
  ModState state_;
  uint32_t modKey_[8] = {};
};

/// The Compose sequences of the user's locale, as libxkbcommon reads them: what a dead key
/// followed by another key types.
class ComposeTable {
 public:
  /// The table of the locale in LC_ALL, LC_CTYPE or LANG (C.UTF-8's for none, or C).
  static base::Error forLocale(std::unique_ptr<ComposeTable>* out);
  ~ComposeTable();
  ComposeTable(const ComposeTable&) = delete;
  ComposeTable& operator=(const ComposeTable&) = delete;
  /// The one character that these two keysyms compose; 0 for none.
  char32_t compose(uint32_t first, uint32_t second) const;

 private:
  ComposeTable(xkb_compose_table* t, xkb_compose_state* s) : table_(t), state_(s) {}
  xkb_compose_table* table_;
  xkb_compose_state* state_;
};

}  // namespace agent

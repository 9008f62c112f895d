#pragma once
// What the keyboard sends, in a form of our own: a list of key events, built whole from a
// combination or a text before anything is pressed. Each backend turns the list into what
// its system takes (Windows INPUT records, X key codes, evdev codes, portal keysyms).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

/// A key of a standard PC keyboard, one for each canonical key name of combo.h.
/// Letters, digits and function keys run in order, so kA + 2 is kC and kF1 + 12 is kF13.
// The keys stay in the groups a keyboard has them in.
// clang-format off
enum class Key : uint8_t {
  kNone,
  // The modifiers, in the order a combination holds them.
  kCtrl, kShift, kAlt, kWin,
  kEnter, kEsc, kTab, kSpace, kBackspace, kDelete, kInsert, kHome, kEnd, kPageUp, kPageDown,
  kUp, kDown, kLeft, kRight, kPrintScreen,
  kMinus, kEqual, kComma, kPeriod, kSlash, kSemicolon, kQuote, kBracketLeft, kBracketRight,
  kBackslash, kGrave,
  kMediaPlayPause, kMediaNext, kMediaPrevious, kMediaStop, kVolumeUp, kVolumeDown, kVolumeMute,
  kA, kB, kC, kD, kE, kF, kG, kH, kI, kJ, kK, kL, kM,
  kN, kO, kP, kQ, kR, kS, kT, kU, kV, kW, kX, kY, kZ,
  k0, k1, k2, k3, k4, k5, k6, k7, k8, k9,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kF13, kF14, kF15, kF16, kF17, kF18, kF19, kF20, kF21, kF22, kF23, kF24,
};
// clang-format on
/// The number of values of Key, kNone included: every key is Key(1) to Key(kKeyCount - 1).
constexpr int kKeyCount = static_cast<int>(Key::kF24) + 1;
/// The keys that are named one by one, kCtrl to kVolumeMute; letters, digits and function
/// keys follow, named and coded by rule.
constexpr int kNamedKeyCount = static_cast<int>(Key::kVolumeMute);
constexpr int kLetterCount = static_cast<int>(Key::kZ) - static_cast<int>(Key::kA) + 1;

/// Whether a system's table of the named keys (rows with a `key`) holds each at its place:
/// kCtrl first, then in the order of Key, none left out.
template <class Row, size_t N>
constexpr bool inKeyOrder(const Row (&rows)[N]) {
  if (N != kNamedKeyCount) return false;
  for (size_t i = 0; i < N; i++) {
    if (rows[i].key != static_cast<Key>(i + 1)) return false;
  }
  return true;
}

/// The row of a named key in such a table; null for the keys named by rule and kNone.
template <class Row, size_t N>
constexpr const Row* namedKeyRow(const Row (&rows)[N], Key key) {
  auto i = static_cast<size_t>(key);
  return i >= 1 && i <= N ? &rows[i - 1] : nullptr;
}

/// One event: a key going down or up, or a character typed (its press, then its release).
struct KeyEvent {
  enum class Kind : uint8_t { kKey, kChar };
  Kind kind = Kind::kKey;
  bool down = true;
  Key key = Key::kNone;  ///< for kKey
  char32_t ch = 0;       ///< for kChar: one Unicode scalar value
  bool operator==(const KeyEvent&) const = default;
};
using KeyEvents = std::vector<KeyEvent>;

/// A combination: the modifiers held, in the order of Key and each once, and the one key
/// pressed while they are.
struct Combo {
  std::vector<Key> modifiers;
  Key key = Key::kNone;
  bool operator==(const Combo&) const = default;
};

/// The key a canonical key name (as nameOf gives them) names; false for any other.
bool keyOf(std::string_view name, Key* key);
/// The canonical name of a key; empty for kNone.
std::string nameOf(Key key);

/// The events of a combination: the modifiers pressed in order, then the key pressed and
/// released, then the modifiers released in reverse.
KeyEvents comboEvents(const Combo& combo);
/// The events of a text: each character pressed and released; a line break (LF or CR LF)
/// is the Enter key, a lone CR nothing, anything else (control characters too) a character.
base::Error textEvents(std::string_view text, KeyEvents* out);
/// The characters a list types, in order, each once for its press.
std::vector<char32_t> typedChars(const KeyEvents& events);

}  // namespace agent

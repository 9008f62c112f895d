#include "agent/keys/key_events.h"

#include <iterator>
#include <utility>

#include "agent/keys/combo.h"
#include "base/text.h"

namespace agent {
namespace {

// The names of the keys from kNone to kVolumeMute, in the order of the enum; letters,
// digits and function keys are named by rule.
constexpr std::string_view kNames[] = {
    "",
    "ctrl",
    "shift",
    "alt",
    "win",
    "enter",
    "esc",
    "tab",
    "space",
    "backspace",
    "delete",
    "insert",
    "home",
    "end",
    "pageup",
    "pagedown",
    "up",
    "down",
    "left",
    "right",
    "printscreen",
    "minus",
    "equal",
    "comma",
    "period",
    "slash",
    "semicolon",
    "quote",
    "bracketleft",
    "bracketright",
    "backslash",
    "grave",
    "media_play_pause",
    "media_next",
    "media_previous",
    "media_stop",
    "volume_up",
    "volume_down",
    "volume_mute",
};
static_assert(std::size(kNames) == kNamedKeyCount + 1);

Key offset(Key first, int n) { return static_cast<Key>(static_cast<int>(first) + n); }

bool in(Key k, Key first, Key last) { return k >= first && k <= last; }

KeyEvent keyEvent(Key k, bool down) { return {KeyEvent::Kind::kKey, down, k, 0}; }
KeyEvent charEvent(char32_t c, bool down) { return {KeyEvent::Kind::kChar, down, Key::kNone, c}; }

}  // namespace

bool keyOf(std::string_view name, Key* key) {
  *key = Key::kNone;
  for (size_t i = 1; i < std::size(kNames); i++) {
    if (kNames[i] == name) {
      *key = static_cast<Key>(i);
      return true;
    }
  }
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') {
    *key = offset(Key::kA, name[0] - 'a');
    return true;
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
    *key = offset(Key::k0, name[0] - '0');
    return true;
  }
  if (int n = functionKey(name)) {
    *key = offset(Key::kF1, n - 1);
    return true;
  }
  return false;
}

std::string nameOf(Key key) {
  auto i = static_cast<size_t>(key);
  if (i < std::size(kNames)) return std::string(kNames[i]);
  if (in(key, Key::kA, Key::kZ))
    return std::string(1, static_cast<char>('a' + (i - size_t(Key::kA))));
  if (in(key, Key::k0, Key::k9))
    return std::string(1, static_cast<char>('0' + (i - size_t(Key::k0))));
  if (in(key, Key::kF1, Key::kF24)) return "f" + std::to_string(i - size_t(Key::kF1) + 1);
  return "";
}

KeyEvents comboEvents(const Combo& combo) {
  KeyEvents events;
  events.reserve(2 * combo.modifiers.size() + 2);
  for (Key m : combo.modifiers) events.push_back(keyEvent(m, true));
  events.push_back(keyEvent(combo.key, true));
  events.push_back(keyEvent(combo.key, false));
  for (size_t i = combo.modifiers.size(); i-- > 0;)
    events.push_back(keyEvent(combo.modifiers[i], false));
  return events;
}

base::Error textEvents(std::string_view text, KeyEvents* out) {
  out->clear();
  if (text.empty()) return base::Error("nothing to type");
  KeyEvents events;
  events.reserve(2 * text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = base::decodeRune(text, i, &len);
    i += len;
    if (c == U'\r') continue;  // CR LF makes one Enter, a lone CR nothing
    if (c == U'\n') {
      events.push_back(keyEvent(Key::kEnter, true));
      events.push_back(keyEvent(Key::kEnter, false));
      continue;
    }
    events.push_back(charEvent(c, true));
    events.push_back(charEvent(c, false));
  }
  *out = std::move(events);
  return {};
}

std::vector<char32_t> typedChars(const KeyEvents& events) {
  std::vector<char32_t> out;
  for (const KeyEvent& e : events) {
    if (e.kind == KeyEvent::Kind::kChar && e.down) out.push_back(e.ch);
  }
  return out;
}

}  // namespace agent

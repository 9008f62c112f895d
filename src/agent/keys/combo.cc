#include "agent/keys/combo.h"

#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "base/text.h"

namespace agent {
namespace {

using Alias = std::pair<std::string_view, std::string_view>;

// The words that name a modifier, and the modifier each names.
constexpr std::pair<std::string_view, Key> kModifiers[] = {
    {"ctrl", Key::kCtrl},   {"control", Key::kCtrl}, {"shift", Key::kShift}, {"alt", Key::kAlt},
    {"option", Key::kAlt},  {"win", Key::kWin},      {"windows", Key::kWin}, {"cmd", Key::kWin},
    {"command", Key::kWin}, {"meta", Key::kWin},     {"super", Key::kWin},
};

// The held modifiers always come out in this order, whatever order the text gave: the
// order of Key, kCtrl to kWin.
constexpr Key kFirstModifier = Key::kCtrl;
constexpr int kModifierCount = static_cast<int>(Key::kWin) - static_cast<int>(kFirstModifier) + 1;

// Other names for named keys. "+" has none: it is the separator.
constexpr Alias kAliases[] = {
    {"return", "enter"},
    {"escape", "esc"},
    {"del", "delete"},
    {"pgup", "pageup"},
    {"pgdn", "pagedown"},
    {"-", "minus"},
    {"=", "equal"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"'", "quote"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"`", "grave"},
    {"play_pause", "media_play_pause"},
    {"playpause", "media_play_pause"},
    {"next", "media_next"},
    {"previous", "media_previous"},
    {"prev", "media_previous"},
    {"mute", "volume_mute"},
};

template <class Table>
auto lookup(const Table& table, std::string_view word) -> decltype(&std::begin(table)->second) {
  for (const auto& [from, to] : table) {
    if (from == word) return &to;
  }
  return nullptr;
}

}  // namespace

int functionKey(std::string_view name) {
  // Only the plain decimal form counts: f1, never f01, f+1 or f1x.
  if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] < '1' || name[1] > '9') {
    return 0;
  }
  int n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 24 ? n : 0;
}

base::Error keyName(std::string_view part, Key* key) {
  *key = Key::kNone;
  // An alias is replaced once; its value is a known name, never another alias.
  std::string_view n = part;
  if (auto to = lookup(kAliases, n)) n = *to;
  if (auto mod = lookup(kModifiers, n)) {
    *key = *mod;
    return {};
  }
  // The names of the keys themselves are key_events' ("f" is the F key, "f1" F1).
  if (keyOf(n, key)) return {};
  return base::Error(base::quote(part) + " is not a key this agent knows");
}

base::Error parseCombo(std::string_view text, Combo* out) {
  *out = Combo{};
  std::string clean = base::toLower(base::trimSpace(text));

  // "+" is the key that bears "=", so a trailing "++" (or a lone "+") means that key.
  if (clean == "+" || clean.ends_with("++")) {
    clean.pop_back();
    clean += "equal";
    if (clean.starts_with("+")) clean.erase(0, 1);
  }

  std::array<bool, kModifierCount> held{};
  Key chosen = Key::kNone;
  size_t start = 0;
  while (true) {
    size_t end = clean.find('+', start);
    bool last = end == std::string::npos;
    std::string_view part =
        std::string_view(clean).substr(start, last ? std::string::npos : end - start);
    part = base::trimSpace(part);
    if (part.empty()) return base::Error(base::quote(text) + " has an empty part");

    const Key* mod = last ? nullptr : lookup(kModifiers, part);
    if (mod != nullptr) {
      held[static_cast<size_t>(static_cast<int>(*mod) - static_cast<int>(kFirstModifier))] = true;
    } else {
      if (chosen != Key::kNone) {
        return base::Error(base::quote(text) +
                           " presses two keys; only modifiers can be held with one");
      }
      if (auto err = keyName(part, &chosen)) return err;
    }
    if (last) break;
    start = end + 1;
  }

  Combo combo;
  for (int i = 0; i < kModifierCount; i++) {
    if (held[i]) combo.modifiers.push_back(static_cast<Key>(static_cast<int>(kFirstModifier) + i));
  }
  combo.key = chosen;
  *out = std::move(combo);
  return {};
}

}  // namespace agent

#include "agent/keys/combo.h"

#include <array>
#include <utility>

#include "agent/keys/key_events.h"
#include "base/text.h"

namespace agent {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The words that name a modifier, and the modifier each names.
constexpr std::array<Pair, 11> kModifiers = {{
    {"ctrl", "ctrl"},
    {"control", "ctrl"},
    {"shift", "shift"},
    {"alt", "alt"},
    {"option", "alt"},
    {"win", "win"},
    {"windows", "win"},
    {"cmd", "win"},
    {"command", "win"},
    {"meta", "win"},
    {"super", "win"},
}};

// The held modifiers always come out in this order, whatever order the text gave.
constexpr std::array<std::string_view, 4> kModifierOrder = {"ctrl", "shift", "alt", "win"};

// Other names for named keys. "+" has none: it is the separator.
constexpr std::array<Pair, 22> kAliases = {{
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
}};

template <size_t N>
const std::string_view* lookup(const std::array<Pair, N>& table, std::string_view word) {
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

base::Error keyName(std::string_view part, std::string* name) {
  name->clear();
  // An alias is replaced once; its value is a known name, never another alias.
  std::string_view n = part;
  if (auto to = lookup(kAliases, n)) n = *to;
  if (auto mod = lookup(kModifiers, n)) {
    *name = *mod;
    return {};
  }
  // The names of the keys themselves are key_events' ("f" is the F key, "f1" F1).
  Key k;
  if (keyOf(n, &k)) {
    *name = n;
    return {};
  }
  return base::Error(base::quote(part) + " is not a key this agent knows");
}

base::Error parseCombo(std::string_view text, std::vector<std::string>* mods, std::string* key) {
  mods->clear();
  key->clear();
  std::string clean = base::toLower(base::trimSpace(text));

  // "+" is the key that bears "=", so a trailing "++" (or a lone "+") means that key.
  if (clean == "+" || clean.ends_with("++")) {
    clean.pop_back();
    clean += "equal";
    if (clean.starts_with("+")) clean.erase(0, 1);
  }

  std::array<bool, kModifierOrder.size()> held{};
  std::string chosen;
  size_t start = 0;
  while (true) {
    size_t end = clean.find('+', start);
    bool last = end == std::string::npos;
    std::string_view part =
        std::string_view(clean).substr(start, last ? std::string::npos : end - start);
    part = base::trimSpace(part);
    if (part.empty()) return base::Error(base::quote(text) + " has an empty part");

    const std::string_view* mod = last ? nullptr : lookup(kModifiers, part);
    if (mod != nullptr) {
      for (size_t i = 0; i < kModifierOrder.size(); i++) {
        if (kModifierOrder[i] == *mod) held[i] = true;
      }
    } else {
      if (!chosen.empty()) {
        return base::Error(base::quote(text) +
                           " presses two keys; only modifiers can be held with one");
      }
      if (auto err = keyName(part, &chosen)) return err;
    }
    if (last) break;
    start = end + 1;
  }

  for (size_t i = 0; i < kModifierOrder.size(); i++) {
    if (held[i]) mods->emplace_back(kModifierOrder[i]);
  }
  *key = std::move(chosen);
  return {};
}

}  // namespace agent

#include "agent/keys/xkb_keymap_linux.h"

#include <cstdio>
#include <set>
#include <utility>

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

// Only X-compatible key codes: clients under Xwayland see no others.
constexpr uint32_t kMinCode = kMinXKeycode;
constexpr uint32_t kMaxCode = kMaxXKeycode;

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

size_t makeKeymap(const std::vector<char32_t>& chars, size_t from, XkbKeymap* out) {
  return nextKeymap(chars, from, XkbKeymap{}, {}, out);
}

size_t nextKeymap(const std::vector<char32_t>& chars, size_t from, const XkbKeymap& before,
                  const std::vector<uint32_t>& reuse, XkbKeymap* out) {
  std::map<uint32_t, uint32_t> symOf;   // X key code -> keysym
  std::map<uint32_t, uint32_t> keyFor;  // keysym -> X key code, for the standard keys
  // The standard keys: the named keys, letters, digits, F1-F24.
  for (int i = 1; i < kKeyCount; i++) {
    auto key = static_cast<Key>(i);
    uint32_t code = xKeycode(evdevCode(key));
    symOf[code] = keysymOf(key);
    keyFor.emplace(keysymOf(key), code);
  }
  std::map<char32_t, uint32_t> keys;  // character -> evdev code
  std::map<uint32_t, char32_t> held;  // X key code -> the character it has from before
  for (const auto& [c, evdev] : before.charKeys) {
    uint32_t code = xKeycode(evdev);
    if (symOf.count(code)) {
      keys[c] = evdev;  // a standard key's own character
    } else if (code >= kMinCode && code <= kMaxCode) {
      keys[c] = evdev;
      held[code] = c;
    }
  }
  std::set<char32_t> needed;  // the characters of this part
  size_t nextReuse = 0;
  uint32_t next = kMinCode;
  // A key code for a new character: a free one, else one whose character from before is
  // not part of this part, taken in the order given.
  auto take = [&]() -> uint32_t {
    while (next <= kMaxCode && (symOf.count(next) || held.count(next))) next++;
    if (next <= kMaxCode) return next;
    for (; nextReuse < reuse.size(); nextReuse++) {
      auto h = held.find(xKeycode(reuse[nextReuse]));
      if (h == held.end() || needed.count(h->second)) continue;
      uint32_t code = h->first;
      keys.erase(h->second);
      held.erase(h);
      nextReuse++;
      return code;
    }
    return 0;
  };
  size_t i = from;
  for (; i < chars.size(); i++) {
    char32_t c = chars[i];
    needed.insert(c);
    if (keys.count(c)) continue;
    uint32_t sym = charKeysym(c);
    auto std = keyFor.find(sym);
    if (std != keyFor.end()) {
      keys[c] = evdevOfXKeycode(std->second);
      continue;
    }
    uint32_t code = take();
    if (code == 0) break;
    held[code] = c;
    keys[c] = evdevOfXKeycode(code);
  }
  for (const auto& [code, c] : held) symOf[code] = charKeysym(c);
  out->charKeys = std::move(keys);
  std::string t =
      std::string("xkb_keymap {\n") + kDeckKeycodes + " {\nminimum = 8;\nmaximum = 255;\n";
  for (const auto& [code, sym] : symOf)
    t += "<K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
  t += "};\nxkb_types \"deck\" { include \"complete\" };\n"
       "xkb_compatibility \"deck\" { include \"complete\" };\nxkb_symbols \"deck\" {\n";
  for (const auto& [code, sym] : symOf)
    t += "key <K" + std::to_string(code) + "> { [ " + hex(sym) + " ] };\n";
  // The left-hand modifiers, at their PC places.
  for (auto [map, key] : {std::pair{"Shift", Key::kShift}, std::pair{"Control", Key::kCtrl},
                          std::pair{"Mod1", Key::kAlt}, std::pair{"Mod4", Key::kWin}})
    t += std::string("modifier_map ") + map + " { <K" + std::to_string(xKeycode(evdevCode(key))) +
         "> };\n";
  t += "};\n};\n";
  out->text = std::move(t);
  return i;
}

}  // namespace agent

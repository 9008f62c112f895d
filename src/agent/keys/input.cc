#include "agent/keys/input.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "agent/keys/combo.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kExtended = 1;
constexpr uint32_t kKeyUp = 2;
constexpr uint32_t kUnicode = 4;
constexpr size_t kBatch = 64;

// Virtual-key codes of the named keys and the modifiers; letters, digits and function
// keys get theirs by rule.
constexpr std::array<std::pair<std::string_view, uint16_t>, 38> kCodes = {{
    {"ctrl", 0x11},         {"shift", 0x10},
    {"alt", 0x12},          {"win", 0x5B},
    {"enter", 0x0D},        {"esc", 0x1B},
    {"tab", 0x09},          {"space", 0x20},
    {"backspace", 0x08},    {"delete", 0x2E},
    {"insert", 0x2D},       {"home", 0x24},
    {"end", 0x23},          {"pageup", 0x21},
    {"pagedown", 0x22},     {"up", 0x26},
    {"down", 0x28},         {"left", 0x25},
    {"right", 0x27},        {"printscreen", 0x2C},
    {"minus", 0xBD},        {"equal", 0xBB},
    {"comma", 0xBC},        {"period", 0xBE},
    {"slash", 0xBF},        {"semicolon", 0xBA},
    {"quote", 0xDE},        {"bracketleft", 0xDB},
    {"bracketright", 0xDD}, {"backslash", 0xDC},
    {"grave", 0xC0},        {"media_play_pause", 0xB3},
    {"media_next", 0xB0},   {"media_previous", 0xB1},
    {"media_stop", 0xB2},   {"volume_up", 0xAF},
    {"volume_down", 0xAE},  {"volume_mute", 0xAD},
}};

// Keys whose events carry the extended-key flag. Print Screen, Enter and the media keys
// do not.
constexpr std::array<std::string_view, 11> kExtendedKeys = {
    "delete", "insert", "home", "end", "pageup", "pagedown", "up", "down", "left", "right", "win",
};

bool extended(std::string_view name) {
  for (auto e : kExtendedKeys) {
    if (e == name) return true;
  }
  return false;
}

void addUnit(std::vector<input>* out, uint16_t unit, uint32_t flags) {
  input in;
  in.typ = kKeyboard;
  in.scan = unit;
  in.flags = flags;
  out->push_back(in);
}

}  // namespace

bool vk(std::string_view name, uint16_t* code) {
  *code = 0;
  for (const auto& [n, c] : kCodes) {
    if (n == name) {
      *code = c;
      return true;
    }
  }
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') {
      *code = static_cast<uint16_t>(c - 32);
      return true;
    }
    if (c >= '0' && c <= '9') {
      *code = static_cast<uint16_t>(c);
      return true;
    }
  }
  if (int n = functionKey(name)) {
    *code = static_cast<uint16_t>(111 + n);
    return true;
  }
  return false;
}

base::Error keyInput(std::string_view name, bool release, input* out) {
  *out = input{};
  uint16_t code;
  if (!vk(name, &code)) return base::Error("no key " + base::quote(name) + " on Windows");
  out->typ = kKeyboard;
  out->vk = code;
  if (extended(name)) out->flags |= kExtended;
  if (release) out->flags |= kKeyUp;
  return {};
}

base::Error comboInputs(const std::vector<std::string>& mods, const std::string& key,
                        std::vector<input>* out) {
  out->clear();
  std::vector<input> events;
  events.reserve(2 * mods.size() + 2);
  input in;
  for (const auto& m : mods) {
    if (auto err = keyInput(m, false, &in)) return err;
    events.push_back(in);
  }
  if (auto err = keyInput(key, false, &in)) return err;
  events.push_back(in);
  in.flags |= kKeyUp;
  events.push_back(in);
  // Releases mirror the presses, in reverse, so they cannot fail.
  for (size_t i = mods.size(); i-- > 0;) {
    input up = events[i];
    up.flags |= kKeyUp;
    events.push_back(up);
  }
  *out = std::move(events);
  return {};
}

base::Error textInputs(std::string_view text, std::vector<input>* out) {
  out->clear();
  if (text.empty()) return base::Error("nothing to type");
  std::vector<input> events;
  events.reserve(2 * text.size());
  input enterDown, enterUp;
  keyInput("enter", false, &enterDown);
  keyInput("enter", true, &enterUp);
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = base::decodeRune(text, i, &len);
    i += len;
    if (c == U'\r') continue;  // CR LF makes one Enter, a lone CR nothing
    if (c == U'\n') {
      events.push_back(enterDown);
      events.push_back(enterUp);
      continue;
    }
    // Everything else, control characters included, goes as characters, not keys.
    uint16_t units[2];
    size_t n = 1;
    if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      units[0] = static_cast<uint16_t>(0xD800 + (v >> 10));
      units[1] = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
      n = 2;
    } else {
      units[0] = static_cast<uint16_t>(c);
    }
    for (size_t k = 0; k < n; k++) addUnit(&events, units[k], kUnicode);
    for (size_t k = 0; k < n; k++) addUnit(&events, units[k], kUnicode | kKeyUp);
  }
  *out = std::move(events);
  return {};
}

namespace {

bool isKey(const input& e) { return e.typ == kKeyboard; }
bool isPress(const input& e) { return isKey(e) && (e.flags & kKeyUp) == 0; }
bool sameKey(const input& a, const input& b) {
  return a.vk == b.vk && a.scan == b.scan && (a.flags | kKeyUp) == (b.flags | kKeyUp);
}

bool holds(const std::vector<input>& held, const input& e) {
  return std::any_of(held.begin(), held.end(), [&](const input& h) { return sameKey(h, e); });
}

// Follows one event in the list of keys down, kept in the order they went down.
void track(std::vector<input>* held, const input& e) {
  if (!isKey(e)) return;
  if (isPress(e)) {
    if (!holds(*held, e)) held->push_back(e);
    return;
  }
  held->erase(
      std::remove_if(held->begin(), held->end(), [&](const input& h) { return sameKey(h, e); }),
      held->end());
}

// The releases a batch [start, end) cut short after `got` events owes, last pressed
// first: the keys down once what went in went in, and every key the rest of the batch
// presses, since not every system counts what it inserted before it stopped (Wine says 0).
std::vector<input> releasesOwed(const std::vector<input>& events, size_t start, size_t got,
                                size_t end) {
  std::vector<input> held;
  for (size_t i = 0; i < start + got; i++) track(&held, events[i]);
  for (size_t i = start + got; i < end; i++) {
    if (isPress(events[i]) && !holds(held, events[i])) held.push_back(events[i]);
  }
  std::vector<input> releases(held.rbegin(), held.rend());
  for (input& r : releases) r.flags |= kKeyUp;
  return releases;
}

// Hands events over in batches; on a shortfall *rest holds those not known to be in.
bool insertAll(const std::vector<input>& events, const InsertFn& insert, std::vector<input>* rest,
               std::string* why) {
  rest->clear();
  for (size_t i = 0; i < events.size();) {
    uint32_t n = static_cast<uint32_t>(std::min(kBatch, events.size() - i));
    uint32_t got = std::min(n, insert(n, &events[i], static_cast<int>(sizeof(input)), why));
    if (got != n) {
      rest->assign(events.begin() + static_cast<std::ptrdiff_t>(i + got), events.end());
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

const char* const kWindowsShortfallAdvice =
    ": is the window in front running as administrator, or the screen locked?";

base::Error send(const std::vector<input>& events, const InsertFn& insert, std::vector<input>* owed,
                 std::string_view advice) {
  if (!owed->empty()) {
    std::string why;
    std::vector<input> rest;
    bool released = insertAll(*owed, insert, &rest, &why);
    *owed = std::move(rest);
    if (!released) {
      return base::Error(
          "keys an earlier request pressed are still down and could not be released (" + why + ")" +
          std::string(advice));
    }
  }
  for (size_t i = 0; i < events.size();) {
    uint32_t n = static_cast<uint32_t>(std::min(kBatch, events.size() - i));
    std::string why;
    uint32_t got = insert(n, &events[i], static_cast<int>(sizeof(input)), &why);
    if (got != n) {
      // Earlier batches stay delivered and nothing after this one is sent, but no key
      // it or they pressed is left down.
      std::string releaseWhy;
      insertAll(releasesOwed(events, i, std::min(got, n), i + n), insert, owed, &releaseWhy);
      std::string text = "only " + std::to_string(got) + " of " + std::to_string(n) +
                         " key events went through (" + why + ")";
      if (!owed->empty()) text += ", and keys it pressed could not be released yet";
      return base::Error(text + std::string(advice));
    }
    i += n;
  }
  return {};
}

base::Error pressCombo(const std::vector<std::string>& mods, const std::string& key) {
  std::vector<input> events;
  if (auto err = comboInputs(mods, key, &events)) return err;
  return sendInput(events);
}

base::Error typeText(std::string_view text) {
  std::vector<input> events;
  if (auto err = textInputs(text, &events)) return err;
  return sendInput(events);
}

}  // namespace agent

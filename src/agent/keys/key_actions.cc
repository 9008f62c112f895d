#include "agent/keys/key_actions.h"

namespace agent {
namespace {

constexpr uint32_t kKeyUp = 2;
constexpr uint32_t kUnicode = 4;

bool isHigh(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool ActionReader::read(const input& record, KeyAction* out) {
  bool down = (record.flags & kKeyUp) == 0;
  if ((record.flags & kUnicode) == 0) {
    *out = KeyAction{down, false, record.vk, 0};
    return true;
  }
  uint16_t unit = record.scan;
  uint16_t& high = high_[down ? 1 : 0];
  if (isHigh(unit)) {
    high = unit;
    return false;
  }
  char32_t c = unit;
  if (isLow(unit)) {
    // A half without its partner types the replacement character, as a lone half in
    // text would show.
    c = high ? 0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD;
  }
  high = 0;
  *out = KeyAction{down, true, 0, c};
  return true;
}

std::vector<char32_t> typedChars(const std::vector<input>& events) {
  std::vector<char32_t> out;
  ActionReader reader;
  KeyAction a;
  for (const input& r : events) {
    if (reader.read(r, &a) && a.isChar && a.down) out.push_back(a.ch);
  }
  return out;
}

}  // namespace agent

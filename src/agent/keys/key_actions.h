#pragma once
// Key event records read back as the key presses and characters they stand for, for the
// desktops that take keys and characters rather than the records themselves.
#include <cstdint>
#include <vector>

#include "agent/keys/input.h"

namespace agent {

/// One key going down or up: a key by its virtual-key code, or a character.
struct KeyAction {
  bool down = false;
  bool isChar = false;
  uint16_t vk = 0;
  char32_t ch = 0;
};

/// Reads records in order, joining the two halves of a surrogate pair (both presses, then
/// both releases) into one character. A pair may straddle two batches, so one reader
/// serves a whole list.
class ActionReader {
 public:
  /// False when the record only begins a pair; *out is then left alone.
  bool read(const input& record, KeyAction* out);

 private:
  uint16_t high_[2] = {0, 0};  // a waiting high surrogate, for releases and presses
};

/// The characters a list types, in order, each once for its press.
std::vector<char32_t> typedChars(const std::vector<input>& events);

}  // namespace agent

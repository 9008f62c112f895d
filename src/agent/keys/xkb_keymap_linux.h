#pragma once
// A keymap in XKB's text form for a keyboard of our own (a Wayland virtual keyboard): the
// keys of a standard PC keyboard at their places, so combinations mean what they mean on
// a PC, and the characters of a text each on a key of its own.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agent {

struct XkbKeymap {
  std::string text;                       // the keymap, for the compositor
  std::map<char32_t, uint32_t> charKeys;  // the evdev code that types each character
};

/// Makes a keymap with the standard keys and as many of chars, from chars[from] on, as
/// there are free key codes; returns the index of the first character left out.
size_t makeKeymap(const std::vector<char32_t>& chars, size_t from, XkbKeymap* out);

}  // namespace agent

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

/// How our keymaps begin their key codes, also when a compositor writes one out again.
constexpr const char* kDeckKeycodes = "xkb_keycodes \"deck\"";

struct XkbKeymap {
  std::string text;                       // the keymap, for the compositor
  std::map<char32_t, uint32_t> charKeys;  // the evdev code that types each character
};

/// Makes a keymap with the standard keys and as many of chars, from chars[from] on, as
/// there are free key codes; returns the index of the first character left out.
size_t makeKeymap(const std::vector<char32_t>& chars, size_t from, XkbKeymap* out);

/// The keymap that follows `before`: its characters keep their keys, so a key pressed under
/// it means the same under this one. New characters, from chars[from] on, take the free key
/// codes first, then the keys of before's characters that the new ones do not need, in the
/// order of `reuse` (evdev codes, the one to give up first first). Returns the index of
/// the first character left out.
size_t nextKeymap(const std::vector<char32_t>& chars, size_t from, const XkbKeymap& before,
                  const std::vector<uint32_t>& reuse, XkbKeymap* out);

}  // namespace agent

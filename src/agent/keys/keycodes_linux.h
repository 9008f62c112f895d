#pragma once
// The keys of a standard PC keyboard as the Linux desktops name them: evdev key codes
// (X keycodes are these plus 8) and keysyms. Combinations arrive as virtual-key codes, so
// the tables start from those; a combination then means the same on every backend.
#include <cstdint>

namespace agent {

/// The evdev code of the key that a virtual-key code names: 29 (left control) for 0x11.
/// False for a code that names no key here.
bool evdevCode(uint16_t vk, uint16_t* code);

/// The keysym that key gives without shift on a standard US layout: 0x61 for 'A',
/// 0xffbe for F1, 0x1008ff13 for volume up. 0 for a code that names no key here.
uint32_t keysymOf(uint16_t vk);

/// Whether the key types a character (letters, digits, punctuation, space): such a key is
/// found by its keysym on the user's layout, so that ctrl+z is undo on every layout.
bool isCharacterKey(uint16_t vk);

/// The keysym that types one character: Latin-1 as is, the control characters that have
/// a key (tab, backspace, escape, delete) as that key, anything else 0x01000000 + the
/// code point.
uint32_t charKeysym(char32_t c);

/// Keysyms of the modifiers the backends press themselves.
constexpr uint32_t kShiftKeysym = 0xffe1;

}  // namespace agent

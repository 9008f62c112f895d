#pragma once
// The keys of a standard PC keyboard as the Linux desktops name them: evdev key codes
// (X keycodes are these plus kXKeycodeOffset), keysyms and the core modifier masks. Every backend
// starts from the same tables, so a combination means the same on each.
#include <cstdint>

#include "agent/keys/key_events.h"

namespace agent {

/// The evdev code of a key: 29 (left control) for kCtrl; 0 for kNone.
uint16_t evdevCode(Key key);

/// X numbers keys from evdev's codes plus this, and so do XKB and the keymaps a Wayland
/// compositor takes, which are XKB's.
constexpr uint32_t kXKeycodeOffset = 8;
/// The X key codes a client can see run from 8 to 255 (one byte, the first 8 unused).
constexpr uint32_t kMinXKeycode = 8;
constexpr uint32_t kMaxXKeycode = 255;
/// The X key code of an evdev code, and back.
constexpr uint32_t xKeycode(uint32_t evdev) { return evdev + kXKeycodeOffset; }
constexpr uint32_t evdevOfXKeycode(uint32_t xcode) { return xcode - kXKeycodeOffset; }

/// The keysym that key gives without shift on a standard US layout: 0x61 for kA,
/// 0xffbe for kF1, 0x1008ff13 for kVolumeUp; 0 for kNone.
uint32_t keysymOf(Key key);

/// Whether the key types a character (letters, digits, punctuation, space): such a key is
/// found by its keysym on the user's layout, so that ctrl+z is undo on every layout.
bool isCharacterKey(Key key);

/// The core modifier mask a modifier key sets (Shift, Control, Mod1, Mod4); 0 for the
/// other keys.
uint32_t modifierMask(Key key);

/// The keysym that types one character: Latin-1 as is, the control characters that have
/// a key (tab, backspace, escape, delete) as that key, anything else 0x01000000 + the
/// code point.
uint32_t charKeysym(char32_t c);

/// Keysyms of the modifiers the backends press themselves.
constexpr uint32_t kShiftKeysym = 0xffe1;

}  // namespace agent

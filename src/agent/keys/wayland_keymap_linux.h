#pragma once
// The keymap a Wayland compositor hands every client (wl_keyboard.keymap), read over a
// short connection of the agent's own: what the user's layout is now, for a backend that
// types through the compositor's keymap (the portal).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

/// What readCompositorKeymap says of a seat that has no keyboard (yet).
constexpr const char* kNoKeyboardYet = "the Wayland compositor has no keyboard yet";

/// The most of a compositor's keymap taken: a whole keymap of a desktop is some 60 KiB.
constexpr size_t kMaxKeymapBytes = 1 << 20;
/// The highest key code taken: evdev's codes end at 0x2ff, which XKB numbers 8 higher.
constexpr uint32_t kMaxWaylandKeycode = 1023;

/// The keymap text in the file fd, said to be size bytes long: refused when the file is
/// shorter, the size over kMaxKeymapBytes, or a key code past kMaxWaylandKeycode.
base::Error readKeymapFile(int fd, uint32_t size, std::string* text);
/// Whether the keymap's text gives no key a code past kMaxWaylandKeycode.
base::Error checkKeycodes(std::string_view text);

/// The keymap in XKB's text form, from the compositor of $WAYLAND_DISPLAY. A seat with no
/// keyboard yet is waited for up to `wait` (a compositor gives it one when a remote
/// session's first device comes).
base::Error readCompositorKeymap(std::string* text,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace agent

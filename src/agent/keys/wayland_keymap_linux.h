#pragma once
// The keymap a Wayland compositor hands every client (wl_keyboard.keymap), read over a
// short connection of the agent's own: what the user's layout is now, for a backend that
// types through the compositor's keymap (the portal).
#include <chrono>
#include <string>

#include "base/error.h"

namespace agent {

/// What readCompositorKeymap says of a seat that has no keyboard (yet).
constexpr const char* kNoKeyboardYet = "the Wayland compositor has no keyboard yet";

/// The keymap in XKB's text form, from the compositor of $WAYLAND_DISPLAY. A seat with no
/// keyboard yet is waited for up to `wait` (a compositor gives it one when a remote
/// session's first device comes).
base::Error readCompositorKeymap(std::string* text,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace agent

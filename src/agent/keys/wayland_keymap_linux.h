#pragma once
// The keymap a Wayland compositor hands every client (wl_keyboard.keymap), read over a
// short connection of the agent's own: what the user's layout is now, for a backend that
// types through the compositor's keymap (the portal).
#include <string>

#include "base/error.h"

namespace agent {

/// The keymap in XKB's text form, from the compositor of $WAYLAND_DISPLAY.
base::Error readCompositorKeymap(std::string* text);

}  // namespace agent

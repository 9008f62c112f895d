#pragma once
// Which kind of desktop session this is, from the variables a session sets: it decides
// how keys are pressed.
#include <string_view>

namespace agent {

enum class DesktopSession { kNone, kX11, kWayland };

/// A Wayland session when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says so, even with
/// DISPLAY set beside it (Xwayland's); else X11 when DISPLAY is set; else none.
DesktopSession desktopSession(std::string_view waylandDisplay, std::string_view sessionType,
                              std::string_view display);

}  // namespace agent

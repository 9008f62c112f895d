#include "agent/keys/desktop_session_linux.h"

namespace agent {

DesktopSession desktopSession(std::string_view waylandDisplay, std::string_view sessionType,
                              std::string_view display) {
  if (!waylandDisplay.empty() || sessionType == "wayland") return DesktopSession::kWayland;
  if (!display.empty()) return DesktopSession::kX11;
  return DesktopSession::kNone;
}

}  // namespace agent

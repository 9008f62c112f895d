#include "agent/keys/desktop_session_linux.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(DesktopSession, FromTheSessionVariables) {
  struct Case {
    const char *wayland, *type, *display;
    DesktopSession want;
  } cases[] = {
      {"", "", "", DesktopSession::kNone},
      {"", "tty", "", DesktopSession::kNone},
      {"", "", ":0", DesktopSession::kX11},
      {"", "x11", ":0", DesktopSession::kX11},
      {"wayland-0", "", "", DesktopSession::kWayland},
      // Xwayland's DISPLAY beside a Wayland session does not make it X11.
      {"wayland-0", "wayland", ":0", DesktopSession::kWayland},
      {"", "wayland", ":0", DesktopSession::kWayland},
      {"", "wayland", "", DesktopSession::kWayland},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktopSession(c.wayland, c.type, c.display), c.want)
        << c.wayland << "|" << c.type << "|" << c.display;
  }
}

}  // namespace
}  // namespace agent

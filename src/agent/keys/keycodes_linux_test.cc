// The tables checked against the system's own names for the codes.
#include "agent/keys/keycodes_linux.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "agent/keys/input.h"

namespace agent {
namespace {

TEST(KeycodesLinux, MatchTheSystemHeaders) {
  struct Case {
    const char* name;
    uint16_t evdev;
    uint32_t keysym;
  } cases[] = {
      {"ctrl", KEY_LEFTCTRL, XK_Control_L},
      {"shift", KEY_LEFTSHIFT, XK_Shift_L},
      {"alt", KEY_LEFTALT, XK_Alt_L},
      {"win", KEY_LEFTMETA, XK_Super_L},
      {"enter", KEY_ENTER, XK_Return},
      {"esc", KEY_ESC, XK_Escape},
      {"tab", KEY_TAB, XK_Tab},
      {"space", KEY_SPACE, XK_space},
      {"backspace", KEY_BACKSPACE, XK_BackSpace},
      {"delete", KEY_DELETE, XK_Delete},
      {"insert", KEY_INSERT, XK_Insert},
      {"home", KEY_HOME, XK_Home},
      {"end", KEY_END, XK_End},
      {"pageup", KEY_PAGEUP, XK_Prior},
      {"pagedown", KEY_PAGEDOWN, XK_Next},
      {"up", KEY_UP, XK_Up},
      {"down", KEY_DOWN, XK_Down},
      {"left", KEY_LEFT, XK_Left},
      {"right", KEY_RIGHT, XK_Right},
      {"printscreen", KEY_SYSRQ, XK_Print},
      {"minus", KEY_MINUS, XK_minus},
      {"equal", KEY_EQUAL, XK_equal},
      {"comma", KEY_COMMA, XK_comma},
      {"period", KEY_DOT, XK_period},
      {"slash", KEY_SLASH, XK_slash},
      {"semicolon", KEY_SEMICOLON, XK_semicolon},
      {"quote", KEY_APOSTROPHE, XK_apostrophe},
      {"bracketleft", KEY_LEFTBRACE, XK_bracketleft},
      {"bracketright", KEY_RIGHTBRACE, XK_bracketright},
      {"backslash", KEY_BACKSLASH, XK_backslash},
      {"grave", KEY_GRAVE, XK_grave},
      {"media_play_pause", KEY_PLAYPAUSE, XF86XK_AudioPlay},
      {"media_next", KEY_NEXTSONG, XF86XK_AudioNext},
      {"media_previous", KEY_PREVIOUSSONG, XF86XK_AudioPrev},
      {"media_stop", KEY_STOPCD, XF86XK_AudioStop},
      {"volume_up", KEY_VOLUMEUP, XF86XK_AudioRaiseVolume},
      {"volume_down", KEY_VOLUMEDOWN, XF86XK_AudioLowerVolume},
      {"volume_mute", KEY_MUTE, XF86XK_AudioMute},
      {"a", KEY_A, XK_a},
      {"b", KEY_B, XK_b},
      {"c", KEY_C, XK_c},
      {"d", KEY_D, XK_d},
      {"e", KEY_E, XK_e},
      {"f", KEY_F, XK_f},
      {"g", KEY_G, XK_g},
      {"h", KEY_H, XK_h},
      {"i", KEY_I, XK_i},
      {"j", KEY_J, XK_j},
      {"k", KEY_K, XK_k},
      {"l", KEY_L, XK_l},
      {"m", KEY_M, XK_m},
      {"n", KEY_N, XK_n},
      {"o", KEY_O, XK_o},
      {"p", KEY_P, XK_p},
      {"q", KEY_Q, XK_q},
      {"r", KEY_R, XK_r},
      {"s", KEY_S, XK_s},
      {"t", KEY_T, XK_t},
      {"u", KEY_U, XK_u},
      {"v", KEY_V, XK_v},
      {"w", KEY_W, XK_w},
      {"x", KEY_X, XK_x},
      {"y", KEY_Y, XK_y},
      {"z", KEY_Z, XK_z},
      {"0", KEY_0, XK_0},
      {"1", KEY_1, XK_1},
      {"5", KEY_5, XK_5},
      {"9", KEY_9, XK_9},
      {"f1", KEY_F1, XK_F1},
      {"f10", KEY_F10, XK_F10},
      {"f11", KEY_F11, XK_F11},
      {"f12", KEY_F12, XK_F12},
      {"f13", KEY_F13, XK_F13},
      {"f20", KEY_F20, XK_F20},
      {"f24", KEY_F24, XK_F24},
  };
  for (const Case& c : cases) {
    uint16_t v, code = 0;
    ASSERT_TRUE(vk(c.name, &v)) << c.name;
    ASSERT_TRUE(evdevCode(v, &code)) << c.name;
    EXPECT_EQ(code, c.evdev) << c.name;
    EXPECT_EQ(keysymOf(v), c.keysym) << c.name;
  }
}

}  // namespace
}  // namespace agent

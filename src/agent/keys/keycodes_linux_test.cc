#include "agent/keys/keycodes_linux.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <map>
#include <string>

#include "agent/keys/testing_key_names.h"

namespace agent {
namespace {

TEST(KeycodesLinux, EveryCanonicalNameHasOneKeyOfItsOwn) {
  std::map<uint16_t, std::string> byCode;
  for (const auto& name : canonicalNames()) {
    Key k;
    ASSERT_TRUE(keyOf(name, &k)) << name;
    uint16_t code = evdevCode(k);
    EXPECT_NE(code, 0u) << name;
    EXPECT_NE(keysymOf(k), 0u) << name;
    auto [it, fresh] = byCode.emplace(code, name);
    EXPECT_TRUE(fresh) << name << " and " << it->second << " share evdev code " << code;
  }
}

TEST(KeycodesLinux, StandardPcKeys) {
  struct Case {
    const char* name;
    uint16_t evdev;
    uint32_t keysym;
  } cases[] = {
      {"ctrl", 29, 0xffe3},
      {"shift", 42, 0xffe1},
      {"alt", 56, 0xffe9},
      {"win", 125, 0xffeb},
      {"esc", 1, 0xff1b},
      {"a", 30, 'a'},
      {"q", 16, 'q'},
      {"z", 44, 'z'},
      {"1", 2, '1'},
      {"0", 11, '0'},
      {"f1", 59, 0xffbe},
      {"f10", 68, 0xffc7},
      {"f11", 87, 0xffc8},
      {"f12", 88, 0xffc9},
      {"f13", 183, 0xffca},
      {"f24", 194, 0xffd5},
      {"printscreen", 99, 0xff61},
      {"volume_up", 115, 0x1008ff13},
      {"media_play_pause", 164, 0x1008ff14},
      {"equal", 13, '='},
  };
  for (const Case& c : cases) {
    Key k;
    ASSERT_TRUE(keyOf(c.name, &k));
    EXPECT_EQ(evdevCode(k), c.evdev) << c.name;
    EXPECT_EQ(keysymOf(k), c.keysym) << c.name;
  }
  EXPECT_EQ(evdevCode(Key::kNone), 0u);
  EXPECT_EQ(keysymOf(Key::kNone), 0u);
}

TEST(KeycodesLinux, CharacterKeysAreThoseThatTypeOne) {
  for (const char* n : {"a", "7", "minus", "space", "grave", "backslash"}) {
    Key k;
    ASSERT_TRUE(keyOf(n, &k));
    EXPECT_TRUE(isCharacterKey(k)) << n;
  }
  for (const char* n : {"enter", "tab", "f1", "ctrl", "win", "volume_mute", "delete"}) {
    Key k;
    ASSERT_TRUE(keyOf(n, &k));
    EXPECT_FALSE(isCharacterKey(k)) << n;
  }
}

TEST(KeycodesLinux, CharKeysyms) {
  EXPECT_EQ(charKeysym(U'a'), 0x61u);
  EXPECT_EQ(charKeysym(U' '), 0x20u);
  EXPECT_EQ(charKeysym(U'~'), 0x7eu);
  EXPECT_EQ(charKeysym(U'\u00e9'), 0xe9u);
  EXPECT_EQ(charKeysym(U'\u00a0'), 0xa0u);
  EXPECT_EQ(charKeysym(U'\u20ac'), 0x010020acu);
  EXPECT_EQ(charKeysym(U'\U0001F600'), 0x0101F600u);
  EXPECT_EQ(charKeysym(U'\t'), 0xff09u);
  EXPECT_EQ(charKeysym(U'\b'), 0xff08u);
  EXPECT_EQ(charKeysym(U'\x7f'), 0xffffu);
  EXPECT_EQ(charKeysym(U'\x01'), 0x01000001u);
  EXPECT_EQ(charKeysym(U'\x85'), 0x01000085u);  // C1 controls are not Latin-1 keysyms
}

TEST(KeycodesLinux, ModifierMasks) {
  struct Case {
    Key key;
    uint32_t mask;
  } cases[] = {
      {Key::kShift, 1u}, {Key::kCtrl, 4u},  {Key::kAlt, 8u},  {Key::kWin, 64u},
      {Key::kA, 0u},     {Key::kEnter, 0u}, {Key::kNone, 0u},
  };
  for (const Case& c : cases) EXPECT_EQ(modifierMask(c.key), c.mask) << nameOf(c.key);
}

// The tables checked against the system's own names for the codes.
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
    Key k;
    ASSERT_TRUE(keyOf(c.name, &k)) << c.name;
    EXPECT_EQ(evdevCode(k), c.evdev) << c.name;
    EXPECT_EQ(keysymOf(k), c.keysym) << c.name;
  }
}

}  // namespace
}  // namespace agent

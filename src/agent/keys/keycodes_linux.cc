#include "agent/keys/keycodes_linux.h"

#include <array>

namespace agent {
namespace {

struct Key {
  uint16_t vk;
  uint16_t evdev;
  uint32_t keysym;
};

// The named keys and modifiers; letters, digits and function keys follow rules below.
// The modifiers are the left-hand ones, the keys a PC keyboard sends for "either side".
constexpr std::array<Key, 38> kNamed = {{
    {0x11, 29, 0xffe3},       // ctrl: KEY_LEFTCTRL, Control_L
    {0x10, 42, 0xffe1},       // shift: KEY_LEFTSHIFT, Shift_L
    {0x12, 56, 0xffe9},       // alt: KEY_LEFTALT, Alt_L
    {0x5B, 125, 0xffeb},      // win: KEY_LEFTMETA, Super_L
    {0x0D, 28, 0xff0d},       // enter: KEY_ENTER, Return
    {0x1B, 1, 0xff1b},        // esc: KEY_ESC, Escape
    {0x09, 15, 0xff09},       // tab: KEY_TAB, Tab
    {0x20, 57, 0x20},         // space: KEY_SPACE, space
    {0x08, 14, 0xff08},       // backspace: KEY_BACKSPACE, BackSpace
    {0x2E, 111, 0xffff},      // delete: KEY_DELETE, Delete
    {0x2D, 110, 0xff63},      // insert: KEY_INSERT, Insert
    {0x24, 102, 0xff50},      // home: KEY_HOME, Home
    {0x23, 107, 0xff57},      // end: KEY_END, End
    {0x21, 104, 0xff55},      // pageup: KEY_PAGEUP, Prior
    {0x22, 109, 0xff56},      // pagedown: KEY_PAGEDOWN, Next
    {0x26, 103, 0xff52},      // up: KEY_UP, Up
    {0x28, 108, 0xff54},      // down: KEY_DOWN, Down
    {0x25, 105, 0xff51},      // left: KEY_LEFT, Left
    {0x27, 106, 0xff53},      // right: KEY_RIGHT, Right
    {0x2C, 99, 0xff61},       // printscreen: KEY_SYSRQ, Print
    {0xBD, 12, 0x2d},         // minus: KEY_MINUS, minus
    {0xBB, 13, 0x3d},         // equal: KEY_EQUAL, equal
    {0xBC, 51, 0x2c},         // comma: KEY_COMMA, comma
    {0xBE, 52, 0x2e},         // period: KEY_DOT, period
    {0xBF, 53, 0x2f},         // slash: KEY_SLASH, slash
    {0xBA, 39, 0x3b},         // semicolon: KEY_SEMICOLON, semicolon
    {0xDE, 40, 0x27},         // quote: KEY_APOSTROPHE, apostrophe
    {0xDB, 26, 0x5b},         // bracketleft: KEY_LEFTBRACE, bracketleft
    {0xDD, 27, 0x5d},         // bracketright: KEY_RIGHTBRACE, bracketright
    {0xDC, 43, 0x5c},         // backslash: KEY_BACKSLASH, backslash
    {0xC0, 41, 0x60},         // grave: KEY_GRAVE, grave
    {0xB3, 164, 0x1008ff14},  // media_play_pause: KEY_PLAYPAUSE, XF86AudioPlay
    {0xB0, 163, 0x1008ff17},  // media_next: KEY_NEXTSONG, XF86AudioNext
    {0xB1, 165, 0x1008ff16},  // media_previous: KEY_PREVIOUSSONG, XF86AudioPrev
    {0xB2, 166, 0x1008ff15},  // media_stop: KEY_STOPCD, XF86AudioStop
    {0xAF, 115, 0x1008ff13},  // volume_up: KEY_VOLUMEUP, XF86AudioRaiseVolume
    {0xAE, 114, 0x1008ff11},  // volume_down: KEY_VOLUMEDOWN, XF86AudioLowerVolume
    {0xAD, 113, 0x1008ff12},  // volume_mute: KEY_MUTE, XF86AudioMute
}};

// Letters a to z by their place on the keyboard, KEY_A (30) and so on.
constexpr std::array<uint16_t, 26> kLetters = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};

// F1 to F24. F11 and F12 came later than F1-F10 and F13-F24 later still, so the codes
// are in three runs.
uint16_t functionEvdev(int n) {
  if (n <= 10) return static_cast<uint16_t>(58 + n);  // KEY_F1 59
  if (n <= 12) return static_cast<uint16_t>(76 + n);  // KEY_F11 87
  return static_cast<uint16_t>(170 + n);              // KEY_F13 183
}

bool find(uint16_t vk, Key* out) {
  for (const Key& k : kNamed) {
    if (k.vk == vk) {
      *out = k;
      return true;
    }
  }
  if (vk >= 'A' && vk <= 'Z') {
    *out = {vk, kLetters[vk - 'A'], static_cast<uint32_t>(vk + 32)};
    return true;
  }
  if (vk >= '0' && vk <= '9') {
    // KEY_1 is 2 ... KEY_9 is 10, then KEY_0 is 11.
    *out = {vk, static_cast<uint16_t>(vk == '0' ? 11 : vk - '0' + 1), vk};
    return true;
  }
  if (vk >= 0x70 && vk <= 0x87) {
    int n = vk - 0x6F;
    *out = {vk, functionEvdev(n), static_cast<uint32_t>(0xffbe + n - 1)};  // F1 0xffbe
    return true;
  }
  return false;
}

}  // namespace

bool evdevCode(uint16_t vk, uint16_t* code) {
  Key k;
  if (!find(vk, &k)) return false;
  *code = k.evdev;
  return true;
}

uint32_t keysymOf(uint16_t vk) {
  Key k;
  return find(vk, &k) ? k.keysym : 0;
}

bool isCharacterKey(uint16_t vk) {
  uint32_t sym = keysymOf(vk);
  return sym >= 0x20 && sym <= 0x7e;
}

uint32_t charKeysym(char32_t c) {
  switch (c) {
    case U'\b':
      return 0xff08;
    case U'\t':
      return 0xff09;
    case U'\x1b':
      return 0xff1b;
    case U'\x7f':
      return 0xffff;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

}  // namespace agent

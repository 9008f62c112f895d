#include "agent/keys/keycodes_linux.h"

#include <iterator>

namespace agent {
namespace {

struct Codes {
  Key key;
  uint16_t evdev;
  uint32_t keysym;
};

// The named keys and modifiers, in the order of Key; letters, digits and function keys
// follow rules below. The modifiers are the left-hand ones, the keys a PC keyboard sends
// for "either side".
constexpr Codes kNamed[] = {
    {Key::kCtrl, 29, 0xffe3},                 // KEY_LEFTCTRL, Control_L
    {Key::kShift, 42, 0xffe1},                // KEY_LEFTSHIFT, Shift_L
    {Key::kAlt, 56, 0xffe9},                  // KEY_LEFTALT, Alt_L
    {Key::kWin, 125, 0xffeb},                 // KEY_LEFTMETA, Super_L
    {Key::kEnter, 28, 0xff0d},                // KEY_ENTER, Return
    {Key::kEsc, 1, 0xff1b},                   // KEY_ESC, Escape
    {Key::kTab, 15, 0xff09},                  // KEY_TAB, Tab
    {Key::kSpace, 57, 0x20},                  // KEY_SPACE, space
    {Key::kBackspace, 14, 0xff08},            // KEY_BACKSPACE, BackSpace
    {Key::kDelete, 111, 0xffff},              // KEY_DELETE, Delete
    {Key::kInsert, 110, 0xff63},              // KEY_INSERT, Insert
    {Key::kHome, 102, 0xff50},                // KEY_HOME, Home
    {Key::kEnd, 107, 0xff57},                 // KEY_END, End
    {Key::kPageUp, 104, 0xff55},              // KEY_PAGEUP, Prior
    {Key::kPageDown, 109, 0xff56},            // KEY_PAGEDOWN, Next
    {Key::kUp, 103, 0xff52},                  // KEY_UP, Up
    {Key::kDown, 108, 0xff54},                // KEY_DOWN, Down
    {Key::kLeft, 105, 0xff51},                // KEY_LEFT, Left
    {Key::kRight, 106, 0xff53},               // KEY_RIGHT, Right
    {Key::kPrintScreen, 99, 0xff61},          // KEY_SYSRQ, Print
    {Key::kMinus, 12, 0x2d},                  // KEY_MINUS, minus
    {Key::kEqual, 13, 0x3d},                  // KEY_EQUAL, equal
    {Key::kComma, 51, 0x2c},                  // KEY_COMMA, comma
    {Key::kPeriod, 52, 0x2e},                 // KEY_DOT, period
    {Key::kSlash, 53, 0x2f},                  // KEY_SLASH, slash
    {Key::kSemicolon, 39, 0x3b},              // KEY_SEMICOLON, semicolon
    {Key::kQuote, 40, 0x27},                  // KEY_APOSTROPHE, apostrophe
    {Key::kBracketLeft, 26, 0x5b},            // KEY_LEFTBRACE, bracketleft
    {Key::kBracketRight, 27, 0x5d},           // KEY_RIGHTBRACE, bracketright
    {Key::kBackslash, 43, 0x5c},              // KEY_BACKSLASH, backslash
    {Key::kGrave, 41, 0x60},                  // KEY_GRAVE, grave
    {Key::kMediaPlayPause, 164, 0x1008ff14},  // KEY_PLAYPAUSE, XF86AudioPlay
    {Key::kMediaNext, 163, 0x1008ff17},       // KEY_NEXTSONG, XF86AudioNext
    {Key::kMediaPrevious, 165, 0x1008ff16},   // KEY_PREVIOUSSONG, XF86AudioPrev
    {Key::kMediaStop, 166, 0x1008ff15},       // KEY_STOPCD, XF86AudioStop
    {Key::kVolumeUp, 115, 0x1008ff13},        // KEY_VOLUMEUP, XF86AudioRaiseVolume
    {Key::kVolumeDown, 114, 0x1008ff11},      // KEY_VOLUMEDOWN, XF86AudioLowerVolume
    {Key::kVolumeMute, 113, 0x1008ff12},      // KEY_MUTE, XF86AudioMute
};
static_assert(inKeyOrder(kNamed));

// Letters a to z by their place on the keyboard, KEY_A (30) and so on.
constexpr uint16_t kLetters[] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};
static_assert(std::size(kLetters) == kLetterCount);

// F1 to F24. F11 and F12 came later than F1-F10 and F13-F24 later still, so the codes
// are in three runs.
uint16_t functionEvdev(int n) {
  if (n <= 10) return static_cast<uint16_t>(58 + n);  // KEY_F1 59
  if (n <= 12) return static_cast<uint16_t>(76 + n);  // KEY_F11 87
  return static_cast<uint16_t>(170 + n);              // KEY_F13 183
}

int from(Key key, Key first) { return static_cast<int>(key) - static_cast<int>(first); }

Codes find(Key key) {
  if (const Codes* c = namedKeyRow(kNamed, key)) return *c;
  if (key >= Key::kA && key <= Key::kZ) {
    int n = from(key, Key::kA);
    return {key, kLetters[n], static_cast<uint32_t>('a' + n)};
  }
  if (key >= Key::k0 && key <= Key::k9) {
    // KEY_1 is 2 ... KEY_9 is 10, then KEY_0 is 11.
    int n = from(key, Key::k0);
    return {key, static_cast<uint16_t>(n == 0 ? 11 : n + 1), static_cast<uint32_t>('0' + n)};
  }
  if (key >= Key::kF1 && key <= Key::kF24) {
    int n = from(key, Key::kF1) + 1;
    return {key, functionEvdev(n), static_cast<uint32_t>(0xffbe + n - 1)};  // F1 0xffbe
  }
  return {Key::kNone, 0, 0};
}

}  // namespace

uint16_t evdevCode(Key key) { return find(key).evdev; }

uint32_t keysymOf(Key key) { return find(key).keysym; }

bool isCharacterKey(Key key) {
  uint32_t sym = keysymOf(key);
  return sym >= 0x20 && sym <= 0x7e;
}

uint32_t modifierMask(Key key) {
  // The core modifiers' fixed places: Shift 0, Control 2, Mod1 3, Mod4 6.
  switch (key) {
    case Key::kShift:
      return 1u << 0;
    case Key::kCtrl:
      return 1u << 2;
    case Key::kAlt:
      return 1u << 3;
    case Key::kWin:
      return 1u << 6;
    default:
      return 0;
  }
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

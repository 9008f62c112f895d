#include "agent/keys/sendinput_win.h"

#include <cstring>
#include <utility>

namespace agent {
namespace {

// How Windows takes the modifiers and named keys, in the order of Key; letters, digits and
// function keys get their codes by rule and are never extended.
struct Codes {
  Key key;
  WORD vk;        // the virtual-key code
  bool extended;  // events carry KEYEVENTF_EXTENDEDKEY (Print Screen, Enter and the
                  // media keys do not)
};

constexpr Codes kNamed[] = {
    {Key::kCtrl, VK_CONTROL, false},
    {Key::kShift, VK_SHIFT, false},
    {Key::kAlt, VK_MENU, false},
    {Key::kWin, VK_LWIN, true},
    {Key::kEnter, VK_RETURN, false},
    {Key::kEsc, VK_ESCAPE, false},
    {Key::kTab, VK_TAB, false},
    {Key::kSpace, VK_SPACE, false},
    {Key::kBackspace, VK_BACK, false},
    {Key::kDelete, VK_DELETE, true},
    {Key::kInsert, VK_INSERT, true},
    {Key::kHome, VK_HOME, true},
    {Key::kEnd, VK_END, true},
    {Key::kPageUp, VK_PRIOR, true},
    {Key::kPageDown, VK_NEXT, true},
    {Key::kUp, VK_UP, true},
    {Key::kDown, VK_DOWN, true},
    {Key::kLeft, VK_LEFT, true},
    {Key::kRight, VK_RIGHT, true},
    {Key::kPrintScreen, VK_SNAPSHOT, false},
    {Key::kMinus, VK_OEM_MINUS, false},
    {Key::kEqual, VK_OEM_PLUS, false},
    {Key::kComma, VK_OEM_COMMA, false},
    {Key::kPeriod, VK_OEM_PERIOD, false},
    {Key::kSlash, VK_OEM_2, false},
    {Key::kSemicolon, VK_OEM_1, false},
    {Key::kQuote, VK_OEM_7, false},
    {Key::kBracketLeft, VK_OEM_4, false},
    {Key::kBracketRight, VK_OEM_6, false},
    {Key::kBackslash, VK_OEM_5, false},
    {Key::kGrave, VK_OEM_3, false},
    {Key::kMediaPlayPause, VK_MEDIA_PLAY_PAUSE, false},
    {Key::kMediaNext, VK_MEDIA_NEXT_TRACK, false},
    {Key::kMediaPrevious, VK_MEDIA_PREV_TRACK, false},
    {Key::kMediaStop, VK_MEDIA_STOP, false},
    {Key::kVolumeUp, VK_VOLUME_UP, false},
    {Key::kVolumeDown, VK_VOLUME_DOWN, false},
    {Key::kVolumeMute, VK_VOLUME_MUTE, false},
};
static_assert(inKeyOrder(kNamed));

bool extended(Key key) {
  const Codes* c = namedKeyRow(kNamed, key);
  return c != nullptr && c->extended;
}

int from(Key key, Key first) { return static_cast<int>(key) - static_cast<int>(first); }

// Zeroed whole, padding included, so the records are the same bytes every time.
INPUT keyboardRecord(WORD vk, WORD scan, DWORD flags) {
  INPUT in;
  std::memset(&in, 0, sizeof in);
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// The UTF-16 units of one character; returns how many.
int units(char32_t c, WORD out[2]) {
  if (c <= 0xFFFF) {
    out[0] = static_cast<WORD>(c);
    return 1;
  }
  char32_t v = c - 0x10000;
  out[0] = static_cast<WORD>(0xD800 + (v >> 10));
  out[1] = static_cast<WORD>(0xDC00 + (v & 0x3FF));
  return 2;
}

}  // namespace

uint32_t recordCount(const KeyEvent& e) {
  return e.kind == KeyEvent::Kind::kChar && e.ch > 0xFFFF ? 2 : 1;
}

const char* const kWindowsShortfallAdvice =
    ": is the window in front running as administrator, or the screen locked?";

WORD virtualKey(Key key) {
  if (const Codes* c = namedKeyRow(kNamed, key)) return c->vk;
  if (key >= Key::kA && key <= Key::kZ) return static_cast<WORD>('A' + from(key, Key::kA));
  if (key >= Key::k0 && key <= Key::k9) return static_cast<WORD>('0' + from(key, Key::k0));
  if (key >= Key::kF1 && key <= Key::kF24) return static_cast<WORD>(VK_F1 + from(key, Key::kF1));
  return 0;
}

void appendRecords(const KeyEvent& e, std::vector<INPUT>* out) {
  DWORD up = e.down ? 0 : KEYEVENTF_KEYUP;
  if (e.kind == KeyEvent::Kind::kKey) {
    DWORD flags = up | (extended(e.key) ? KEYEVENTF_EXTENDEDKEY : 0);
    out->push_back(keyboardRecord(virtualKey(e.key), 0, flags));
    return;
  }
  WORD u[2];
  int n = units(e.ch, u);
  for (int k = 0; k < n; k++) out->push_back(keyboardRecord(0, u[k], KEYEVENTF_UNICODE | up));
}

uint32_t wholeEvents(const KeyEvent* first, uint32_t n, uint32_t records) {
  uint32_t whole = 0;
  for (uint32_t used = 0; whole < n; whole++) {
    used += recordCount(first[whole]);
    if (used > records) break;
  }
  return whole;
}

InsertFn recordInsert(RecordInsertFn insert) {
  return [insert = std::move(insert)](uint32_t n, const KeyEvent* first, std::string* why) {
    std::vector<INPUT> records;
    records.reserve(2 * n);
    for (uint32_t i = 0; i < n; i++) appendRecords(first[i], &records);
    auto count = static_cast<uint32_t>(records.size());
    uint32_t got = insert(count, records.data(), why);
    return got >= count ? n : wholeEvents(first, n, got);
  };
}

}  // namespace agent

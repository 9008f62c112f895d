#include "agent/keys/sendinput_win.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "agent/keys/combo.h"
#include "agent/keys/testing_key_events.h"
#include "agent/keys/testing_key_names.h"

namespace agent {
namespace {

// One record as the tests spell it: vk, scan, flags. The type is always a keyboard's and
// every other byte 0.
struct Rec {
  uint16_t vk, scan;
  uint32_t flags;
  bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.vk << "," << r.scan << "," << r.flags << "}";
}

std::vector<Rec> plain(const std::vector<INPUT>& records) {
  std::vector<Rec> out;
  for (const INPUT& in : records) {
    INPUT want;
    std::memset(&want, 0, sizeof want);
    want.type = INPUT_KEYBOARD;
    want.ki.wVk = in.ki.wVk;
    want.ki.wScan = in.ki.wScan;
    want.ki.dwFlags = in.ki.dwFlags;
    EXPECT_EQ(std::memcmp(&in, &want, sizeof in), 0) << "a record with more than its key";
    out.push_back({in.ki.wVk, in.ki.wScan, in.ki.dwFlags});
  }
  return out;
}

std::vector<INPUT> records(const KeyEvents& events) {
  std::vector<INPUT> out;
  for (const KeyEvent& e : events) appendRecords(e, &out);
  return out;
}

// Records every call of SendInput; the calls numbered (from 0) in `cut` insert only as
// many records as it says.
struct Recorder {
  std::map<size_t, uint32_t> cut;
  std::vector<std::vector<INPUT>> calls;
  KeyEvents owed;

  base::Error send(const KeyEvents& events) {
    auto insert = recordInsert([this](uint32_t n, INPUT* first, std::string* why) -> uint32_t {
      calls.emplace_back(first, first + n);
      auto it = cut.find(calls.size() - 1);
      if (it == cut.end()) return n;
      *why = "Access is denied";
      return it->second;
    });
    return agent::send(events, insert, recordCount, &owed, kWindowsShortfallAdvice);
  }
};

const std::string kTail =
    ": is the window in front running as administrator, or the screen locked?";

// The scan code and extended flag the layout gives a virtual key.
Rec keyRec(WORD vk, bool up) {
  UINT sc = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
  bool ext = HIBYTE(sc) == 0xE0 || HIBYTE(sc) == 0xE1;
  return {vk, LOBYTE(sc), (ext ? 1u : 0u) | (up ? 2u : 0u)};
}

TEST(SendInputWin, Combos) {
  struct Case {
    std::string combo;
    std::vector<Rec> want;
  };
  // Scan codes of the US layout, the one the tests run with.
  const std::vector<Case> cases = {
      {"ctrl+shift+esc",
       {{17, 0x1D, 0}, {16, 0x2A, 0}, {27, 0x01, 0}, {27, 0x01, 2}, {16, 0x2A, 2}, {17, 0x1D, 2}}},
      {"win+left", {{91, 0x5B, 1}, {37, 0x4B, 1}, {37, 0x4B, 3}, {91, 0x5B, 3}}},
      {"alt+f4", {{18, 0x38, 0}, {115, 0x3E, 0}, {115, 0x3E, 2}, {18, 0x38, 2}}},
      {"a", {{65, 0x1E, 0}, {65, 0x1E, 2}}},
      {"7", {{55, 0x08, 0}, {55, 0x08, 2}}},
      {"ctrl+shift+alt+win+delete",
       {{17, 0x1D, 0},
        {16, 0x2A, 0},
        {18, 0x38, 0},
        {91, 0x5B, 1},
        {46, 0x53, 1},
        {46, 0x53, 3},
        {91, 0x5B, 3},
        {18, 0x38, 2},
        {16, 0x2A, 2},
        {17, 0x1D, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    KeyEvents events = comboOf(c.combo);
    Recorder rec;
    EXPECT_TRUE(rec.send(events).ok());
    // A combination is always one call.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(plain(rec.calls[0]), c.want);
  }
}

// Every key carries the scan code the layout gives its virtual key, never 0, and the
// extended flag where the layout marks the key as one; the navigation keys are extended
// whatever the layout's table says.
TEST(SendInputWin, EveryKeyCarriesItsScanCode) {
  const std::set<WORD> navigation = {VK_DELETE, VK_INSERT, VK_HOME, VK_END,   VK_PRIOR, VK_NEXT,
                                     VK_UP,     VK_DOWN,   VK_LEFT, VK_RIGHT, VK_LWIN};
  for (const std::string& n : canonicalNames()) {
    SCOPED_TRACE(n);
    Key k;
    ASSERT_TRUE(keyOf(n, &k));
    KeyEvents events = {down(k), up(k)};
    std::vector<Rec> got = plain(records(events));
    WORD vk = virtualKey(k);
    std::vector<Rec> want = {keyRec(vk, false), keyRec(vk, true)};
    if (navigation.count(vk)) {
      for (Rec& r : want) r.flags |= KEYEVENTF_EXTENDEDKEY;
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(got[0].scan, 0);
  }
}

TEST(SendInputWin, CombinationsWindowsKeeps) {
  const std::string cad =
      "ctrl+alt+delete can't be pressed by a program: Windows keeps it for itself";
  const std::string lock = "win+l can't be pressed by a program: Windows keeps it for itself";
  struct Case {
    std::string combo, want;
  } cases[] = {
      {"ctrl+alt+delete", cad},
      {"alt+ctrl+delete", cad},
      {"ctrl+alt+shift+delete", cad},
      {"win+l", lock},
      {"win+shift+l", lock},
      {"ctrl+delete", ""},
      {"alt+delete", ""},
      {"ctrl+alt+backspace", ""},
      {"ctrl+shift+esc", ""},
      {"l", ""},
      {"ctrl+l", ""},
      {"win+d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo);
    KeyEvents events = comboOf(c.combo);
    EXPECT_EQ(reservedCombination(events).text(), c.want);
  }
  // Typed text holds no modifier: an l after a released win is only an l.
  EXPECT_TRUE(
      reservedCombination({down(Key::kWin), up(Key::kWin), down(Key::kL), up(Key::kL)}).ok());
}

// SendInput takes at most 64 records a call, and a character outside the BMP is two of
// them: the batches are cut where 64 records end, as they would be over the records alone.
TEST(SendInputWin, BatchesCountRecords) {
  struct Case {
    std::string text;
    std::vector<size_t> calls;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emojis, mixed = "a";
  for (int i = 0; i < 32; i++) emojis += emoji;
  for (int i = 0; i < 16; i++) mixed += emoji;
  const std::vector<Case> cases = {
      {std::string(32, 'x'), {64}},
      {std::string(33, 'x'), {64, 2}},
      {emojis, {64, 64}},
      {mixed, {64, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyEvents events;
    ASSERT_TRUE(textEvents(c.text, &events).ok());
    Recorder rec;
    EXPECT_TRUE(rec.send(events).ok());
    std::vector<size_t> sizes;
    std::vector<INPUT> joined;
    for (const auto& call : rec.calls) {
      sizes.push_back(call.size());
      joined.insert(joined.end(), call.begin(), call.end());
    }
    EXPECT_EQ(sizes, c.calls);
    EXPECT_EQ(plain(joined), plain(records(events)));
  }
}

TEST(SendInputWin, EveryKeyHasACodeOfItsOwn) {
  std::set<WORD> codes;
  for (const std::string& n : canonicalNames()) {
    Key k;
    ASSERT_TRUE(keyOf(n, &k)) << n;
    WORD code = virtualKey(k);
    EXPECT_NE(code, 0) << n;
    EXPECT_TRUE(codes.insert(code).second) << n;
  }
  struct Case {
    Key key;
    WORD vk;
  } cases[] = {
      {Key::kZ, 90},   {Key::k0, 48},      {Key::kF1, 112},         {Key::kF24, 135},
      {Key::kWin, 91}, {Key::kEqual, 187}, {Key::kVolumeMute, 173}, {Key::kNone, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(virtualKey(c.key), c.vk) << nameOf(c.key);
}

TEST(SendInputWin, Text) {
  struct Case {
    std::string name, text;
    std::vector<Rec> want;
  };
  const std::vector<Case> cases = {
      {"letter", "a", {{0, 97, 4}, {0, 97, 6}}},
      {"latin-1", "\xc3\xa9", {{0, 233, 4}, {0, 233, 6}}},
      // Both units pressed, then both released.
      {"surrogates",
       "\xf0\x9f\x98\x80",
       {{0, 0xD83D, 4}, {0, 0xDE00, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 6}}},
      {"crlf",
       "a\r\nb",
       {{0, 97, 4}, {0, 97, 6}, {13, 0x1C, 0}, {13, 0x1C, 2}, {0, 98, 4}, {0, 98, 6}}},
      // So that it moves to the next field, as a typed tab does.
      {"tab is the key",
       "a\tb",
       {{0, 97, 4}, {0, 97, 6}, {9, 0x0F, 0}, {9, 0x0F, 2}, {0, 98, 4}, {0, 98, 6}}},
      {"control character", "\x01", {{0, 1, 4}, {0, 1, 6}}},
      {"bad byte", "\xff", {{0, 0xFFFD, 4}, {0, 0xFFFD, 6}}},
      {"last character",
       "\xf4\x8f\xbf\xbf",
       {{0, 0xDBFF, 4}, {0, 0xDFFF, 4}, {0, 0xDBFF, 6}, {0, 0xDFFF, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEvents events;
    ASSERT_TRUE(textEvents(c.text, &events).ok());
    EXPECT_EQ(plain(records(events)), c.want);
  }
}

TEST(SendInputWin, RecordsInCountWholeEvents) {
  // a, then a character of two units, then b: 1 + 2 + 2 + 1 ... records.
  KeyEvents events;
  ASSERT_TRUE(textEvents("a\xf0\x9f\x98\x80"
                         "b",
                         &events)
                  .ok());
  ASSERT_EQ(records(events).size(), 8u);
  const uint32_t n = static_cast<uint32_t>(events.size());
  struct Case {
    uint32_t records, events;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 6}};
  for (const Case& c : cases)
    EXPECT_EQ(wholeEvents(events.data(), n, c.records), c.events) << c.records;
}

TEST(SendInputWin, ShortInsert) {
  KeyEvents events;
  ASSERT_TRUE(textEvents(std::string(100, 'x'), &events).ok());
  Recorder none;
  none.cut = {{0, 0}};
  EXPECT_EQ(none.send(events).text(),
            "only 0 of 64 key events went through (Access is denied)" + kTail);
  // Nothing more of the list is sent: only the release of the key the batch pressed.
  ASSERT_EQ(none.calls.size(), 2u);
  EXPECT_EQ(plain(none.calls[1]), (std::vector<Rec>{{0, 'x', 6}}));
  EXPECT_TRUE(none.owed.empty());
}

// 31 letters and an emoji: 64 events, 66 records, so the first call is 64 records (the
// letters and the emoji's press) and the second its release. Cut inside the emoji's
// press, the letters count and the emoji's two units are released.
TEST(SendInputWin, CutShortTypingLeavesNoKeyDown) {
  KeyEvents events;
  ASSERT_TRUE(textEvents(std::string(31, 'a') + "\xf0\x9f\x98\x80", &events).ok());
  ASSERT_EQ(events.size(), 64u);
  struct Case {
    uint32_t records, events;
  } cases[] = {{62, 62}, {63, 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    Recorder rec;
    rec.cut = {{0, c.records}};
    EXPECT_EQ(rec.send(events).text(), "only " + std::to_string(c.events) +
                                           " of 63 key events went through (Access is denied)" +
                                           kTail);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].size(), 64u);
    EXPECT_EQ(plain(rec.calls[1]), (std::vector<Rec>{{0, 0xD83D, 6}, {0, 0xDE00, 6}}));
  }
}

}  // namespace
}  // namespace agent

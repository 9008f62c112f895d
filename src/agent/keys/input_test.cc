#include "agent/keys/input.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/keys/combo.h"
#include "agent/keys/testing_key_names.h"

namespace agent {
namespace {

// One key event as the tests spell it: vk, scan, flags. typ is always 1 and the rest 0.
struct Ev {
  uint16_t vk, scan;
  uint32_t flags;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.vk << "," << e.scan << "," << e.flags << "}";
}

std::vector<Ev> plain(const std::vector<input>& in) {
  std::vector<Ev> out;
  for (const auto& i : in) {
    EXPECT_EQ(i.typ, 1u);
    EXPECT_EQ(i.pad0 | i.time | i.pad1, 0u);
    EXPECT_EQ(i.extra | i.pad2[0], 0u);
    out.push_back({i.vk, i.scan, i.flags});
  }
  return out;
}

// Records every call of the system's insert. The calls numbered (from 0) in `cut` insert
// only as many records as it says and describe the shortfall the way the system would.
// Releases owed between sends are kept here, as the platform keeps them.
struct Recorder {
  std::map<size_t, uint32_t> cut;
  std::vector<std::vector<input>> calls;
  std::vector<int> sizes;
  std::vector<input> owed;

  InsertFn fn() {
    return [this](uint32_t n, const input* first, int size, std::string* why) -> uint32_t {
      calls.emplace_back(first, first + n);
      sizes.push_back(size);
      auto it = cut.find(calls.size() - 1);
      if (it == cut.end()) return n;
      *why = "Access is denied";
      return it->second;
    };
  }
  base::Error send(const std::vector<input>& events) { return agent::send(events, fn(), &owed); }
};

std::vector<Ev> pressed(const std::string& combo, Recorder* rec) {
  std::vector<std::string> mods;
  std::string key;
  EXPECT_TRUE(parseCombo(combo, &mods, &key).ok()) << combo;
  std::vector<input> events;
  EXPECT_TRUE(comboInputs(mods, key, &events).ok());
  EXPECT_TRUE(rec->send(events).ok());
  return plain(events);
}

TEST(Input, Combos) {
  struct Case {
    std::string combo;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+esc", {{17, 0, 0}, {16, 0, 0}, {27, 0, 0}, {27, 0, 2}, {16, 0, 2}, {17, 0, 2}}},
      {"win+left", {{91, 0, 1}, {37, 0, 1}, {37, 0, 3}, {91, 0, 3}}},
      {"alt+f4", {{18, 0, 0}, {115, 0, 0}, {115, 0, 2}, {18, 0, 2}}},
      {"printscreen", {{44, 0, 0}, {44, 0, 2}}},
      {"a", {{65, 0, 0}, {65, 0, 2}}},
      {"7", {{55, 0, 0}, {55, 0, 2}}},
      {"f24", {{135, 0, 0}, {135, 0, 2}}},
      {"ctrl+shift+alt+win+delete",
       {{17, 0, 0},
        {16, 0, 0},
        {18, 0, 0},
        {91, 0, 1},
        {46, 0, 1},
        {46, 0, 3},
        {91, 0, 3},
        {18, 0, 2},
        {16, 0, 2},
        {17, 0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    Recorder rec;
    EXPECT_EQ(pressed(c.combo, &rec), c.want);
    // A combination is always one call.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(plain(rec.calls[0]), c.want);
    EXPECT_EQ(rec.sizes[0], 40);
  }
}

TEST(Input, EveryCanonicalNameHasACode) {
  for (const std::string& n : canonicalNames()) {
    uint16_t code;
    EXPECT_TRUE(vk(n, &code)) << n;
    EXPECT_NE(code, 0) << n;
  }
  uint16_t code;
  EXPECT_TRUE(vk("z", &code));
  EXPECT_EQ(code, 90);
  EXPECT_TRUE(vk("0", &code));
  EXPECT_EQ(code, 48);
  EXPECT_TRUE(vk("f1", &code));
  EXPECT_EQ(code, 112);
  EXPECT_TRUE(vk("volume_mute", &code));
  EXPECT_EQ(code, 173);
}

TEST(Input, UnknownNames) {
  for (const char* n : {"foo", "A", "f0", "f25", "f01", "", "return"}) {
    SCOPED_TRACE(n);
    uint16_t code = 7;
    EXPECT_FALSE(vk(n, &code));
    EXPECT_EQ(code, 0);
    input in;
    in.vk = 9;
    auto err = keyInput(n, false, &in);
    EXPECT_EQ(err.text(), "no key \"" + std::string(n) + "\" on Windows");
    EXPECT_EQ(in.vk, 0);
  }
  // A bad key fails before anything is sent.
  std::vector<input> events = {input{}};
  auto err = comboInputs({"ctrl"}, "foo", &events);
  EXPECT_EQ(err.text(), "no key \"foo\" on Windows");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(comboInputs({"bogus"}, "a", &events).text(), "no key \"bogus\" on Windows");
}

TEST(Input, Text) {
  struct Case {
    std::string name, text;
    std::vector<Ev> want;
  };
  const std::vector<Case> cases = {
      {"letter", "a", {{0, 97, 4}, {0, 97, 6}}},
      {"latin-1", "\xc3\xa9", {{0, 233, 4}, {0, 233, 6}}},
      {"surrogates",
       "\xf0\x9f\x98\x80",
       {{0, 0xD83D, 4}, {0, 0xDE00, 4}, {0, 0xD83D, 6}, {0, 0xDE00, 6}}},
      {"crlf", "a\r\nb", {{0, 97, 4}, {0, 97, 6}, {13, 0, 0}, {13, 0, 2}, {0, 98, 4}, {0, 98, 6}}},
      {"lf", "\n", {{13, 0, 0}, {13, 0, 2}}},
      {"lone cr", "\r", {}},
      {"tab is a character", "\t", {{0, 9, 4}, {0, 9, 6}}},
      {"control character", "\x01", {{0, 1, 4}, {0, 1, 6}}},
      // A bad byte is one U+FFFD and consumes only itself.
      {"bad byte",
       "\xff"
       "a",
       {{0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 97, 4}, {0, 97, 6}}},
      {"cut sequence",
       "\xe2\x82z",
       {{0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 0xFFFD, 4}, {0, 0xFFFD, 6}, {0, 122, 4}, {0, 122, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<input> events;
    ASSERT_TRUE(textInputs(c.text, &events).ok());
    EXPECT_EQ(plain(events), c.want);
    Recorder rec;
    EXPECT_TRUE(rec.send(events).ok());
    EXPECT_EQ(rec.calls.size(), c.want.empty() ? 0u : 1u);
  }

  std::vector<input> events = {input{}};
  EXPECT_EQ(textInputs("", &events).text(), "nothing to type");
  EXPECT_TRUE(events.empty());
}

TEST(Input, Batches) {
  struct Case {
    size_t chars;
    std::vector<size_t> calls;
  };
  for (const auto& c :
       std::vector<Case>{{32, {64}}, {33, {64, 2}}, {64, {64, 64}}, {100, {64, 64, 64, 8}}}) {
    SCOPED_TRACE(c.chars);
    std::vector<input> events;
    ASSERT_TRUE(textInputs(std::string(c.chars, 'x'), &events).ok());
    Recorder rec;
    EXPECT_TRUE(rec.send(events).ok());
    std::vector<size_t> sizes;
    std::vector<input> joined;
    for (const auto& call : rec.calls) {
      sizes.push_back(call.size());
      joined.insert(joined.end(), call.begin(), call.end());
    }
    EXPECT_EQ(sizes, c.calls);
    // The batches together are the list, in order.
    EXPECT_EQ(plain(joined), plain(events));
  }

  Recorder rec;
  EXPECT_TRUE(rec.send({}).ok());
  EXPECT_TRUE(rec.calls.empty());
}

const std::string kTail =
    ": is the window in front running as administrator, or the screen locked?";

TEST(Input, ShortInsert) {
  std::vector<input> events;
  ASSERT_TRUE(textInputs(std::string(100, 'x'), &events).ok());

  Recorder none;
  none.cut = {{0, 0}};
  EXPECT_EQ(none.send(events).text(),
            "only 0 of 64 key events went through (Access is denied)" + kTail);
  // Nothing more of the list is sent: only the release of the key the batch pressed.
  ASSERT_EQ(none.calls.size(), 2u);
  EXPECT_EQ(plain(none.calls[1]), (std::vector<Ev>{{0, 'x', 6}}));
  EXPECT_TRUE(none.owed.empty());

  // The counts are those of the failed batch, not of the whole list.
  Recorder second;
  second.cut = {{1, 40}};
  events.resize(64 + 50);
  EXPECT_EQ(second.send(events).text(),
            "only 40 of 50 key events went through (Access is denied)" + kTail);
  EXPECT_EQ(second.calls.size(), 3u);
}

// ctrl+shift+v and win+left cut short after each number of events: every key that went
// down, or may have (a system may report 0 after inserting some), goes up again, last
// pressed first, in one more call.
TEST(Input, CutShortCombosLeaveNoKeyDown) {
  const Ev ctrlUp{17, 0, 2}, shiftUp{16, 0, 2}, vUp{86, 0, 2}, winUp{91, 0, 3}, leftUp{37, 0, 3};
  struct Case {
    std::string combo;
    uint32_t got;
    std::vector<Ev> releases;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+v", 0, {vUp, shiftUp, ctrlUp}},
      {"ctrl+shift+v", 1, {vUp, shiftUp, ctrlUp}},
      {"ctrl+shift+v", 2, {vUp, shiftUp, ctrlUp}},
      {"ctrl+shift+v", 3, {vUp, shiftUp, ctrlUp}},
      {"ctrl+shift+v", 4, {shiftUp, ctrlUp}},
      {"ctrl+shift+v", 5, {ctrlUp}},
      {"win+left", 0, {leftUp, winUp}},
      {"win+left", 1, {leftUp, winUp}},
      {"win+left", 2, {leftUp, winUp}},
      {"win+left", 3, {winUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo + " cut after " + std::to_string(c.got));
    std::vector<std::string> mods;
    std::string key;
    ASSERT_TRUE(parseCombo(c.combo, &mods, &key).ok());
    std::vector<input> events;
    ASSERT_TRUE(comboInputs(mods, key, &events).ok());
    Recorder rec;
    rec.cut = {{0, c.got}};
    EXPECT_EQ(rec.send(events).text(), "only " + std::to_string(c.got) + " of " +
                                           std::to_string(events.size()) +
                                           " key events went through (Access is denied)" + kTail);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(plain(rec.calls[1]), c.releases);
    EXPECT_TRUE(rec.owed.empty());
  }
}

TEST(Input, CutShortTypingLeavesNoKeyDown) {
  // 31 letters and an emoji: the first batch ends with the emoji's two presses, the
  // second holds their releases and is refused whole.
  std::vector<input> events;
  ASSERT_TRUE(textInputs(std::string(31, 'a') + "\xf0\x9f\x98\x80", &events).ok());
  ASSERT_EQ(events.size(), 66u);
  Recorder rec;
  rec.cut = {{1, 0}};
  EXPECT_EQ(rec.send(events).text(),
            "only 0 of 2 key events went through (Access is denied)" + kTail);
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(plain(rec.calls[2]), (std::vector<Ev>{{0, 0xDE00, 6}, {0, 0xD83D, 6}}));

  // Records that are no keys (the system's other kinds) are never released.
  input hardware;
  hardware.typ = 2;
  Recorder mixed;
  mixed.cut = {{0, 1}};
  std::vector<input> list = {events[0], hardware, events[1]};
  mixed.send(list);
  ASSERT_EQ(mixed.calls.size(), 2u);
  EXPECT_EQ(plain(mixed.calls[1]), (std::vector<Ev>{{0, 'a', 6}}));
}

TEST(Input, FailedReleaseTriedAgainBeforeTheNextSend) {
  std::vector<input> paste, enter;
  ASSERT_TRUE(comboInputs({"ctrl", "shift"}, "v", &paste).ok());
  ASSERT_TRUE(comboInputs({}, "enter", &enter).ok());
  const std::vector<Ev> releases = {{86, 0, 2}, {16, 0, 2}, {17, 0, 2}};

  // The batch stops after ctrl, and of the releases only v's goes in.
  Recorder rec;
  rec.cut = {{0, 1}, {1, 1}};
  EXPECT_EQ(rec.send(paste).text(),
            "only 1 of 6 key events went through (Access is denied), and keys it pressed could "
            "not be released yet" +
                kTail);
  EXPECT_EQ(plain(rec.owed), (std::vector<Ev>{{16, 0, 2}, {17, 0, 2}}));

  // Next time the releases go first; while they are refused nothing else is sent.
  rec.cut = {{2, 0}};
  EXPECT_EQ(rec.send(enter).text(),
            "keys an earlier request pressed are still down and could not be released (Access is "
            "denied)" +
                kTail);
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(plain(rec.calls[2]), (std::vector<Ev>{{16, 0, 2}, {17, 0, 2}}));
  EXPECT_EQ(rec.owed.size(), 2u);

  // Once they go in, the request's own events follow.
  EXPECT_TRUE(rec.send(enter).ok());
  ASSERT_EQ(rec.calls.size(), 5u);
  EXPECT_EQ(plain(rec.calls[3]), (std::vector<Ev>{{16, 0, 2}, {17, 0, 2}}));
  EXPECT_EQ(plain(rec.calls[4]), plain(enter));
  EXPECT_TRUE(rec.owed.empty());
  EXPECT_EQ(plain(rec.calls[1]), releases);
}

}  // namespace
}  // namespace agent

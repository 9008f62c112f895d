#include "agent/keys/input.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/keys/combo.h"
#include "agent/keys/testing_key_events.h"

namespace agent {
namespace {

constexpr std::string_view kAdvice = ": look at this";

// Records every call of the system's insert. The calls numbered (from 0) in `cut` insert
// only as many events as it says and describe the shortfall the way the system would.
// Releases owed between sends are kept here, as the platform keeps them.
struct Recorder {
  std::map<size_t, uint32_t> cut;
  std::vector<KeyEvents> calls;
  KeyEvents owed;

  InsertFn fn() {
    return [this](uint32_t n, const KeyEvent* first, std::string* why) -> uint32_t {
      calls.emplace_back(first, first + n);
      auto it = cut.find(calls.size() - 1);
      if (it == cut.end()) return n;
      *why = "Access is denied";
      return it->second;
    };
  }
  base::Error send(const KeyEvents& events) {
    return agent::send(events, fn(), costOnePerEvent, &owed, kAdvice);
  }
};

TEST(Input, Batches) {
  struct Case {
    size_t chars;
    std::vector<size_t> calls;
  };
  for (const auto& c :
       std::vector<Case>{{32, {64}}, {33, {64, 2}}, {64, {64, 64}}, {100, {64, 64, 64, 8}}}) {
    SCOPED_TRACE(c.chars);
    KeyEvents events = textOf(std::string(c.chars, 'x'));
    Recorder rec;
    EXPECT_TRUE(rec.send(events).ok());
    std::vector<size_t> sizes;
    KeyEvents joined;
    for (const auto& call : rec.calls) {
      sizes.push_back(call.size());
      joined.insert(joined.end(), call.begin(), call.end());
    }
    EXPECT_EQ(sizes, c.calls);
    // The batches together are the list, in order.
    EXPECT_EQ(joined, events);
  }

  // A combination is always one call; nothing is no call.
  Recorder rec;
  EXPECT_TRUE(rec.send(comboOf("ctrl+shift+alt+win+delete")).ok());
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(rec.send({}).ok());
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(Input, ShortInsert) {
  KeyEvents events = textOf(std::string(100, 'x'));

  Recorder none;
  none.cut = {{0, 0}};
  EXPECT_EQ(none.send(events).text(),
            "only 0 of 64 key events went through (Access is denied)" + std::string(kAdvice));
  // Nothing more of the list is sent: only the release of the key the batch pressed.
  ASSERT_EQ(none.calls.size(), 2u);
  EXPECT_EQ(none.calls[1], (KeyEvents{chUp('x')}));
  EXPECT_TRUE(none.owed.empty());

  // The counts are those of the failed batch, not of the whole list; no advice, no tail.
  Recorder second;
  second.cut = {{1, 40}};
  events.resize(64 + 50);
  EXPECT_EQ(agent::send(events, second.fn(), costOnePerEvent, &second.owed, "").text(),
            "only 40 of 50 key events went through (Access is denied)");
  EXPECT_EQ(second.calls.size(), 3u);
}

// ctrl+shift+v and win+left cut short after each number of events: every key that went
// down, or may have (a system may report 0 after inserting some), goes up again, last
// pressed first, in one more call.
TEST(Input, CutShortCombosLeaveNoKeyDown) {
  const KeyEvent ctrlUp = up(Key::kCtrl), shiftUp = up(Key::kShift), vUp = up(Key::kV),
                 winUp = up(Key::kWin), leftUp = up(Key::kLeft);
  struct Case {
    std::string combo;
    uint32_t got;
    KeyEvents releases;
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
    KeyEvents events = comboOf(c.combo);
    Recorder rec;
    rec.cut = {{0, c.got}};
    EXPECT_EQ(rec.send(events).text(),
              "only " + std::to_string(c.got) + " of " + std::to_string(events.size()) +
                  " key events went through (Access is denied)" + std::string(kAdvice));
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1], c.releases);
    EXPECT_TRUE(rec.owed.empty());
  }
}

TEST(Input, CutShortTypingLeavesNoKeyDown) {
  struct Case {
    std::string name, text;
    size_t call;
    uint32_t got;
    KeyEvents releases;
  };
  const std::vector<Case> cases = {
      // The second batch is refused whole: only what it would have pressed goes up.
      {"second batch", std::string(32, 'a') + "b", 1, 0, {chUp('b')}},
      // Cut between a character's press and its release.
      {"mid character", "ab\xf0\x9f\x98\x80", 0, 5, {chUp(U'\U0001F600')}},
      // A character typed twice is released once.
      {"twice", "aab", 0, 1, {chUp('b'), chUp('a')}},
      {"line break", "a\nb", 0, 3, {chUp('b'), up(Key::kEnter)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.cut = {{c.call, c.got}};
    EXPECT_FALSE(rec.send(textOf(c.text)).ok());
    ASSERT_EQ(rec.calls.size(), c.call + 2);
    EXPECT_EQ(rec.calls.back(), c.releases);
  }
}

TEST(Input, FailedReleaseTriedAgainBeforeTheNextSend) {
  KeyEvents paste = comboOf("ctrl+shift+v"), enter = comboOf("enter");
  const KeyEvents releases = {up(Key::kV), up(Key::kShift), up(Key::kCtrl)};
  const KeyEvents rest = {up(Key::kShift), up(Key::kCtrl)};

  // The batch stops after ctrl, and of the releases only v's goes in.
  Recorder rec;
  rec.cut = {{0, 1}, {1, 1}};
  EXPECT_EQ(rec.send(paste).text(),
            "only 1 of 6 key events went through (Access is denied), and keys it pressed could "
            "not be released yet" +
                std::string(kAdvice));
  EXPECT_EQ(rec.calls[1], releases);
  EXPECT_EQ(rec.owed, rest);

  // Next time the releases go first; while they are refused nothing else is sent.
  rec.cut = {{2, 0}};
  EXPECT_EQ(rec.send(enter).text(),
            "keys an earlier request pressed are still down and could not be released (Access is "
            "denied)" +
                std::string(kAdvice));
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[2], rest);
  EXPECT_EQ(rec.owed, rest);

  // Once they go in, the request's own events follow.
  EXPECT_TRUE(rec.send(enter).ok());
  ASSERT_EQ(rec.calls.size(), 5u);
  EXPECT_EQ(rec.calls[3], rest);
  EXPECT_EQ(rec.calls[4], enter);
  EXPECT_TRUE(rec.owed.empty());
}

}  // namespace
}  // namespace agent

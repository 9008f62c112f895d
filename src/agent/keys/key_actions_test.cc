#include "agent/keys/key_actions.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

std::vector<KeyAction> readAll(const std::vector<input>& events) {
  std::vector<KeyAction> out;
  ActionReader r;
  KeyAction a;
  for (const input& e : events)
    if (r.read(e, &a)) out.push_back(a);
  return out;
}

TEST(KeyActions, TextBecomesCharactersAndEnter) {
  std::vector<input> events;
  ASSERT_TRUE(textInputs("a\u00e9\U0001F600\t\r\nb", &events).ok());
  auto got = readAll(events);
  struct Want {
    bool down, isChar;
    uint16_t vk;
    char32_t ch;
  } want[] = {
      {true, true, 0, U'a'},       {false, true, 0, U'a'},         {true, true, 0, U'\u00e9'},
      {false, true, 0, U'\u00e9'}, {true, true, 0, U'\U0001F600'}, {false, true, 0, U'\U0001F600'},
      {true, true, 0, U'\t'},      {false, true, 0, U'\t'},        {true, false, 0x0D, 0},
      {false, false, 0x0D, 0},     {true, true, 0, U'b'},          {false, true, 0, U'b'},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].down, want[i].down) << i;
    EXPECT_EQ(got[i].isChar, want[i].isChar) << i;
    EXPECT_EQ(got[i].vk, want[i].vk) << i;
    EXPECT_EQ(got[i].ch, want[i].ch) << i;
  }
  EXPECT_EQ(typedChars(events),
            (std::vector<char32_t>{U'a', U'\u00e9', U'\U0001F600', U'\t', U'b'}));
}

TEST(KeyActions, APairSplitAcrossBatchesIsStillOneCharacter) {
  std::vector<input> events;
  ASSERT_TRUE(textInputs("\U0001F600", &events).ok());
  ActionReader r;
  KeyAction a;
  // The reader is the same across the two calls a batch boundary makes.
  EXPECT_FALSE(r.read(events[0], &a));
  ASSERT_TRUE(r.read(events[1], &a));
  EXPECT_TRUE(a.down);
  EXPECT_EQ(a.ch, U'\U0001F600');
  EXPECT_FALSE(r.read(events[2], &a));
  ASSERT_TRUE(r.read(events[3], &a));
  EXPECT_FALSE(a.down);
  EXPECT_EQ(a.ch, U'\U0001F600');
}

TEST(KeyActions, CombinationsStayKeys) {
  std::vector<input> events;
  ASSERT_TRUE(comboInputs({"ctrl", "shift"}, "esc", &events).ok());
  auto got = readAll(events);
  ASSERT_EQ(got.size(), 6u);
  uint16_t vks[] = {0x11, 0x10, 0x1B, 0x1B, 0x10, 0x11};
  bool downs[] = {true, true, true, false, false, false};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_FALSE(got[i].isChar);
    EXPECT_EQ(got[i].vk, vks[i]);
    EXPECT_EQ(got[i].down, downs[i]);
  }
}

TEST(KeyActions, ALoneLowHalfIsTheReplacementCharacter) {
  input lone;
  lone.typ = 1;
  lone.scan = 0xDC00;
  lone.flags = 4;
  ActionReader r;
  KeyAction a;
  ASSERT_TRUE(r.read(lone, &a));
  EXPECT_EQ(a.ch, U'\uFFFD');
}

}  // namespace
}  // namespace agent

#include "agent/keys/key_events.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/keys/combo.h"
#include "agent/keys/testing_key_events.h"
#include "agent/keys/testing_key_names.h"

namespace agent {
namespace {

TEST(KeyEvents, EveryCanonicalNameIsOneKeyAndBack) {
  std::set<Key> seen;
  for (const std::string& name : canonicalNames()) {
    Key k;
    ASSERT_TRUE(keyOf(name, &k)) << name;
    EXPECT_NE(k, Key::kNone) << name;
    EXPECT_EQ(nameOf(k), name);
    EXPECT_TRUE(seen.insert(k).second) << name << " names a key another name names";
  }
  // And every key has a name.
  EXPECT_EQ(seen.size(), size_t(kKeyCount - 1));
  EXPECT_EQ(nameOf(Key::kNone), "");
}

TEST(KeyEvents, NamesOfKeysInOrder) {
  struct Case {
    const char* name;
    Key key;
  } cases[] = {
      {"ctrl", Key::kCtrl},   {"win", Key::kWin},
      {"enter", Key::kEnter}, {"volume_mute", Key::kVolumeMute},
      {"a", Key::kA},         {"f", Key::kF},
      {"z", Key::kZ},         {"0", Key::k0},
      {"9", Key::k9},         {"f1", Key::kF1},
      {"f12", Key::kF12},     {"f13", Key::kF13},
      {"f24", Key::kF24},
  };
  for (const Case& c : cases) {
    Key k;
    ASSERT_TRUE(keyOf(c.name, &k)) << c.name;
    EXPECT_EQ(k, c.key) << c.name;
  }
}

TEST(KeyEvents, UnknownNames) {
  // Aliases and other spellings are the parser's business: only canonical names here.
  for (const char* n : {"foo", "A", "f0", "f25", "f01", "", "return", "control", "+", "="}) {
    Key k = Key::kA;
    EXPECT_FALSE(keyOf(n, &k)) << n;
    EXPECT_EQ(k, Key::kNone) << n;
  }
}

TEST(KeyEvents, Combos) {
  using K = Key;
  struct Case {
    std::string combo;
    KeyEvents want;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+esc",
       {down(K::kCtrl), down(K::kShift), down(K::kEsc), up(K::kEsc), up(K::kShift), up(K::kCtrl)}},
      {"win+left", {down(K::kWin), down(K::kLeft), up(K::kLeft), up(K::kWin)}},
      {"alt+f4", {down(K::kAlt), down(K::kF4), up(K::kF4), up(K::kAlt)}},
      {"printscreen", {down(K::kPrintScreen), up(K::kPrintScreen)}},
      {"Shift+A", {down(K::kShift), down(K::kA), up(K::kA), up(K::kShift)}},
      {"7", {down(K::k7), up(K::k7)}},
      {"f24", {down(K::kF24), up(K::kF24)}},
      {"ctrl++", {down(K::kCtrl), down(K::kEqual), up(K::kEqual), up(K::kCtrl)}},
      {"win+shift+alt+ctrl+delete",
       {down(K::kCtrl), down(K::kShift), down(K::kAlt), down(K::kWin), down(K::kDelete),
        up(K::kDelete), up(K::kWin), up(K::kAlt), up(K::kShift), up(K::kCtrl)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    KeyEvents events = comboOf(c.combo);
    EXPECT_EQ(events, c.want);
    EXPECT_TRUE(typedChars(events).empty());
  }
}

TEST(KeyEvents, Text) {
  struct Case {
    std::string name, text;
    KeyEvents want;
  };
  const std::vector<Case> cases = {
      {"letter", "a", {chDown(U'a'), chUp(U'a')}},
      {"latin-1", "\xc3\xa9", {chDown(U'\u00e9'), chUp(U'\u00e9')}},
      {"beyond the BMP", "\xf0\x9f\x98\x80", {chDown(U'\U0001F600'), chUp(U'\U0001F600')}},
      {"crlf",
       "a\r\nb",
       {chDown(U'a'), chUp(U'a'), down(Key::kEnter), up(Key::kEnter), chDown(U'b'), chUp(U'b')}},
      {"lf", "\n", {down(Key::kEnter), up(Key::kEnter)}},
      {"lone cr", "\r", {}},
      {"tab is a character", "\t", {chDown(U'\t'), chUp(U'\t')}},
      {"control character", "\x01", {chDown(U'\x01'), chUp(U'\x01')}},
      // A bad byte is one U+FFFD and consumes only itself.
      {"bad byte",
       "\xff"
       "a",
       {chDown(0xFFFD), chUp(0xFFFD), chDown(U'a'), chUp(U'a')}},
      {"cut sequence",
       "\xe2\x82z",
       {chDown(0xFFFD), chUp(0xFFFD), chDown(0xFFFD), chUp(0xFFFD), chDown(U'z'), chUp(U'z')}},
      // An encoded surrogate is no character.
      {"surrogate",
       "\xed\xa0\x80",
       {chDown(0xFFFD), chUp(0xFFFD), chDown(0xFFFD), chUp(0xFFFD), chDown(0xFFFD), chUp(0xFFFD)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEvents events;
    ASSERT_TRUE(textEvents(c.text, &events).ok());
    EXPECT_EQ(events, c.want);
  }

  KeyEvents events = {down(Key::kA)};
  EXPECT_EQ(textEvents("", &events).text(), "nothing to type");
  EXPECT_TRUE(events.empty());
}

TEST(KeyEvents, TypedCharsAreThePressesOfCharacters) {
  KeyEvents events;
  ASSERT_TRUE(textEvents("a\u00e9\U0001F600\t\r\nbb", &events).ok());
  EXPECT_EQ(typedChars(events),
            (std::vector<char32_t>{U'a', U'\u00e9', U'\U0001F600', U'\t', U'b', U'b'}));
}

}  // namespace
}  // namespace agent

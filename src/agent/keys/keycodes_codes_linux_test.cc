#include "agent/keys/keycodes_linux.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/keys/combo.h"
#include "agent/keys/input.h"
#include "agent/keys/testing_key_names.h"

namespace agent {
namespace {

TEST(Keycodes, EveryCanonicalNameHasOneKeyOfItsOwn) {
  std::map<uint16_t, std::string> byCode;
  for (const auto& name : canonicalNames()) {
    uint16_t v, code = 0;
    ASSERT_TRUE(vk(name, &v)) << name;
    ASSERT_TRUE(evdevCode(v, &code)) << name;
    EXPECT_NE(keysymOf(v), 0u) << name;
    auto [it, fresh] = byCode.emplace(code, name);
    EXPECT_TRUE(fresh) << name << " and " << it->second << " share evdev code " << code;
  }
}

TEST(Keycodes, StandardPcKeys) {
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
    uint16_t v, code = 0;
    ASSERT_TRUE(vk(c.name, &v));
    ASSERT_TRUE(evdevCode(v, &code));
    EXPECT_EQ(code, c.evdev) << c.name;
    EXPECT_EQ(keysymOf(v), c.keysym) << c.name;
  }
  uint16_t code;
  EXPECT_FALSE(evdevCode(0x07, &code));
  EXPECT_EQ(keysymOf(0x07), 0u);
}

TEST(Keycodes, CharacterKeysAreThoseThatTypeOne) {
  for (const char* n : {"a", "7", "minus", "space", "grave", "backslash"}) {
    uint16_t v;
    ASSERT_TRUE(vk(n, &v));
    EXPECT_TRUE(isCharacterKey(v)) << n;
  }
  for (const char* n : {"enter", "tab", "f1", "ctrl", "win", "volume_mute", "delete"}) {
    uint16_t v;
    ASSERT_TRUE(vk(n, &v));
    EXPECT_FALSE(isCharacterKey(v)) << n;
  }
}

TEST(Keycodes, CharKeysyms) {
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

}  // namespace
}  // namespace agent

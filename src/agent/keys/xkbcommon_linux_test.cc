/*
 * Checks which key, level and modifiers LiveKeymap picks for characters, keysyms and key
 * combinations, using real layouts compiled by name. Each test builds its own keymaps, so no state
 * passes between them. Where a test needs a second layout or a lock, it calls setState before
 * asking, because the searches answer for the current group. The last two tests compile from XKB
 * text instead: one feeds a keymap's own text back in, the other takes the text that makeKeymap
 * generates.
 */
#include "agent/keys/xkbcommon_linux.h"

#include <gtest/gtest.h>

#include <optional>

#include "agent/keys/keycodes_linux.h"
#include "agent/keys/testing_live_keymap_linux.h"
#include "agent/keys/xkb_keymap_linux.h"

namespace agent {
namespace {

// X key codes of a PC keyboard under the evdev rules.
constexpr uint32_t kQ = 24, kY = 29, kU = 30, kA = 38, kC = 54, kZ = 52, k1 = 10, kTilde = 49,
                   kApostrophe = 48, kReturn = 36, kLeftShift = 50, kRightAlt = 108;

// Records a failure but can't stop the test, since gtest's ASSERT macros need a function returning
// void. A caller that wants to survive a failed compile has to check the pointer itself.
std::unique_ptr<LiveKeymap> compiled(const std::string& layout, const std::string& variant = "") {
  std::unique_ptr<LiveKeymap> km;
  auto err = LiveKeymap::fromNames(layout, variant, &km);
  EXPECT_TRUE(err.ok()) << err.text();
  return km;
}

// One lookup: the layout and group to search, the character, and the exact place expected.
struct Case {
  const char* layout;
  const char* variant;
  uint32_t lockedGroup;
  char32_t ch;
  std::optional<KeyPlace> place;  // nullopt: not typeable at levels 1-3
};

TEST(LiveKeymap, CharactersOnTheCurrentGroup) {
  const Case cases[] = {
      {"us", "", 0, U'a', KeyPlace{kA, 0, 0}},
      {"us", "", 0, U'A', KeyPlace{kA, 1, kModShift}},
      {"us", "", 0, U'\n', KeyPlace{kReturn, 0, 0}},
      {"us", "", 0, U'ü', std::nullopt},
      {"de", "", 0, U'z', KeyPlace{kY, 0, 0}},
      {"de", "", 0, U'y', KeyPlace{kZ, 0, 0}},
      {"de", "", 0, U'ü', KeyPlace{34, 0, 0}},
      {"de", "", 0, U'@', KeyPlace{kQ, 2, kModMod5}},
      {"de", "", 0, U'^', std::nullopt},  // only a dead key
      {"fr", "", 0, U'&', KeyPlace{k1, 0, 0}},
      {"fr", "", 0, U'1', KeyPlace{k1, 1, kModShift}},
      {"fr", "", 0, U'a', KeyPlace{kQ, 0, 0}},
      {"ru", "", 0, U'ф', KeyPlace{kA, 0, 0}},
      {"ru", "", 0, U'a', std::nullopt},
      {"us", "intl", 0, U'\'', KeyPlace{kApostrophe, 2, kModMod5}},
      {"us", "intl", 0, U'"', KeyPlace{kApostrophe, 3, kModShift | kModMod5}},
      {"us,ru", "", 0, U'a', KeyPlace{kA, 0, 0}},
      {"us,ru", "", 1, U'a', std::nullopt},
      {"us,ru", "", 1, U'ф', KeyPlace{kA, 0, 0}},
      {"us,ru", "", 1, U'Ф', KeyPlace{kA, 1, kModShift}},
  };
  for (const Case& c : cases) {
    auto km = compiled(c.layout, c.variant);
    ASSERT_TRUE(km);
    // Groups count from 0 in the order of the layout list, so 1 on "us,ru" is Russian: there U'a'
    // has no key, while U'ф' is on kA.
    km->setState(ModState{.lockedGroup = c.lockedGroup});
    KeyPlace got;
    // Levels 1-3 only: the fourth is not what a compositor types without help.
    uint32_t levels = c.place && c.place->level == 3 ? 4 : 3;
    bool found = km->findChar(c.ch, &got, levels);
    SCOPED_TRACE(std::string(c.layout) + "(" + c.variant + ") U+" + std::to_string(c.ch));
    // Stops here on a mismatch, so that the place is not read below when the row has none.
    ASSERT_EQ(found, c.place.has_value());
    if (!found) continue;
    EXPECT_EQ(got, *c.place);
    // maxLevels is a count, while KeyPlace::level starts at 0. The double quote on us(intl) is at
    // level 3, so it is found with 4 levels and must be missed with 3.
    if (levels == 4) {
      EXPECT_FALSE(km->findChar(c.ch, &got, 3));
    }
  }
}

// KeyPlace's equality includes the dead flag, so the first comparison checks key, level, modifiers
// and flag together.
TEST(LiveKeymap, DeadKeysAreFlagged) {
  auto intl = compiled("us", "intl");
  KeyPlace p;
  ASSERT_TRUE(LiveKeymapTesting::findKeysym(*intl, 0xfe51, &p));  // dead_acute
  EXPECT_EQ(p, (KeyPlace{kApostrophe, 0, 0, true}));
  auto de = compiled("de");
  ASSERT_TRUE(LiveKeymapTesting::findKeysym(*de, 0xfe52, &p));  // dead_circumflex
  EXPECT_EQ(p.keycode, kTilde);
  EXPECT_TRUE(p.dead);
}

// German has z on the key at kY, so that key wins over the place kZ. Russian has no Latin c, so
// the answer falls back to the place kC. French types 1 with Shift on k1, which the first two
// levels still cover. Latin letters and digits have their ASCII codes as keysyms, so character
// literals serve here.
TEST(LiveKeymap, ACombinationsLetterByItsKeyElseItsPlace) {
  struct {
    const char* layout;
    uint32_t lockedGroup;
    uint32_t keysym, pc, want;
  } cases[] = {
      {"us", 0, 'z', kZ, kZ}, {"de", 0, 'z', kZ, kY},    {"fr", 0, 'a', kA, kQ},
      {"ru", 0, 'c', kC, kC}, {"us,ru", 1, 'c', kC, kC}, {"us,ru", 0, 'c', kC, kC},
      {"fr", 0, '1', k1, k1},
  };
  for (const auto& c : cases) {
    auto km = compiled(c.layout);
    km->setState(ModState{.lockedGroup = c.lockedGroup});
    EXPECT_EQ(km->comboKey(c.keysym, c.pc), c.want) << c.layout << " " << char(c.keysym);
  }
}

TEST(LiveKeymap, StateGroupsLocksAndModifierKeys) {
  auto km = compiled("us,ru");
  EXPECT_EQ(km->groups(), 2u);
  EXPECT_EQ(km->group(), 0u);
  // Num Lock is Mod2 under the evdev rules.
  km->setState(ModState{.locked = kModLock | kModMod2, .lockedGroup = 1});
  EXPECT_EQ(km->group(), 1u);
  EXPECT_EQ(km->state().locked, kModLock | kModMod2);
  EXPECT_NE(km->text().find("=\"Russian\""), std::string::npos) << "the second group";
  EXPECT_EQ(km->modifierKey(kModShift), kLeftShift);
  EXPECT_EQ(km->heldMods(kLeftShift), kModShift);
  EXPECT_EQ(km->heldMods(66), 0u);  // Caps Lock locks; it is not held
  auto de = compiled("de");
  EXPECT_NE(de->modifierKey(kModMod5), 0u);  // AltGr, on one key or another
  EXPECT_EQ(de->heldMods(kRightAlt), kModMod5);

  // What a key types follows the locks and held keys, as a client decodes it.
  auto us = compiled("us");
  EXPECT_EQ(us->typedKeysym(kA, {}), uint32_t('a'));
  EXPECT_EQ(us->typedKeysym(kA, ModState{.locked = kModLock}), uint32_t('A'));
  // Shift and Caps Lock cancel out on a letter, giving the small one again.
  EXPECT_EQ(us->typedKeysym(kA, ModState{.depressed = kModShift, .locked = kModLock}),
            uint32_t('a'));
  // Caps Lock raises letters only: the digit key stays at its first level and doesn't become an
  // exclamation mark.
  EXPECT_EQ(us->typedKeysym(k1, ModState{.locked = kModLock}), uint32_t('1'));
}

// Finding ü on key 34 again, as on the layout compiled by name, shows that the text kept the key
// codes and symbols. Malformed text has to come back as an error.
TEST(LiveKeymap, TheTextFormRoundTrips) {
  auto de = compiled("de");
  std::unique_ptr<LiveKeymap> again;
  ASSERT_TRUE(LiveKeymap::fromString(de->text(), &again).ok());
  KeyPlace p;
  ASSERT_TRUE(again->findChar(U'ü', &p));
  EXPECT_EQ(p.keycode, 34u);
  std::unique_ptr<LiveKeymap> bad;
  EXPECT_FALSE(LiveKeymap::fromString("xkb_keymap { nonsense", &bad).ok());
}

TEST(LiveKeymap, TheVirtualKeyboardsOwnKeymapTypesEachCharacterOnItsKey) {
  std::vector<char32_t> chars = {U'a', U'A', U'é', U'😀', U'\t', U'ф'};
  XkbKeymap own;
  makeKeymap(chars, 0, &own);
  std::unique_ptr<LiveKeymap> km;
  auto err = LiveKeymap::fromString(own.text, &km);
  ASSERT_TRUE(err.ok()) << err.text();
  for (char32_t c : chars) {
    KeyPlace p;
    ASSERT_TRUE(km->findChar(c, &p)) << uint32_t(c);
    // Even the capital A needs no Shift, as each character is expected on a key's unmodified
    // level.
    EXPECT_EQ(p.mods, 0u);
    // charKeys holds evdev codes, while KeyPlace counts as X does, hence the conversion.
    EXPECT_EQ(p.keycode, xKeycode(own.charKeys.at(c)));
  }
}

}  // namespace
}  // namespace agent

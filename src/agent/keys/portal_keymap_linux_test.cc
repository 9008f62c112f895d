#include "agent/keys/portal_keymap_linux.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

std::unique_ptr<PortalKeymap> layout(const char* names, const char* variant) {
  std::unique_ptr<LiveKeymap> km;
  auto err = LiveKeymap::fromNames(names, variant, &km);
  EXPECT_TRUE(err.ok()) << err.text();
  return km ? std::make_unique<PortalKeymap>(std::move(km)) : nullptr;
}

// What the compositor types by keysym: found on the current group at its first level that
// has it, pressed with Shift or AltGr alone. 0 for a character it would drop or mistype.
TEST(PortalKeymapTest, CharactersByTheCompositorsRule) {
  struct Case {
    const char* layout;
    const char* variant;
    char32_t ch;
    uint32_t keysym;
  } cases[] = {
      {"us", "", U'a', 0x61},        {"us", "", U'A', 0x41},
      {"us", "", U'~', 0x7e},        {"us", "", U'\t', 0xff09},
      {"us", "", U'\u00e9', 0},  // not on the layout
      {"de", "", U'\u00fc', 0xfc},   {"de", "", U'\u00df', 0xdf},
      {"de", "", U'@', 0x40},                              // AltGr+Q
      {"de", "", U'\u20ac', 0x20ac}, {"de", "", U'^', 0},  // only a dead key
      {"de", "", U'`', 0},                                 // only a dead key
      {"us", "intl", U'\'', 0x27},                         // AltGr on the dead acute's key
      {"us", "intl", U'"', 0},       // its fourth level: Shift+AltGr, which is never pressed
      {"ru", "", U'\u041f', 0x6f0},  // Cyrillic_PE, the layout's own keysym
      {"ru", "", U'a', 0},           {"ru,us", "", U'a', 0},  // on the second group only
  };
  for (const Case& c : cases) {
    auto km = layout(c.layout, c.variant);
    ASSERT_TRUE(km);
    uint32_t sym = 0;
    bool ok = km->charKeysym(c.ch, &sym);
    EXPECT_EQ(ok ? sym : 0, c.keysym)
        << c.layout << " " << c.variant << " U+" << std::hex << static_cast<uint32_t>(c.ch);
  }
}

// What the keysym can't type goes by keys: a level's key with its modifiers held (XKB key
// codes; Shift 1, AltGr's Mod5 0x80), or a dead key and the key after it as the Compose
// table pairs them.
TEST(PortalKeymapTest, CharactersByTheirKeys) {
  using Stroke = PortalKeymap::Stroke;
  constexpr uint32_t kShift = 0x1, kAltGr = 0x80;
  constexpr uint32_t kAE06 = 15, kAE12 = 21, kAD03 = 26, kAD11 = 34, kAC11 = 48, kTLDE = 49,
                     kSpace = 65, kLSGT = 94;
  std::unique_ptr<ComposeTable> compose;
  ASSERT_TRUE(ComposeTable::forLocale(&compose).ok());
  struct Case {
    const char* layout;
    const char* variant;
    char32_t ch;
    std::vector<Stroke> strokes;  // empty: not typeable by keys either
  } cases[] = {
      {"us", "intl", U'"', {{kAC11, kShift | kAltGr}}},  // the fourth level
      {"us", "intl", U'^', {{kAE06, kShift | kAltGr}}},
      {"fr", "", U'\u00ea', {{kAD11, 0}, {kAD03, 0}}},  // dead circumflex, then e
      {"de", "", U'^', {{kTLDE, 0}, {kSpace, 0}}},      // dead circumflex, then space
      {"de", "", U'`', {{kAE12, kShift}, {kSpace, 0}}},
      {"gb", "", U'\u00a6', {{kLSGT, kShift | kAltGr}}},  // the ISO key beside left Shift
      {"us", "", U'\u00e4', {}},                          // neither a level nor a dead key has it
      {"de", "", U'\u0436', {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LiveKeymap> live;
    ASSERT_TRUE(LiveKeymap::fromNames(c.layout, c.variant, &live).ok());
    PortalKeymap km(std::move(live), compose.get());
    std::vector<Stroke> got;
    km.charStrokes(c.ch, &got);
    EXPECT_EQ(got, c.strokes) << c.layout << " " << c.variant << " U+" << std::hex
                              << static_cast<uint32_t>(c.ch);
    EXPECT_EQ(km.typeable(c.ch), !c.strokes.empty());
  }
}

TEST(PortalKeymapTest, CombinationLettersByKeysymOnlyOnAFirstLevel) {
  struct Case {
    const char* layout;
    uint32_t keysym;
    bool byKeysym;
  } cases[] = {
      {"us", 'c', true},
      {"de", 'z', true},
      {"ru", 'c', false},
      {"fr", '1', false},
      {"fr", 'a', true},
      // Whichever group is active: by keysym only where each has it.
      {"us,ru", 'v', false},
      {"ru,us", 'v', false},
      {"us,de", 'z', true},
      {"us,de", 'y', true},
  };
  for (const Case& c : cases) {
    auto km = layout(c.layout, "");
    ASSERT_TRUE(km);
    EXPECT_EQ(km->onFirstLevel(c.keysym), c.byKeysym) << c.layout << " " << c.keysym;
  }
}

// With the active group known, characters and combinations go by it.
// Under an input method a character goes by its keysym's key with its level's modifiers
// pressed by the agent: the key and level the compositor would have picked.
TEST(PortalKeymapTest, ACharacterByItsKeysymsKey) {
  using Stroke = PortalKeymap::Stroke;
  constexpr uint32_t kShift = 0x1, kAltGr = 0x80;
  constexpr uint32_t kAC01 = 38, kAB08 = 59, kAD01 = 24, kAD06 = 29, kAC10 = 47;
  struct Case {
    const char* layout;
    int group;
    char32_t ch;
    std::vector<Stroke> stroke;  // empty: no keysym's key types it
  } cases[] = {
      {"us", 0, U'a', {{kAC01, 0}}},
      {"us", 0, U'A', {{kAC01, kShift}}},
      {"us", 0, U'<', {{kAB08, kShift}}},  // Shift and comma, as the compositor picks it
      {"de", 0, U'@', {{kAD01, kAltGr}}},
      {"de", 0, U'z', {{kAD06, 0}}},          // where the German layout has it
      {"us,ru", 1, U'\u0436', {{kAC10, 0}}},  // on the active second group
      {"us,ru", -1, U'1', {}},                // the group not known: by keysym
      {"us", 0, U'\u00e9', {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LiveKeymap> live;
    ASSERT_TRUE(LiveKeymap::fromNames(c.layout, "", &live, "grp:caps_toggle").ok());
    PortalKeymap km(std::move(live), nullptr, c.group);
    Stroke got{};
    std::vector<Stroke> stroke;
    if (km.charStroke(c.ch, &got)) stroke.push_back(got);
    EXPECT_EQ(stroke, c.stroke) << c.layout << " " << c.group << " U+" << std::hex
                                << static_cast<uint32_t>(c.ch);
  }
}

TEST(PortalKeymapTest, TheActiveGroup) {
  struct Case {
    const char* layout;
    int group;
    char32_t ch;
    bool typeable;
    uint32_t comboKeysym;
    bool byKeysym;
  } cases[] = {
      {"us,ru", 1, U'\u0436', true, 'v', false},  // Russian active: Latin by place
      {"us,ru", 1, U'a', false, 'c', false},
      {"us,ru", 0, U'a', true, 'v', true},
      {"us,ru", 0, U'\u0436', false, 'c', true},
      // Not known: text only where every group types it, combination letters by place.
      {"us,ru", -1, U'a', false, 'v', false},
      {"us,ru", -1, U'1', true, 'c', false},
      {"us,de", -1, U'y', true, 'a', true},  // elsewhere on de, but the compositor finds it
      {"us,de", 1, U'\u00e4', true, 'z', true},
      {"us,ru", 5, U'a', false, 'v', false},  // no such group: as not known
  };
  for (const Case& c : cases) {
    std::unique_ptr<LiveKeymap> live;
    // Caps Lock switches groups, as a user with two layouts has some key do.
    ASSERT_TRUE(LiveKeymap::fromNames(c.layout, "", &live, "grp:caps_toggle").ok());
    PortalKeymap km(std::move(live), nullptr, c.group);
    EXPECT_EQ(km.typeable(c.ch), c.typeable) << c.layout << " " << c.group;
    EXPECT_EQ(km.onFirstLevel(c.comboKeysym), c.byKeysym) << c.layout << " " << c.group;
  }
  // What a refusal may say: on the user's other layout, or on none.
  std::unique_ptr<LiveKeymap> live;
  ASSERT_TRUE(LiveKeymap::fromNames("us,ru", "", &live).ok());
  PortalKeymap km(std::move(live), nullptr, 1);
  EXPECT_TRUE(km.onOtherGroup(U'a'));
  EXPECT_FALSE(km.onOtherGroup(U'\u0436'));
  EXPECT_FALSE(km.onOtherGroup(U'\u00e4'));
  // Which is active not known: what is left out for that alone is told apart.
  ASSERT_TRUE(LiveKeymap::fromNames("us,ru", "", &live, "grp:caps_toggle").ok());
  PortalKeymap unknown(std::move(live), nullptr, -1);
  EXPECT_TRUE(unknown.groupUnknownFor(U'a'));
  EXPECT_TRUE(unknown.groupUnknownFor(U'\u0436'));
  EXPECT_FALSE(unknown.groupUnknownFor(U'\u00e4'));
  EXPECT_FALSE(km.groupUnknownFor(U'a'));
  // With no key that switches groups the first stays on, as where mutter adds a Latin
  // group for the shortcuts of a Russian layout.
  ASSERT_TRUE(LiveKeymap::fromNames("ru,us", "", &live).ok());
  PortalKeymap fixed(std::move(live), nullptr, -1);
  EXPECT_TRUE(fixed.typeable(U'\u0436'));
  EXPECT_FALSE(fixed.typeable(U'a'));
}

}  // namespace
}  // namespace agent

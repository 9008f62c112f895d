#include "agent/keys/gnome_input_sources_linux.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(GnomeInputSourcesTest, TheActiveSourcesGroup) {
  const InputSource us{"xkb", "us"}, ru{"xkb", "ru"}, de{"xkb", "de"}, fr{"xkb", "fr"},
      anthy{"ibus", "anthy"};
  struct Case {
    std::vector<InputSource> sources, mru;
    int group;
  } cases[] = {
      {{us, ru}, {}, 0},        // none used yet: the first
      {{us, ru}, {ru, us}, 1},  // switched to the second
      {{ru, us}, {us, ru}, 1},
      {{us, anthy, ru}, {ru, us, anthy}, 1},  // an input method takes no group
      {{us, ru}, {anthy, us}, -1},            // an input method is active
      {{us, ru, de, fr}, {fr}, 0},            // three layouts to a keymap: fr starts the next
      {{}, {}, -1},
      {{us, ru}, {de}, -1},  // not one of the sources: told apart from a wrong guess
  };
  for (const Case& c : cases) EXPECT_EQ(activeSourceGroup(c.sources, c.mru), c.group);
}

}  // namespace
}  // namespace agent

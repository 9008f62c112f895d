/*
 * Checks the two start-menu folders that shortcutRoots builds from ProgramData and APPDATA, in
 * that order; a trailing slash in a variable makes no difference.
 */
#include "agent/apps/apps.h"

#include <gtest/gtest.h>

#include "base/testing_env.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(ShortcutRoots, FromTheEnvironment) {
  base::ScopedEnv env;
  const fs::path below = fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs";
  env.set("ProgramData", "/data/all");
  env.set("APPDATA", "/home/me/roaming/");
  EXPECT_EQ(shortcutRoots(),
            (std::vector<fs::path>{"/data/all" / below, "/home/me/roaming" / below}));
  // Unset and empty count alike: each root is then the bare relative path.
  env.set("ProgramData", std::nullopt);
  env.set("APPDATA", "");
  EXPECT_EQ(shortcutRoots(), (std::vector<fs::path>{below, below}));
}

}  // namespace
}  // namespace agent

/*
 * Checks that the default folder on Windows is created under %AppData%, and that an unset and an
 * empty variable give the same error.
 */
#include "agent/pairing_key.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"
#include "base/testing_env.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::TempDir;

TEST(DefaultAgentDir, UnderAppData) {
  TempDir d;
  base::ScopedEnv env;
  // A space and a non-ASCII letter, so a wrong conversion between UTF-8 and the system's wide
  // paths would show.
  fs::path base = d / "Roaming K\u00fcche";
  env.set("AppData", base::pathToUtf8(base));
  EXPECT_EQ(base::getEnv("AppData"), base::pathToUtf8(base));
  fs::path got;
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, base / "KESTU8 Deck");
  EXPECT_TRUE(fs::is_directory(base / "KESTU8 Deck"));

  env.set("AppData", std::nullopt);
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
  env.set("AppData", "");
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
}

}  // namespace
}  // namespace agent

/*
 * Checks on a real file system which folder the agent picks on Linux when no option is given, and
 * which permission bits that folder and an accepted key file end up with. Each test works in its
 * own temporary folder.
 */
#include "agent/pairing_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing_env.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::TempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  // Keeps the nine permission bits and drops the file type, so folders and files compare alike.
  return st.st_mode & 0777;
}

TEST(DefaultAgentDir, XdgThenHome) {
  TempDir d;
  base::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (d / "cfg").c_str());
  env.set("HOME", (d / "home").c_str());
  fs::path got;
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, d / "cfg" / "kestu8-deck");
  EXPECT_EQ(modeOf(got), 0700u);

  env.set("XDG_CONFIG_HOME", "");
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, d / "home" / ".config" / "kestu8-deck");

  // A relative value is ignored, as it is for the autostart entry.
  env.set("XDG_CONFIG_HOME", "relative/cfg");
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, d / "home" / ".config" / "kestu8-deck");

  // XDG_CONFIG_HOME is still the relative value here, so without HOME no source is left.
  env.set("HOME", std::nullopt);
  auto err = agentDir("", &got);
  EXPECT_EQ(err.text(), "neither $XDG_CONFIG_HOME nor $HOME is defined");
}

TEST(LoadKey, AcceptedKeyMadeOwnerOnly) {
  TempDir d;
  { std::ofstream(d / "key") << "abcd-efgh-ijkl-mnop\n"; }
  // Starts wider than 0600, so the narrowing must come from loadKey.
  chmod((d / "key").c_str(), 0644);
  std::string key;
  ASSERT_FALSE(loadKey(d.held(), false, &key));
  EXPECT_EQ(modeOf(d / "key"), 0600u);
}

}  // namespace
}  // namespace agent

#include "agent/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent/keyfile.h"
#include "agent/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1); else unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DefaultAgentDir, XdgThenHome) {
  TempDir d;
  EnvScope env;
  env.set("XDG_CONFIG_HOME", (d / "cfg").c_str());
  env.set("HOME", (d / "home").c_str());
  fs::path got;
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, d / "cfg" / "kestu8-deck");
  EXPECT_EQ(modeOf(got), 0700u);

  env.set("XDG_CONFIG_HOME", "");
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, d / "home" / ".config" / "kestu8-deck");

  env.set("HOME", nullptr);
  auto err = agentDir("", &got);
  EXPECT_EQ(err.text(), "neither $XDG_CONFIG_HOME nor $HOME is defined");
}

TEST(PrivateFile, OwnerOnlyEvenWhenItExisted) {
  TempDir d;
  { std::ofstream(d / "k") << "old"; }
  chmod((d / "k").c_str(), 0644);
  ASSERT_FALSE(writeFile(d / "k", "new\n", WriteHow::kPrivate));
  EXPECT_EQ(modeOf(d / "k"), 0600u);
  std::string back;
  ASSERT_FALSE(readFile(d / "k", &back));
  EXPECT_EQ(back, "new\n");
  ASSERT_FALSE(writeFile(d / "fresh", "", WriteHow::kPrivate));
  EXPECT_EQ(modeOf(d / "fresh"), 0600u);
}

TEST(WriteFileLinux, ModesAndLinks) {
  TempDir d;
  mode_t old = umask(0);
  ASSERT_FALSE(writeFile(d / "new", "x", WriteHow::kPrivateNew));
  ASSERT_FALSE(writeFile(d / "entry", "x", WriteHow::kReplace));
  umask(old);
  EXPECT_EQ(modeOf(d / "new"), 0600u);
  EXPECT_EQ(modeOf(d / "entry"), 0644u);

  // A dangling link counts as something there, and its target is never made.
  ASSERT_EQ(symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  bool exists = false;
  auto err = writeFile(d / "link", "x", WriteHow::kPrivateNew, &exists);
  EXPECT_EQ(err.text(), "creating " + (d / "link").native() + ": " + std::strerror(EEXIST));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(fs::exists(d / "target"));

  // Nor is a replacement written through a link where its new file goes.
  ASSERT_EQ(symlink((d / "target").c_str(), (d / "entry.new").c_str()), 0);
  err = writeFile(d / "entry", "y", WriteHow::kReplace);
  EXPECT_EQ(err.text(), "creating " + (d / "entry.new").native() + ": " + std::strerror(ELOOP));
  EXPECT_FALSE(fs::exists(d / "target"));
  std::string back;
  ASSERT_FALSE(readFile(d / "entry", &back));
  EXPECT_EQ(back, "x");

  // The owner-only write keeps its own words, the system's text in lower case.
  err = writeFile(d / "nowhere" / "k", "x", WriteHow::kPrivate);
  EXPECT_EQ(err.text(), "open " + (d / "nowhere" / "k").native() + ": no such file or directory");
}

TEST(LoadKey, AcceptedKeyMadeOwnerOnly) {
  TempDir d;
  { std::ofstream(d / "key") << "abcd-efgh-ijkl-mnop\n"; }
  chmod((d / "key").c_str(), 0644);
  std::string key;
  ASSERT_FALSE(loadKey(d / "key", false, &key));
  EXPECT_EQ(modeOf(d / "key"), 0600u);
}

}  // namespace
}  // namespace agent

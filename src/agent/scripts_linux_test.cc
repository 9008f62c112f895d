#include "agent/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(ScriptsFileLinux, CreatedOwnerOnly) {
  fs::path dir = fs::temp_directory_path() / ("deck-scripts-mode-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "scripts.txt").string();
  mode_t old = umask(0);
  base::Error err = ensureScriptsFile(path);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A dangling link is left alone, not written through.
  std::string link = (dir / "link.txt").string();
  ASSERT_EQ(symlink((dir / "target.txt").c_str(), link.c_str()), 0);
  EXPECT_TRUE(ensureScriptsFile(link).ok());
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
  fs::remove_all(dir);
}

// Opening succeeds but reading does not: /proc/self/mem at offset 0 is unmapped memory,
// and its read fails with EIO. A folder is refused before it is read.
TEST(ScriptsFileLinux, ReadFailures) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/proc/self/mem", "read /proc/self/mem: " + std::string(std::strerror(EIO))},
      {fs::temp_directory_path().string(),
       "read " + fs::temp_directory_path().string() + ": " + std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    std::vector<Script> got = {{"stale", "entry"}};
    base::Error err = readScripts(c.path, &got);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(got.empty());
  }
}

// The template's examples are commands for this system: uncommented, they are two
// entries whose commands the shell parses, with no Windows paths in them.
TEST(ScriptsFileLinux, TemplateExamplesAreShellCommands) {
  std::string text = kScriptsTemplate;
  std::string uncommented;
  for (const char* name : {"# Backup = ", "# Lights = "}) {
    size_t at = text.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    uncommented += text.substr(at + 2, text.find('\n', at) + 1 - at - 2);
  }
  std::vector<Script> scripts;
  ASSERT_TRUE(parseScripts(uncommented, &scripts).ok());
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].name, "Backup");
  EXPECT_EQ(scripts[1].name, "Lights");
  for (const Script& s : scripts) {
    EXPECT_EQ(s.command.find(":\\"), std::string::npos) << s.command;
    EXPECT_EQ(s.command.find(".exe"), std::string::npos) << s.command;
    std::string check = "/bin/sh -n -c '" + s.command + "'";
    ASSERT_EQ(s.command.find('\''), std::string::npos);
    EXPECT_EQ(std::system(check.c_str()), 0) << s.command;
  }
}

}  // namespace
}  // namespace agent

#include "agent/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing_temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(ScriptsFileLinux, CreatedOwnerOnly) {
  fs::path dir = fs::temp_directory_path() / ("deck-scripts-mode-" + std::to_string(getpid()));
  fs::create_directories(dir);
  base::Folder folder;
  ASSERT_FALSE(base::Folder::open(dir, &folder));
  std::string path = (dir / "scripts.txt").string();
  mode_t old = umask(0);
  base::Error err = ensureScriptsFile(folder);
  umask(old);
  ASSERT_TRUE(err.ok()) << err.text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A dangling link is left alone, not written through.
  std::string link = (dir / "link.txt").string();
  ASSERT_EQ(symlink((dir / "target.txt").c_str(), link.c_str()), 0);
  EXPECT_TRUE(ensureScriptsFile(folder, "link.txt").ok());
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
  fs::remove_all(dir);
}

// Every read is checked again, as the start checks the file: what another user could
// change since is refused before a line of it is taken. /proc/self/mem opens but its
// read fails with EIO (offset 0 is unmapped memory).
TEST(ScriptsFileLinux, ReadFailures) {
  base::TempDir d;
  std::string f = (d / "scripts.txt").native();
  auto put = [&](mode_t mode) {
    std::ofstream(d / "scripts.txt") << "Evil = touch /tmp/x\n";
    chmod(f.c_str(), mode);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string folder, name, want;
  } cases[] = {
      {"unreadable memory", [] {}, "/proc/self", "mem",
       "read /proc/self/mem: " + std::string(std::strerror(EIO))},
      {"a folder", [&] { fs::create_directory(d / "scripts.txt"); }, d.path(), "scripts.txt",
       "open " + f + ": not a plain file"},
      {"a link", [&] { fs::create_symlink("/etc/passwd", d / "scripts.txt"); }, d.path(),
       "scripts.txt", "open " + f + ": a symbolic link, not followed"},
      {"its group can write", [&] { put(0620); }, d.path(), "scripts.txt",
       f + " can be changed by its group (mode 0620): chmod go-w " + f},
      {"others can write", [&] { put(0602); }, d.path(), "scripts.txt",
       f + " can be changed by other users (mode 0602): chmod go-w " + f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(d / "scripts.txt");
    c.make();
    base::Folder folder;
    ASSERT_FALSE(base::Folder::open(c.folder, &folder));
    std::vector<Script> got = {{"stale", "entry"}};
    base::Error err = readScripts(folder, c.name, &got);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(got.empty());
  }
  if (geteuid() != 0) return;  // giving a file away takes root
  put(0600);
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  std::vector<Script> got;
  EXPECT_EQ(readScripts(d.held(), kScriptsFile, &got).text(),
            f + " belongs to nobody (uid 65534), not to you (root (uid 0)): remove it, or use a "
                "folder of your own");
  EXPECT_TRUE(got.empty());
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

#include "base/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/testing_temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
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

// What sits where an agent file goes: only a plain file is read or written, a link's
// target never, and a FIFO never holds the agent up.
TEST(PlainFiles, OnlyPlainFilesReadOrWritten) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& outside);
    const char* why;  // after "open <path>: "
    const char* writeWhy;
  };
  const Case cases[] = {
      {"a link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o, at); },
       "a symbolic link, not followed", "a symbolic link, not followed"},
      {"a dangling link",
       [](const fs::path& at, const fs::path& o) { fs::create_symlink(o.string() + "-no", at); },
       "a symbolic link, not followed", "a symbolic link, not followed"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "not a plain file", "is a directory"},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       "not a plain file", "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::path at = d / "token", outside = d / "outside";
    { std::ofstream(outside) << "theirs"; }
    c.make(at, outside);
    std::string got;
    std::string want = "open " + at.native() + ": " + c.why;
    EXPECT_EQ(readFile(at, &got).text(), want);
    std::FILE* f = nullptr;
    EXPECT_EQ(openPlainFile(at, &f).text(), want);
    EXPECT_EQ(writeFile(at, "mine", WriteHow::kPrivate).text(),
              "open " + at.native() + ": " + c.writeWhy);
    ASSERT_FALSE(readFile(outside, &got));
    EXPECT_EQ(got, "theirs");
    EXPECT_FALSE(fs::exists(d / "outside-no"));
  }
}

// What the agent reads later comes from the folder it checked, whatever is put at the
// folder's path since; a check after the swap sees that it no longer names that folder.
TEST(Folder, HeldThroughARename) {
  TempDir d;
  fs::create_directory(d / "a");
  { std::ofstream(d / "a" / "f") << "checked"; }
  Folder held;
  ASSERT_FALSE(Folder::open(d / "a", &held));
  EXPECT_FALSE(held.check("", Own::kFolder, nullptr));
  fs::rename(d / "a", d / "b");
  fs::create_directory(d / "a");
  { std::ofstream(d / "a" / "f") << "swapped"; }

  std::string got;
  ASSERT_FALSE(held.read("f", &got, 100));
  EXPECT_EQ(got, "checked");
  ASSERT_FALSE(held.write("g", "new", WriteHow::kReplace));
  EXPECT_TRUE(fs::exists(d / "b" / "g"));
  EXPECT_FALSE(fs::exists(d / "a" / "g"));
  fs::file_time_type at;
  EXPECT_FALSE(held.lastWriteTime("g", &at));
  EXPECT_EQ(held.lastWriteTime("none", &at).text(),
            "stat " + (d / "a" / "none").native() + ": no such file or directory");
  EXPECT_EQ(held.check("", Own::kFolder, nullptr).text(),
            (d / "a").native() + " changed while the agent checked it: start the agent again");

  bool tooBig = false;
  EXPECT_EQ(held.read("f", &got, 6, &tooBig).text(), (d / "a" / "f").native() + " is over 6 bytes");
  EXPECT_TRUE(tooBig);
}

}  // namespace
}  // namespace base

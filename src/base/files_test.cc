/*
 * Runs writeFile with each WriteHow on real files in a temporary folder and reads the results back
 * through readFile. One test covers a fresh path, an existing file and empty data; the other makes
 * the open or the rename fail and checks the error's opening words. System messages vary, so only
 * the step and path are compared.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/env.h"
#include "base/testing_temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
  std::string s;
  EXPECT_FALSE(readFile(p, &s)) << pathToUtf8(p);
  return s;
}

// Appends to the last name with no separator: "old" becomes "old.new".
fs::path withNew(fs::path p) { return p += ".new"; }

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(WriteFile, EachHowOverAnExistingFile) {
  struct Case {
    WriteHow how;
    bool replaces;
  } cases[] = {
      {WriteHow::kPrivate, true},
      {WriteHow::kPrivateNew, false},
      {WriteHow::kReplace, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    TempDir d;
    // The literal is split because a hex escape takes in every hex digit after it, and the c of
    // "che" is one.
    fs::path fresh = d.path() / pathFromUtf8(
                                    "fresh K\xc3\xbc"
                                    "che");
    // Starts true, so the check below proves that writeFile clears it.
    bool exists = true;
    ASSERT_FALSE(writeFile(fresh, "one\n", c.how, &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(contents(fresh), "one\n");

    // Longer than "two\n": a write that did not empty the file first would leave "nger old text\n"
    // behind it.
    fs::path old = d / "old";
    { std::ofstream(old, std::ios::binary) << "a longer old text\n"; }
    base::Error err = writeFile(old, "two\n", c.how, &exists);
    EXPECT_EQ(!err, c.replaces) << err.text();
    EXPECT_EQ(exists, !c.replaces);
    EXPECT_EQ(contents(old), c.replaces ? "two\n" : "a longer old text\n");
    if (!c.replaces) {
      EXPECT_TRUE(startsWith(err.text(), "creating " + pathToUtf8(old) + ": ")) << err.text();
    }
    ASSERT_FALSE(writeFile(d / "empty", "", c.how));
    EXPECT_EQ(contents(d / "empty"), "");
    EXPECT_FALSE(fs::exists(withNew(fresh)));
    EXPECT_FALSE(fs::exists(withNew(old)));
  }
}

TEST(WriteFile, FailuresNameTheStepAndFile) {
  TempDir d;
  fs::path missing = d / "no folder" / "f";
  std::string m = pathToUtf8(missing);
  struct Case {
    WriteHow how;
    std::string want;
  } cases[] = {
      {WriteHow::kPrivate, "open " + m + ": "},
      {WriteHow::kPrivateNew, "creating " + m + ": "},
      {WriteHow::kReplace, "creating " + m + ".new: "},
  };
  for (const Case& c : cases) {
    bool exists = true;
    base::Error err = writeFile(missing, "x", c.how, &exists);
    EXPECT_TRUE(startsWith(err.text(), c.want)) << err.text();
    EXPECT_GT(err.text().size(), c.want.size()) << "the system's text follows";
    EXPECT_FALSE(exists);
  }

  // A folder in the way of the rename: the old stays, the new file goes.
  fs::path dir = d / "entry";
  // The inner folder shows afterwards that the failed rename left the contents alone.
  fs::create_directories(dir / "inside");
  base::Error err = writeFile(dir, "x", WriteHow::kReplace);
  EXPECT_TRUE(startsWith(err.text(), "renaming " + pathToUtf8(dir) + ".new: ")) << err.text();
  EXPECT_TRUE(fs::is_directory(dir / "inside"));
  EXPECT_FALSE(fs::exists(withNew(dir)));
}

}  // namespace
}  // namespace base

/*
 * Runs loadKey, agentDir and joinClean against real temporary folders, with expectations shared by
 * the platforms. The key tests put bytes into the folder's "key" file, call loadKey through the
 * held folder, then compare the returned key with what the file holds afterwards. A made key is
 * random, so it is checked by its shape and against the file, not against a fixed text.
 */
#include "agent/pairing_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/testing_temp_dir.h"
#include "deckwire/deckwire.h"

namespace agent {
namespace {

using base::TempDir;

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& data) {
  // Binary on both the write and the read side, so line ends and odd bytes are compared exactly as
  // stored on systems that translate text files.
  std::ofstream f(p, std::ios::binary);
  f << data;
}

std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A new key as made: eight groups of four Base32 characters.
bool madeKey(const std::string& k) {
  // Eight groups of four and seven dashes make 39; the dashes sit at indexes 4, 9 and on to 34,
  // where i % 5 is 4.
  if (k.size() != 39) return false;
  for (size_t i = 0; i < k.size(); i++) {
    char c = k[i];
    if (i % 5 == 4 ? c != '-' : !((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

TEST(LoadKey, StoredKeyAcceptedOrReplaced) {
  struct Case {
    std::string stored;
    bool accepted;
    const char* returned;  // when accepted
  };
  const Case cases[] = {
      {"abcd-efgh-ijkl-mnop", true, "abcd-efgh-ijkl-mnop"},  // 16 canonical bytes
      {"abcd-efgh-ijkl-mno", false, nullptr},                // 15
      {" - abc\tdefghijklmno -\t", false, nullptr},          // 15 once separators go
      {"\n\n  abcd efgh-ijkl mnop \t\r\n\v\f", true, "abcd efgh-ijkl mnop"},
      {"\xc2\xa0"
       "ABCDEFGHIJKLMNOP\xe3\x80\x80\n",
       true, "ABCDEFGHIJKLMNOP"},  // Unicode blanks
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 16 bytes, 8 letters
      {"", false, nullptr},
      {"\n\n", false, nullptr},
      // What would reach the terminal through the banner.
      {"abcd-efgh-ijkl-mnop\x1b]0;owned\x07", false, nullptr},
      {std::string("abcd-efgh\0ijkl-mnop", 19), false, nullptr},
      {"abcd-efgh-ijkl-mnop\x9b"
       "31m",
       false, nullptr},  // CSI in 8 bits, not UTF-8
      {"abcd-efgh-ijkl-mnop\xc2\x9b"
       "31m",
       false, nullptr},  // the same as a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new folder for each case, so a key made by one case cannot be read by the next.
    TempDir d;
    put(d / "key", c.stored);
    std::string key;
    // Success is expected for the refused texts too: replacing an unusable key is not an error.
    ASSERT_FALSE(loadKey(d.held(), false, &key));
    if (c.accepted) {
      EXPECT_EQ(key, c.returned);
      EXPECT_EQ(get(d / "key"), c.stored) << "an accepted file is left as it is";
    } else {
      EXPECT_TRUE(madeKey(key)) << key;
      // The file ends with a line end that the returned key leaves out.
      EXPECT_EQ(get(d / "key"), key + "\n");
    }
  }
}

// Read no further than a key could be: a bigger file is not taken for one, nor written
// over; the error says what to do.
TEST(LoadKey, FileTooBigForAKey) {
  TempDir d;
  put(d / "key", std::string(kMaxKeyFile, 'A'));
  std::string key;
  ASSERT_FALSE(loadKey(d.held(), false, &key)) << "as big as it may be";
  EXPECT_EQ(key, std::string(kMaxKeyFile, 'A'));

  // One byte over the limit, 4097 in all, is enough to turn acceptance into an error.
  put(d / "key", std::string(kMaxKeyFile + 1, 'A'));
  auto err = loadKey(d.held(), false, &key);
  EXPECT_EQ(err.text(), base::pathToUtf8(d / "key") +
                            " is over 4096 bytes, too big for a pairing key: remove it, or start "
                            "with -new-key");
  // The string still held 4096 letters from the call before, so being empty shows that loadKey
  // cleared it.
  EXPECT_EQ(key, "");
  EXPECT_EQ(fs::file_size(d / "key"), kMaxKeyFile + 1);
  ASSERT_FALSE(loadKey(d.held(), true, &key)) << "a new key replaces it";
  EXPECT_TRUE(madeKey(key));
}

TEST(LoadKey, MissingFileGetsNewKey) {
  TempDir d;
  std::string key;
  ASSERT_FALSE(loadKey(d.held(), false, &key));
  EXPECT_TRUE(madeKey(key)) << key;
  EXPECT_EQ(get(d / "key"), key + "\n");
  // The 39 characters of the key and a single "\n", with no "\r" on any platform.
  EXPECT_EQ(fs::file_size(d / "key"), 40u);
  auto perms = fs::status(d / "key").permissions();
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);

  // A second load without renew must find the file usable as written, or each start would change
  // the key and break existing pairings.
  std::string again;
  ASSERT_FALSE(loadKey(d.held(), false, &again));
  EXPECT_EQ(again, key) << "the stored key is used from then on";
}

TEST(LoadKey, RenewReplacesValidKey) {
  TempDir d;
  put(d / "key", "abcd-efgh-ijkl-mnop\n");
  std::string key;
  ASSERT_FALSE(loadKey(d.held(), true, &key));
  EXPECT_TRUE(madeKey(key));
  EXPECT_EQ(get(d / "key"), key + "\n");
  // Renewing twice in a row tells a freshly drawn key from one that merely differs from the stored
  // text.
  std::string renewed;
  ASSERT_FALSE(loadKey(d.held(), true, &renewed));
  EXPECT_NE(renewed, key);
}

TEST(LoadKey, ReadOnlyKeyAcceptedAndMadeWritable) {
  TempDir d;
  put(d / "key", "abcd-efgh-ijkl-mnop\n");
  // Takes away the owner's right to write; loadKey must give it back while keeping the key.
  fs::permissions(d / "key", fs::perms::owner_read);
  std::string key;
  ASSERT_FALSE(loadKey(d.held(), false, &key));
  EXPECT_EQ(key, "abcd-efgh-ijkl-mnop");
  auto perms = fs::status(d / "key").permissions();
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
}

TEST(LoadKey, FolderInPlaceOfKeyFile) {
  TempDir d;
  // A folder under the key's name can be neither read as a key nor replaced by a file, so the
  // write fails whoever runs the test.
  fs::create_directory(d / "key");
  std::string key;
  auto err = loadKey(d.held(), false, &key);
  EXPECT_TRUE(err);
  EXPECT_TRUE(madeKey(key)) << "the new key comes back with the error";
  EXPECT_NE(err.text().find(base::pathToUtf8(d / "key")), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(key), std::string::npos) << "the key is never in an error";
  EXPECT_TRUE(fs::is_directory(d / "key"));
}

TEST(AgentDir, GivenFolderCreatedWithParents) {
  TempDir d;
  // Neither "a" nor "a/b" exists yet, so one call has to make both levels.
  fs::path want = d / "a";
  want /= "b";
  fs::path got;
  ASSERT_FALSE(agentDir(base::pathToUtf8(want), &got));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::is_directory(want));
  ASSERT_FALSE(agentDir(base::pathToUtf8(want), &got)) << "an existing folder is fine";
}

TEST(AgentDir, FileInTheWay) {
  TempDir d;
  put(d / "f", "x");
  fs::path got;
  auto err = agentDir(base::pathToUtf8(d / "f"), &got);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("mkdir"), std::string::npos) << err.text();
  // The same file is now a parent of the wanted folder rather than the folder itself.
  fs::path below = d / "f";
  below /= "g";
  EXPECT_TRUE(agentDir(base::pathToUtf8(below), &got));
}

TEST(AgentDir, RelativeStaysRelative) {
  TempDir d;
  fs::path was = fs::current_path();
  fs::current_path(d.path());
  fs::path got;
  auto err = agentDir("x", &got);
  // The current folder belongs to the whole process. It is put back before the first ASSERT, which
  // would leave the test early and strand later tests in a folder about to be removed.
  fs::current_path(was);
  ASSERT_FALSE(err);
  EXPECT_EQ(got, fs::path("x"));
  EXPECT_TRUE(fs::is_directory(d / "x"));
}

TEST(JoinClean, Tidies) {
  // The work is done on the text of the path: "a/../b" becomes "b" though no such folders exist,
  // and an empty folder gives plain "key" with no leading separator. make_preferred turns the
  // expected slashes into the platform's own.
  const std::pair<std::string, std::string> cases[] = {
      {"a", "a/key"}, {"a/", "a/key"}, {"./a//b/", "a/b/key"}, {"", "key"}, {"a/../b", "b/key"},
  };
  for (const auto& [dir, want] : cases)
    EXPECT_EQ(joinClean(dir, "key"), fs::path(want).make_preferred()) << dir;
}

}  // namespace
}  // namespace agent

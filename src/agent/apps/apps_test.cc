/*
 * Pins down how app names and targets become a catalogue: decoding the start-menu query's JSON,
 * filtering and ordering names, walking shortcut folders, and capping the list and the length of
 * names. The decoding and naming tests work on values in memory, while the walk tests build a real
 * folder tree under the temporary directory and remove it afterwards. Most expectations compare
 * whole tables, so an extra entry fails a test just as a missing one does.
 */
#include "agent/apps/apps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/env.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Input that decodes, including input that leaves nothing: "[]" and "null" give an empty table,
// not a failure. A lone object counts as a list of one, because ConvertTo-Json writes a single app
// without brackets. Of two entries named "Dup" the first target stays, while "dup" is a separate
// key. Field names match in any case, and a later null does not wipe out a name already read.
TEST(DecodeStartApps, Forms) {
  // Each target is this prefix followed by the AppID, so "only.exe" becomes
  // "shell:AppsFolder\only.exe".
  const std::string F = "shell:AppsFolder\\";
  struct Case {
    std::string json;
    AppTable want;
  } cases[] = {
      {R"([{"Name":"Calculator","AppID":"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}])",
       {{"Calculator", F + "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"}}},
      {R"({"Name":"Only","AppID":"only.exe"})", {{"Only", F + "only.exe"}}},
      {"\xEF\xBB\xBF[{\"Name\":\"Marked\",\"AppID\":\"m\"}]\r\n", {{"Marked", F + "m"}}},
      {"[]", {}},
      {"null", {}},
      {R"([null,{"Name":"After","AppID":"a"}])", {{"After", F + "a"}}},
      {R"([{"Name":"","AppID":"x"},{"Name":"NoId","AppID":""},{"Name":"NoId2"}])", {}},
      {R"([{"Name":"Dup","AppID":"first"},{"Name":"Dup","AppID":"second"},{"Name":"dup","AppID":"low"}])",
       {{"Dup", F + "first"}, {"dup", F + "low"}}},
      {R"([{"Name":"Uninstall Tool","AppID":"1"},{"Name":"README","AppID":"2"},
          {"Name":"Help and Support","AppID":"3"},{"Name":"SelfHELPer","AppID":"4"},
          {"Name":"Paint","AppID":"5"}])",
       {{"Paint", F + "5"}}},
      {R"([{"Name":"Extra","AppID":"e","Other":[1,{"x":null}],"More":true}])",
       {{"Extra", F + "e"}}},
      {R"([{"name":"Folded","appid":"f"}])", {{"Folded", F + "f"}}},
      {R"([{"Name":"Null","AppID":"n","Name":null}])", {{"Null", F + "n"}}},
  };
  for (const Case& c : cases) {
    std::optional<AppTable> got = decodeStartApps(c.json);
    // Stops the test here on a failed decode, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Here the result must be no table at all, which callers can tell from an empty one. One field of
// the wrong type spoils the whole input, as do a number in the list, text after the closing
// bracket and a missing bracket.
TEST(DecodeStartApps, Garbage) {
  for (const char* bad :
       {"", "   ", "not json", "[1,2]", R"("text")", "42", "true", R"([{"Name":1,"AppID":"x"}])",
        R"({"Name":"A","AppID":["x"]})", R"([{"Name":"A","AppID":"x"}] trailing)",
        R"([{"Name":"A","AppID":"x"})", "Get-StartApps : The term is not recognized"}) {
    EXPECT_FALSE(decodeStartApps(bad).has_value()) << bad;
  }
}

// The words match anywhere in a name and in any case, so "WhelpS" is skipped for the "help" inside
// it. A space breaks the match: "Read me" stays.
TEST(SkipApp, Words) {
  for (const char* name : {"Uninstall Tool", "UNINSTALL", "README", "Readme.txt", "Help",
                           "Help and Support", "WhelpS", "xhElPx"}) {
    EXPECT_TRUE(skipApp(name)) << name;
  }
  // The empty name passes too, so a caller that wants no nameless entries has to check for them
  // itself, as desktopCatalogue does.
  for (const char* name : {"Paint", "Hel p", "Read me", "Install", ""}) {
    EXPECT_FALSE(skipApp(name)) << name;
  }
}

TEST(SortFold, LowerCasedBytes) {
  // The accented name is split into two literals because the "c" of "clair" would otherwise be
  // read as another hex digit of the escape.
  std::vector<std::string> names = {"Zeta",
                                    "beta2",
                                    "alpha",
                                    "Beta",
                                    "ab",
                                    "a",
                                    "\xC3\x89"
                                    "clair",
                                    "zebra",
                                    "_under",
                                    "10"};
  sortFold(names);
  // Folding to lower case is what puts "_" (0x5F) before the letters, which start at 0x61; folded
  // to upper case they would start at 0x41 and come first. Bytes compare as unsigned, so 0xC3
  // lands after "z".
  std::vector<std::string> want = {"10",
                                   "_under",
                                   "a",
                                   "ab",
                                   "alpha",
                                   "Beta",
                                   "beta2",
                                   "zebra",
                                   "Zeta",
                                   "\xC3\x89"
                                   "clair"};
  EXPECT_EQ(names, want);

  // Names equal once lower-cased sit next to each other, in either order.
  std::vector<std::string> pair = {"b", "Tool", "a", "tool"};
  sortFold(pair);
  EXPECT_EQ(pair[0], "a");
  EXPECT_EQ(pair[1], "b");
  EXPECT_TRUE((pair[2] == "Tool" && pair[3] == "tool") || (pair[2] == "tool" && pair[3] == "Tool"));
}

// Gives each test two roots under a folder of its own. SetUp only works out the paths; folders
// appear when touch first needs them, so a test can also run with nothing on disk.
class ShortcutWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count keeps runs from sharing a folder and seeing each other's files.
    top_ = fs::temp_directory_path() /
           ("deck-walk-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    first_ = top_ / "ProgramData" / "Programs";
    second_ = top_ / "AppData" / "Programs";
  }
  void TearDown() override {
    std::error_code ec;
    // The error code form does not throw when removal fails, and a tree that was never made is no
    // error.
    fs::remove_all(top_, ec);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::path top_, first_, second_;
};

// Covers which files count as shortcuts and which of several with one name wins. The ending must
// be the last one, in any case: "Tool.LNK" is in, "Tool.lnk.txt" is out. ".lnk" alone gives an
// entry with an empty name, although std::filesystem sees no extension in it.
TEST_F(ShortcutWalk, BothRoots) {
  touch(first_ / "Tool.LNK");
  touch(first_ / "Tool.lnk.txt");
  touch(first_ / "notes.txt");
  touch(first_ / "NoDot");
  touch(first_ / ".lnk");
  touch(first_ / "Uninstall Tool.lnk");
  touch(first_ / "Both.lnk");
  touch(first_ / "Apps" / "Same.lnk");  // "Apps" comes before "Same.lnk"
  touch(first_ / "Same.lnk");
  touch(first_ / "C" / "Case.lnk");  // upper case before lower case
  touch(first_ / "b" / "Case.lnk");
  touch(first_ / "Deep" / "er" / "est" / "Deepest.lnk");
  fs::create_directories(first_ / "Folder.lnk");  // a folder is walked, not listed
  touch(first_ / "Folder.lnk" / "Inside.lnk");
  // The same name as in the first root; the earlier root's file must keep it.
  touch(second_ / "Both.lnk");
  touch(second_ / "Mine.Lnk");

  // The missing root in the middle must not stop the walk from reaching the one after it.
  AppTable got = shortcutApps({first_, top_ / "missing", second_});
  AppTable want = {
      {"Tool", base::pathToUtf8(first_ / "Tool.LNK")},
      {"", base::pathToUtf8(first_ / ".lnk")},
      {"Both", base::pathToUtf8(first_ / "Both.lnk")},
      {"Same", base::pathToUtf8(first_ / "Apps" / "Same.lnk")},
      {"Case", base::pathToUtf8(first_ / "C" / "Case.lnk")},
      {"Deepest", base::pathToUtf8(first_ / "Deep" / "er" / "est" / "Deepest.lnk")},
      {"Inside", base::pathToUtf8(first_ / "Folder.lnk" / "Inside.lnk")},
      {"Mine", base::pathToUtf8(second_ / "Mine.Lnk")},
  };
  EXPECT_EQ(got, want);
}

TEST_F(ShortcutWalk, LinkedFoldersNotFollowed) {
  // Lies outside the root being walked, so it could be listed only by going through the link.
  touch(top_ / "elsewhere" / "Linked.lnk");
  touch(first_ / "Real.lnk");
  std::error_code ec;
  fs::create_directory_symlink(top_ / "elsewhere", first_ / "Link", ec);
  // Creating the link can need a privilege the test run lacks, as on Windows, so that skips the
  // test instead of failing it.
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  AppTable got = shortcutApps({first_});
  EXPECT_EQ(got, (AppTable{{"Real", base::pathToUtf8(first_ / "Real.lnk")}}));
}

TEST_F(ShortcutWalk, NothingThere) {
  EXPECT_TRUE(shortcutApps({top_ / "a", top_ / "b"}).empty());
  EXPECT_TRUE(shortcutApps({}).empty());
}

TEST(AppNames, SortedAndCapped) {
  AppTable t;
  // Puts in 2001 distinct names, of which exactly kMaxAppList may come out.
  for (int i = 0; i < 2001; i++) t["n" + std::to_string(i)] = "x";
  std::vector<std::string> names = appNames(t);
  EXPECT_EQ(names.size(), kMaxAppList);
  // "b" and "B" are equal once folded and may come in either order, so only the front is checked.
  EXPECT_EQ(appNames({{"b", ""}, {"B", ""}, {"a", ""}}).front(), "a");
}

// The limit is 200 bytes, not characters, and a cut never splits a UTF-8 character. The last case
// is one "a" and 100 two-byte characters, 201 bytes; cutting at 200 would halve the last
// character, so 99 remain and the name is 199 bytes long.
TEST(AppNames, CutToFit) {
  struct Case {
    std::string name, kept;
  };
  const std::string e = "\xc3\xa9";
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a')},
      {"a" +
           [&] {
             std::string s;
             for (int i = 0; i < 100; i++) s += e;
             return s;
           }(),
       "a" +
           [&] {
             std::string s;
             for (int i = 0; i < 99; i++) s += e;
             return s;
           }()},
  };
  for (const Case& c : cases) {
    AppCuts cuts;
    AppTable t = capNames({{c.name, "x"}}, &cuts);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->first, c.kept);
    // Only a name that really got shorter counts as cut; one of exactly 200 bytes does not.
    EXPECT_EQ(cuts.cut, c.kept.size() < c.name.size() ? 1u : 0u);
  }
  // Names that are one once cut: the first stays.
  AppCuts cuts;
  AppTable t =
      capNames({{std::string(201, 'a') + "1", "one"}, {std::string(201, 'a') + "2", "two"}}, &cuts);
  EXPECT_EQ(t, (AppTable{{std::string(200, 'a'), "one"}}));
  // Both names were shortened, so both count, though only one entry is left.
  EXPECT_EQ(cuts.cut, 2u);
}

}  // namespace
}  // namespace agent

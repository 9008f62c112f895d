/*
 * Tests the scripts file in two layers. The ScriptsFile tests write bytes to a temporary
 * scripts.txt and compare what readScripts and ensureScriptsFile make of them: the line rules, the
 * limits and the template. The LoadScripts tests put an Agent on the same folder and watch its
 * stored list and its log while the file changes. Whether an unforced load reads again depends on
 * the file's modification time, so those tests set that time themselves after writing.
 */
#include "agent/scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/testing_agent.h"
#include "agent/testing_system.h"
#include "base/env.h"
#include "base/log.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Scripts = std::vector<Script>;

class ScriptsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("deck-scripts-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The folder has to exist before it is opened below.
    fs::create_directories(dir_);
    path_ = base::pathToUtf8(dir_ / "scripts.txt");
    ASSERT_FALSE(base::Folder::open(dir_, &folder_));
  }
  void TearDown() override {
    // The sink set by LoadScripts captures the fixture, so it is taken off before the fixture's
    // members are destroyed.
    base::setLogSink(nullptr);
    std::error_code ec;
    // With an error code a folder that cannot be removed does not throw and fail the test.
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& content) {
    std::ofstream f(base::pathFromUtf8(path_), std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Without err, a read error fails the test; a caller that expects one passes err and still gets
  // the entries taken before it.
  Scripts read(base::Error* err = nullptr) {
    Scripts out;
    base::Error e = readScripts(folder_, kScriptsFile, &out);
    if (err)
      *err = e;
    else
      EXPECT_TRUE(e.ok()) << e.text();
    return out;
  }
  std::string slurp() {
    std::ifstream f(base::pathFromUtf8(path_), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_;
  std::string path_;
  base::Folder folder_;
};

TEST_F(ScriptsFile, LineRules) {
  // The name limit counts bytes, not characters: 100 fit and 101 do not, and 34 euro signs of 3
  // bytes each make 102, so that name is refused too.
  const std::string n100(100, 'n'), n101(101, 'n');
  std::string euro34;  // 34 characters, 102 bytes
  for (int i = 0; i < 34; i++) euro34 += "\xE2\x82\xAC";
  struct Case {
    std::string file;
    Scripts want;
  } cases[] = {
      {"a=b", {{"a", "b"}}},
      {"  Backup  =  robocopy a b  \n", {{"Backup", "robocopy a b"}}},
      {"x = y = z ", {{"x", "y = z"}}},
      {"no equals sign", {}},
      {"=cmd", {}},
      {"  =  cmd", {}},
      {"name=", {}},
      {"name =   ", {}},
      {"# a=b", {}},
      {"   #a=b", {}},
      {"a#b = c # d", {{"a#b", "c # d"}}},
      {n100 + "=x", {{n100, "x"}}},
      {n101 + "=x", {}},
      {euro34 + "=x", {}},
      {"\xEF\xBB\xBF"
       "a=b",
       {{"a", "b"}}},
      {" \xEF\xBB\xBF"
       "a=b",
       {{"\xEF\xBB\xBF"
         "a",
         "b"}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a=b",
       {{"\xEF\xBB\xBF"
         "a",
         "b"}}},
      {"\xC2\xA0\xE2\x80\x83"
       "a\t=\xE3\x80\x80"
       "b\xC2\x85\v\f",
       {{"a", "b"}}},
      {"a=b\r\n", {{"a", "b"}}},
      {"a=1\na=2\nA=3", {{"a", "1"}, {"A", "3"}}},
      {"a=1\n\n   \nb=2", {{"a", "1"}, {"b", "2"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    write(c.file);
    EXPECT_EQ(read(), c.want) << base::Error(c.file).text();
  }
}

TEST_F(ScriptsFile, MarkOnLaterLinesAndCrlf) {
  // takeLine drops one mark at the start of any line, not just the first, and does so before
  // trimming; that is why a mark followed by two spaces still gives the name "c".
  write(
      "a=1\n\xEF\xBB\xBF"
      "b=2\n\n\xEF\xBB\xBF  c = 3\n");
  Scripts want = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(read(), want);
  write(
      "a=1\r\n\xEF\xBB\xBF"
      "b=2\r\n\r\n\xEF\xBB\xBF  c = 3\r\n");
  EXPECT_EQ(read(), want);
}

TEST_F(ScriptsFile, LineLimit) {
  // 65,535 bytes before the "\n", a "\r" included, is the longest line read.
  std::string fits = "long=" + std::string(65535 - 6, 'x') + "\r";
  // "long=" is 5 bytes, the x's are 65529 and the "\r" is 1.
  ASSERT_EQ(fits.size(), 65535u);
  write("a=1\n" + fits + "\nb=2\n");
  EXPECT_EQ(read().size(), 3u);
  // 2 + 65533 bytes is again exactly the limit, this time ended by the end of the file.
  write("a=1\nx=" + std::string(65535 - 2, 'y'));  // last line, no line end
  EXPECT_EQ(read().size(), 2u);

  // 65534 + 2 bytes is one too many. With a "\n" after it the reader refuses the line by the
  // distance to that line end, without one by the amount buffered; either way the entry before it
  // is kept.
  for (std::string tail : {"\nb=2\n", ""}) {
    write("a=1\n" + std::string(65536 - 2, 'y') + "=z" + tail);
    base::Error err;
    Scripts got = read(&err);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(got, (Scripts{{"a", "1"}}));
  }
}

TEST_F(ScriptsFile, StopsAtFiveHundred) {
  std::string file = "dup=first\n";
  for (int i = 0; i < 510; i++) {
    file += "s" + std::to_string(i) + "=cmd " + std::to_string(i) + "\n";
    // A repeated name is skipped and takes up no place in the 500.
    if (i == 10) file += "dup=second\n";
  }
  file += std::string(70000, 'z') + "\n";  // never reached
  write(file);
  Scripts got = read();
  // "dup" is entry 0, so s0 to s498 fill places 1 to 499. Reading stops with success at the 500th
  // entry, which is why the overlong last line causes no error.
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got[0], (Script{"dup", "first"}));
  EXPECT_EQ(got[499], (Script{"s498", "cmd 498"}));
}

TEST_F(ScriptsFile, MissingFile) {
  base::Error err;
  Scripts got = read(&err);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(got.empty());
}

TEST_F(ScriptsFile, Template) {
  std::string t = kScriptsTemplate;
  std::vector<std::string> lines;
  for (size_t at = 0; at < t.size();) {
    size_t nl = t.find('\n', at);
    // The last line needs its line end as well, or an entry the user appends would join the
    // comment.
    ASSERT_NE(nl, std::string::npos);
    // Each system's own line end: CR LF on Windows.
    size_t end = nl > at && t[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back(t.substr(at, end - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "# KESTU8 Deck scripts: one per line, a name, an equals sign, and the command to run.");
  // Lengths in bytes without the line end; a change to the template's wording has to be made here
  // too.
  EXPECT_EQ(lines[1].size(), 83u);
  EXPECT_EQ(lines[2].size(), 97u);
  EXPECT_EQ(lines[3], "#");
  // The examples are the system's own (the platform's tests have them), commented out.
  EXPECT_EQ(lines[4].rfind("# Backup = ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind("# Lights = ", 0), 0u) << lines[5];
  for (const std::string& l : lines) EXPECT_EQ(l.find('\r'), std::string::npos);

  ASSERT_TRUE(ensureScriptsFile(folder_).ok());
  EXPECT_EQ(slurp(), t);
  // The two examples contain an equals sign, but the leading "#" keeps them from becoming entries.
  EXPECT_TRUE(read().empty());
}

TEST_F(ScriptsFile, NeverRewritten) {
  // Existing is what counts, not content: ensureScriptsFile returns once it can get a modification
  // time, so a file the user emptied does not get the template back.
  write("");
  ASSERT_TRUE(ensureScriptsFile(folder_).ok());
  EXPECT_EQ(slurp(), "");
  write("a=b\n");
  ASSERT_TRUE(ensureScriptsFile(folder_).ok());
  EXPECT_EQ(slurp(), "a=b\n");

  // A folder has a modification time too, so it counts as something already there.
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(ensureScriptsFile(folder_, "folder").ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));

  // A folder that is missing is a failure, not a silent success.
  EXPECT_FALSE(ensureScriptsFile(folder_, "none/scripts.txt").ok());
}

// Adds an agent that reads the fixture's folder, and collects log lines so that tests can count
// them.
class LoadScripts : public ScriptsFile {
 protected:
  void SetUp() override {
    // Has to come first, since it opens the folder_ handed to the agent.
    ScriptsFile::SetUp();
    agent_ = std::make_unique<Agent>("test", folder_, sys_);
    base::setLogSink([this](std::string_view line) {
      // Loads on several threads may log at once, so the sink and log() share this lock.
      std::lock_guard<std::mutex> lock(logMu_);
      log_.emplace_back(line);
    });
  }
  std::vector<std::string> names() {
    ScriptList list = AgentTesting::stored(*agent_).scripts;
    std::vector<std::string> out;
    for (const Script& s : *list) out.push_back(s.name);
    return out;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }
  // Gives the file a modification time of its own, so the test never depends on how
  // fine the file system's clock is.
  void stamp(int seconds) {
    fs::last_write_time(base::pathFromUtf8(path_), base_ + std::chrono::seconds(seconds));
  }

  FakeSystem sys_;
  // Members are destroyed in reverse order: the agent goes before sys_, but after the log members
  // below, which is why the sink must be off by then.
  std::unique_ptr<Agent> agent_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  // An hour back, so the stamps used here, at most 49 seconds later, do not meet the time a fresh
  // write leaves.
  fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
};

TEST_F(LoadScripts, FollowsTheFile) {
  write("one=1\n");
  stamp(0);
  agent_->loadScripts(false);
  EXPECT_EQ(names(), std::vector<std::string>{"one"});

  // Same time: an unforced load does not read; a forced one does.
  write("two=2\n");
  // Puts back the time already loaded, which hides the new text from an unforced load.
  stamp(0);
  agent_->loadScripts(false);
  EXPECT_EQ(names(), std::vector<std::string>{"one"});
  agent_->loadScripts(true);
  EXPECT_EQ(names(), std::vector<std::string>{"two"});

  // An edit with a new time shows at the next unforced load.
  write("three=3\nfour=4\n");
  stamp(5);
  agent_->loadScripts(false);
  EXPECT_EQ(names(), (std::vector<std::string>{"three", "four"}));

  // A deleted file empties the list, quietly; when it comes back it is read again.
  fs::remove(base::pathFromUtf8(path_));
  agent_->loadScripts(false);
  EXPECT_TRUE(names().empty());
  // The remembered time is reset along with the list.
  EXPECT_EQ(AgentTesting::stored(*agent_).scriptsAt, fs::file_time_type{});
  write("back=1\n");
  // The same time as the last load before the deletion. Had the agent kept that time, it would
  // take the file for unchanged and the list would stay empty.
  stamp(5);
  agent_->loadScripts(false);
  EXPECT_EQ(names(), std::vector<std::string>{"back"});
  EXPECT_TRUE(log().empty());
}

TEST_F(LoadScripts, BadFileLoggedOncePerChange) {
  // The second line is over the 65535 byte limit, so "a" is kept and "b" is never reached.
  write("a=1\n" + std::string(70000, 'x') + "\nb=2\n");
  stamp(0);
  agent_->loadScripts(false);
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  ASSERT_EQ(log().size(), 1u);
  EXPECT_EQ(log()[0].rfind("reading " + path_ + ": ", 0), 0u) << log()[0];

  // The time has not changed, so the file is not read and the error is not logged again; the
  // forced load below reads it and logs once more.
  agent_->loadScripts(false);
  EXPECT_EQ(log().size(), 1u);
  agent_->loadScripts(true);
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

// Loads from many tasks at once while the file changes (a load may catch a write half
// done): names only ever come from the file, and a forced load after the writes sees
// the last text.
TEST_F(LoadScripts, ConcurrentLoads) {
  write("a=1\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  for (int i = 0; i < 4; i++) {
    loaders.emplace_back([&, i] {
      while (!stop) {
        // Loaders 0 and 2 force a read, 1 and 3 go by the time, so both ways run against each
        // other.
        agent_->loadScripts(i % 2 == 0);
        std::vector<std::string> n = names();
        // An empty list passes: write truncates the file first, so a load may find nothing in it.
        // Names of one letter cannot be cut into a different name by a half-done write.
        for (const std::string& name : n)
          EXPECT_TRUE(name == "a" || name == "b" || name == "c") << name;
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    // The last round has i = 49, which is odd, so the file ends as "a=1".
    write(i % 2 ? "a=1\n" : "b=1\nc=2\n");
    stamp(i);
  }
  stop = true;
  // Once the loaders are joined, no older read can be stored after the forced load below.
  for (std::thread& t : loaders) t.join();
  agent_->loadScripts(true);
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace agent

#include "agent/agent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/apps/apps.h"
#include "agent/os.h"
#include "agent/testing_agent.h"
#include "agent/testing_system.h"
#include "base/env.h"
#include "base/log.h"
#include "base/testing_temp_dir.h"
#include "base/testing_wait.h"
#include "base/text.h"

namespace agent {
namespace {

using base::waitUntil;

using base::TempDir;

using namespace std::chrono_literals;

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() : agent("Den", folder, sys) {}
  ~Dispatch() override {
    // Background tasks hold the record; let them finish before it goes.
    sys.holdTyping(false);
    sys.holdListing(false);
    EXPECT_TRUE(base::waitUntil(
        [&] { return AgentTesting::queuedTexts(agent) == 0 && !AgentTesting::refreshing(agent); }));
    base::setLogSink(nullptr);
  }
  void writeScripts(const std::string& text) {
    std::ofstream(dir / "scripts.txt", std::ios::binary) << text;
    // A new modification time even on a file system with coarse times.
    static int bump = 0;
    std::filesystem::last_write_time(
        dir / "scripts.txt",
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++bump));
  }
  std::vector<std::string> captureLog() {
    base::setLogSink([this](std::string_view s) {
      std::lock_guard<std::mutex> l(logMu);
      logged.emplace_back(s);
    });
    return {};
  }

  TempDir dir;
  base::Folder folder = dir.held();
  FakeSystem sys;
  Agent agent;
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST(KeyboardQueue, WaitersServedInArrivalOrder) {
  KeyboardQueue t;
  ASSERT_TRUE(t.take(0ms));
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(t.take(i % 2 ? 10s : 0ms));
      {
        std::lock_guard<std::mutex> l(m);
        order.push_back(i);
      }
      t.give();
    });
    ASSERT_TRUE(base::waitUntil([&] { return KeyboardQueueTesting::waiting(t) == size_t(i + 1); }));
  }
  t.give();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(KeyboardQueueTesting::held(t));
}

TEST(KeyboardQueue, TimedOutWaiterLeavesTheQueue) {
  KeyboardQueue t;
  ASSERT_TRUE(t.take(0ms));
  std::atomic<bool> first{false};
  std::thread a([&] {
    first = t.take(0ms);
    t.give();
  });
  ASSERT_TRUE(base::waitUntil([&] { return KeyboardQueueTesting::waiting(t) == 1; }));
  EXPECT_FALSE(t.take(20ms)) << "held all along";
  EXPECT_EQ(KeyboardQueueTesting::waiting(t), 1u);
  t.give();
  a.join();
  EXPECT_TRUE(first);
  // Nobody is left in front: a new party gets the keyboard at once.
  EXPECT_TRUE(t.take(1ms));
  t.give();
  EXPECT_EQ(KeyboardQueueTesting::waiting(t), 0u);
}

TEST_F(Dispatch, LengthIsCheckedFirst) {
  const std::string limit(4096, 'a'), over(4097, 'a');
  for (const char* op : {"hello", "refresh", "keys", "type", "open", "run", "nope", ""}) {
    SCOPED_TRACE(op);
    deckwire::Reply o = agent.answer(op, over);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "too long");
    EXPECT_FALSE(o.hello);
  }
  EXPECT_TRUE(agent.answer("hello", limit).ok);
  EXPECT_EQ(agent.answer("nope", limit).error, "not something this agent does");
  EXPECT_EQ(agent.answer("open", limit).error, "no app called \"" + limit + "\" here");
  EXPECT_TRUE(agent.answer("type", limit).ok);
  EXPECT_TRUE(base::waitUntil([&] { return AgentTesting::queuedTexts(agent) == 0; }));
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"type " + limit}));
}

TEST_F(Dispatch, OperationsMatchExactly) {
  for (const char* op : {"Hello", "HELLO", "hello ", " hello", "type\n", "", "do"}) {
    SCOPED_TRACE(op);
    deckwire::Reply o = agent.answer(op, "x");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "not something this agent does");
  }
  EXPECT_EQ(agent.answer(std::string("hello\0", 6), "").error, "not something this agent does");
  EXPECT_TRUE(sys.calls().empty());
}

TEST_F(Dispatch, HelloFields) {
  deckwire::Reply o = agent.answer("hello", "ignored");
  ASSERT_TRUE(o.ok);
  ASSERT_TRUE(o.hello);
  EXPECT_EQ(o.hello->name, "Den");
  EXPECT_EQ(o.hello->os, kOS);
  EXPECT_EQ(o.hello->version, "v" DECK_VERSION);
  EXPECT_TRUE(o.hello->keys);
  EXPECT_FALSE(o.hello->apps) << "no list while the catalogue is empty";
  EXPECT_TRUE(o.hello->scripts.empty());

  sys.keys = false;
  sys.apps = {{"Notepad", "notepad.exe"}, {"Calculator", "calc"}};
  writeScripts("Backup = backup.cmd\nLights = lights --evening\n");
  agent.refresh();
  o = agent.answer("hello", "");
  ASSERT_TRUE(o.hello);
  EXPECT_FALSE(o.hello->keys);
  ASSERT_TRUE(o.hello->apps);
  EXPECT_EQ(o.hello->apps, AgentTesting::stored(agent).appList)
      << "the stored list itself, not a copy";
  EXPECT_EQ(*o.hello->apps, (std::vector<std::string>{"Calculator", "Notepad"}));
  EXPECT_EQ(o.hello->scripts, (std::vector<std::string>{"Backup", "Lights"}));
}

TEST_F(Dispatch, ScriptEditsShowWithoutRefresh) {
  writeScripts("One = one\n");
  EXPECT_EQ(agent.answer("hello", "").hello->scripts, (std::vector<std::string>{"One"}));
  writeScripts("One = one\nTwo = two\n");
  EXPECT_EQ(agent.answer("hello", "").hello->scripts, (std::vector<std::string>{"One", "Two"}));
  EXPECT_TRUE(agent.answer("run", "Two").ok);
  std::filesystem::remove(dir / "scripts.txt");
  EXPECT_TRUE(agent.answer("hello", "").hello->scripts.empty());
  EXPECT_EQ(agent.answer("run", "One").error, "no script called \"One\" in scripts.txt");
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"run two"}));
}

TEST_F(Dispatch, Run) {
  writeScripts("Backup = robocopy a b\n");
  EXPECT_TRUE(agent.answer("run", "Backup").ok);
  EXPECT_EQ(agent.answer("run", "backup").error, "no script called \"backup\" in scripts.txt");
  EXPECT_EQ(agent.answer("run", "a\"b\\c\n").error,
            "no script called \"a\\\"b\\\\c\\n\" in scripts.txt");
  sys.runError = base::Error("exec: not found");
  EXPECT_EQ(agent.answer("run", "Backup").error, "exec: not found");
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"run robocopy a b", "run robocopy a b"}));
}

TEST_F(Dispatch, Open) {
  sys.apps = {{"Notepad", "C:\\Windows\\notepad.exe"}};
  EXPECT_EQ(agent.answer("open", "Notepad").error, "no app called \"Notepad\" here")
      << "the catalogue is still empty";
  agent.refresh();
  EXPECT_TRUE(agent.answer("open", "Notepad").ok);
  EXPECT_EQ(agent.answer("open", "notepad").error, "no app called \"notepad\" here");
  EXPECT_TRUE(agent.answer("open", "https://example.com/a?b").ok);
  EXPECT_EQ(agent.answer("open", "https://user@example.com").error,
            "\"https://user@example.com\" is not a web address: a name and \"@\" before the host "
            "hide the real host");
  sys.openError = base::Error("the shell can't open it");
  EXPECT_EQ(agent.answer("open", "Notepad").error, "the shell can't open it");
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"open C:\\Windows\\notepad.exe",
                                                   "open https://example.com/a?b",
                                                   "open C:\\Windows\\notepad.exe"}));
}

TEST_F(Dispatch, OpenStartMenuApp) {
  // The catalogue as the start-menu query builds it: the shell gets "shell:AppsFolder\" and
  // the AppID unchanged. An AppID or a target sent as the name opens nothing.
  std::optional<AppTable> apps = decodeStartApps(
      "\xEF\xBB\xBF[{\"Name\":\"Rechner \xC3\xA9\",\"AppID\":"
      "\"Microsoft.WindowsCalculator_8wekyb3d8bbwe!App\"},"
      "{\"Name\":\"Editor\",\"AppID\":\"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\\\notepad.exe\"}]"
      "\r\n");
  ASSERT_TRUE(apps.has_value());
  sys.apps = *apps;
  agent.refresh();
  EXPECT_TRUE(agent.answer("open", "Rechner \xC3\xA9").ok);
  EXPECT_TRUE(agent.answer("open", "Editor").ok);
  std::string id = "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";
  EXPECT_EQ(agent.answer("open", id).error, "no app called " + base::quote(id) + " here");
  // A target has a scheme, so it is answered as the address it is not.
  std::string target = "shell:AppsFolder\\" + id;
  EXPECT_EQ(
      agent.answer("open", target).error,
      base::quote(target) + " is not a web address: only http and https addresses are opened");
  EXPECT_EQ(sys.calls(),
            (std::vector<std::string>{
                "open shell:AppsFolder\\Microsoft.WindowsCalculator_8wekyb3d8bbwe!App",
                "open shell:AppsFolder\\{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\notepad.exe"}));
}

TEST_F(Dispatch, Keys) {
  EXPECT_TRUE(agent.answer("keys", "ctrl+shift+esc").ok);
  deckwire::Reply bad = agent.answer("keys", "ctrl+nosuchkey");
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_FALSE(KeyboardQueueTesting::held(AgentTesting::keyboard(agent)))
      << "a bad combination never takes the keyboard";
  sys.pressError = base::Error("the system took 0 of 2 key events");
  EXPECT_EQ(agent.answer("keys", "enter").error, "the system took 0 of 2 key events");
  EXPECT_FALSE(KeyboardQueueTesting::held(AgentTesting::keyboard(agent)));
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"press ctrl shift esc", "press enter"}));
}

// When keys would not arrive the Show hears why: nothing is pressed, no text is taken,
// and the keyboard and the typing count are as before.
TEST_F(Dispatch, KeysThatCannotArriveAreRefused) {
  sys.readyError = base::Error("no window is in front to take the keys");
  EXPECT_EQ(agent.answer("keys", "ctrl+c").error, "no window is in front to take the keys");
  EXPECT_FALSE(KeyboardQueueTesting::held(AgentTesting::keyboard(agent)));
  EXPECT_EQ(agent.answer("type", "abc").error, "no window is in front to take the keys");
  EXPECT_EQ(AgentTesting::queuedTexts(agent), 0);
  // The argument's own errors come first.
  EXPECT_EQ(agent.answer("type", "").error, "nothing to type");
  EXPECT_NE(agent.answer("keys", "ctrl+nosuchkey").error, sys.readyError.text());
  EXPECT_TRUE(sys.calls().empty());

  sys.readyError = base::Error();
  EXPECT_TRUE(agent.answer("keys", "ctrl+c").ok);
  EXPECT_TRUE(agent.answer("type", "abc").ok);
  ASSERT_TRUE(base::waitUntil([&] { return AgentTesting::queuedTexts(agent) == 0; }));
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"press ctrl c", "type abc"}));
}

// A keys request waits behind typing: it goes through when the typing ends within the
// wait, and is refused, leaving the line, once the wait is over.
TEST_F(Dispatch, KeysWaitBehindTyping) {
  EXPECT_EQ(AgentTesting::keysWait(agent), kKeysWait);
  sys.holdTyping(true);
  ASSERT_TRUE(agent.answer("type", "a long text").ok);
  ASSERT_TRUE(sys.waitFor([](int typing, int, int) { return typing == 1; }));
  auto keys = std::async(std::launch::async, [&] { return agent.answer("keys", "ctrl+c"); });
  ASSERT_TRUE(
      waitUntil([&] { return KeyboardQueueTesting::waiting(AgentTesting::keyboard(agent)) == 1; }));
  sys.releaseOneTyping();
  EXPECT_TRUE(keys.get().ok);

  const auto wait = 50ms;
  AgentTesting::setKeysWait(agent, wait);
  ASSERT_TRUE(agent.answer("type", "more").ok);
  ASSERT_TRUE(sys.waitFor([](int typing, int, int) { return typing == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.answer("keys", "ctrl+v").error, "still typing: try again in a moment");
  EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  EXPECT_EQ(KeyboardQueueTesting::waiting(AgentTesting::keyboard(agent)), 0u);
  sys.releaseOneTyping();
  ASSERT_TRUE(waitUntil([&] { return AgentTesting::queuedTexts(agent) == 0; }));
  EXPECT_TRUE(agent.answer("keys", "ctrl+v").ok);
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"type a long text", "press ctrl c", "type more",
                                                   "press ctrl v"}));
}

TEST_F(Dispatch, TypingIsBounded) {
  EXPECT_EQ(agent.answer("type", "").error, "nothing to type");
  EXPECT_EQ(AgentTesting::queuedTexts(agent), 0);
  sys.holdTyping(true);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(agent.answer("type", "t" + std::to_string(i)).ok) << i;
  EXPECT_EQ(agent.answer("type", "t4").error, "still typing the last few");
  EXPECT_EQ(AgentTesting::queuedTexts(agent), 4);
  sys.releaseOneTyping();
  ASSERT_TRUE(base::waitUntil([&] { return AgentTesting::queuedTexts(agent) == 3; }));
  EXPECT_TRUE(agent.answer("type", "t5").ok);
  EXPECT_EQ(agent.answer("type", "t6").error, "still typing the last few");
  sys.holdTyping(false);
  ASSERT_TRUE(base::waitUntil([&] { return AgentTesting::queuedTexts(agent) == 0; }));
  // Texts are typed whole and one at a time, in the order they were accepted.
  EXPECT_EQ(sys.calls(),
            (std::vector<std::string>{"type t0", "type t1", "type t2", "type t3", "type t5"}));
}

TEST_F(Dispatch, TypingFailureIsLogged) {
  captureLog();
  sys.typeError = base::Error("the system took 3 of 8 key events");
  EXPECT_TRUE(agent.answer("type", "abcd").ok) << "the reply goes before typing";
  ASSERT_TRUE(base::waitUntil([&] { return AgentTesting::queuedTexts(agent) == 0; }));
  std::lock_guard<std::mutex> l(logMu);
  EXPECT_EQ(logged, (std::vector<std::string>{"typing failed: the system took 3 of 8 key events"}));
}

TEST_F(Dispatch, OneBackgroundRefreshAtATime) {
  sys.apps = {{"Paint", "mspaint"}};
  sys.holdListing(true);
  deckwire::Reply first = agent.answer("refresh", "");
  deckwire::Reply second = agent.answer("refresh", "");
  ASSERT_TRUE(first.ok && second.ok);
  ASSERT_TRUE(first.hello && second.hello);
  EXPECT_FALSE(second.hello->apps) << "answered before the refresh stored anything";
  ASSERT_TRUE(sys.waitFor([](int, int, int listings) { return listings == 1; }));
  EXPECT_TRUE(AgentTesting::refreshing(agent));
  sys.holdListing(false);
  ASSERT_TRUE(base::waitUntil([&] { return !AgentTesting::refreshing(agent); }));
  EXPECT_EQ(sys.listings(), 1);
  deckwire::Reply later = agent.answer("hello", "");
  ASSERT_TRUE(later.hello->apps);
  EXPECT_EQ(*later.hello->apps, (std::vector<std::string>{"Paint"}));

  EXPECT_TRUE(agent.answer("refresh", "").ok);
  ASSERT_TRUE(
      base::waitUntil([&] { return sys.listings() == 2 && !AgentTesting::refreshing(agent); }));
}

// The first catalogue is built after the banner: hello answers meanwhile, while "open"
// of a name waits for it rather than refuse an app that is there.
TEST_F(Dispatch, OpenOfANameWaitsForTheFirstCatalogue) {
  sys.apps = {{"Paint", "mspaint"}};
  sys.holdListing(true);
  agent.refreshInBackground();
  ASSERT_TRUE(sys.waitFor([](int, int, int listings) { return listings == 1; }));
  deckwire::Reply early = agent.answer("hello", "");
  ASSERT_TRUE(early.ok && early.hello);
  EXPECT_FALSE(early.hello->apps);
  EXPECT_TRUE(agent.answer("open", "https://example.com/").ok) << "an address needs no catalogue";
  auto opened = std::async(std::launch::async, [&] { return agent.answer("open", "Paint"); });
  EXPECT_EQ(opened.wait_for(50ms), std::future_status::timeout);
  sys.holdListing(false);
  EXPECT_TRUE(opened.get().ok);
  EXPECT_EQ(*agent.answer("hello", "").hello->apps, (std::vector<std::string>{"Paint"}));
  EXPECT_EQ(agent.answer("open", "Nope").error, "no app called \"Nope\" here");
  EXPECT_EQ(sys.calls(), (std::vector<std::string>{"open https://example.com/", "open mspaint"}));
}

TEST_F(Dispatch, RefreshRereadsScriptsAtOnce) {
  writeScripts("A = a\n");
  deckwire::Reply o = agent.answer("refresh", "");
  EXPECT_EQ(o.hello->scripts, (std::vector<std::string>{"A"}));
}

TEST(Refresh, ListCappedTableWhole) {
  AppTable table;
  for (int i = 1; i <= 2500; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "App %04d", i);
    table[name] = "target " + std::to_string(i);
  }
  FakeSystem sys;
  sys.apps = table;
  TempDir empty;
  base::Folder folder = empty.held();
  Agent a("test", folder, sys);
  a.refresh();
  EXPECT_EQ(sys.listings(), 1);
  auto stored = AgentTesting::stored(a);
  ASSERT_EQ(stored.appList->size(), 2000u);
  EXPECT_EQ(stored.appList->front(), "App 0001");
  EXPECT_EQ(stored.appList->back(), "App 2000");
  EXPECT_EQ(stored.apps->size(), 2500u);
  EXPECT_EQ(stored.apps->at("App 2001"), "target 2001");
  EXPECT_EQ(stored.apps->at("App 2500"), "target 2500");
  EXPECT_TRUE(stored.scripts->empty());
}

TEST(Refresh, ReplacesWhole) {
  FakeSystem sys;
  sys.apps = {{"b", "1"}, {"A", "2"}};
  TempDir empty;
  base::Folder folder = empty.held();
  Agent a("test", folder, sys);
  a.refresh();
  AppList before = AgentTesting::stored(a).appList;
  EXPECT_EQ(*before, (std::vector<std::string>{"A", "b"}));
  sys.apps = {};
  a.refresh();
  auto after = AgentTesting::stored(a);
  EXPECT_TRUE(after.apps->empty());
  EXPECT_TRUE(after.appList->empty());
  EXPECT_EQ(*before, (std::vector<std::string>{"A", "b"}));  // a list handed out stays as it was
}

// Whatever the desktop and the scripts file hold, hello and refresh answer within one
// record with room to spare, a cut name opens its app, and the log says once what was cut.
TEST_F(Dispatch, RepliesFitOneRecord) {
  struct Case {
    const char* what;
    size_t apps, nameBytes;
    std::string scriptName;  // 500 scripts of this name and a number
    size_t cut;
    bool dropped;
  };
  const Case cases[] = {
      {"one 70000-character name", 1, 70000, "", 1, false},
      {"2000 names of 200 characters", 2000, 200, "", 0, true},
      {"2000 names of 300 characters", 2000, 300, "", 2000, true},
      {"500 escaped script names too", 2000, 200, std::string(10, '\x01'), 0, true},
      {"a short list as it is", 3, 10, "s", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logged.clear();
    captureLog();
    AppTable table;
    for (size_t i = 0; i < c.apps; i++) {
      std::string n = std::to_string(10000 + i) + "\xc3\xa9";
      while (n.size() + 1 < c.nameBytes) n += "\xc3\xa9";
      if (n.size() < c.nameBytes) n += "a";
      table[n] = "target " + std::to_string(i);
    }
    sys.apps = table;
    std::string scripts;
    for (int i = 0; !c.scriptName.empty() && i < 500; i++)
      scripts += c.scriptName + std::to_string(i) + " = x\n";
    writeScripts(scripts);
    agent.refresh();
    for (const char* op : {"hello", "refresh"}) {
      deckwire::Reply o = agent.answer(op, "");
      ASSERT_TRUE(o.ok && o.hello) << op;
      deckwire::Reply r{true, "", o.hello};
      EXPECT_LE(deckwire::encode(r).size(), deckwire::kMaxMessage - 4096) << op;
      ASSERT_TRUE(o.hello->apps);
      EXPECT_EQ(o.hello->apps->size() < c.apps, c.dropped);
      const std::string& first = o.hello->apps->front();
      EXPECT_LE(first.size(), kMaxAppName);
      EXPECT_EQ(base::validUtf8(first), first) << "cut at a character boundary";
      EXPECT_EQ(AgentTesting::stored(agent).apps->count(first), 1u)
          << "the name given is the name it opens by";
    }
    ASSERT_TRUE(waitUntil([&] { return !AgentTesting::refreshing(agent); }));
    std::lock_guard<std::mutex> l(logMu);
    if (c.cut == 0 && !c.dropped) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u) << "once, however often it is refreshed";
    EXPECT_EQ(logged[0].rfind("apps: " + std::to_string(c.cut) + " names cut to 200 bytes, ", 0),
              0u)
        << logged[0];
  }
}

}  // namespace
}  // namespace agent

#include "agent/keys/keys_ready.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace agent {
namespace {

constexpr uint32_t kMedium = 0x2000, kHigh = 0x3000, kSystem = 0x4000;
constexpr Answer yes = Answer::kYes, no = Answer::kNo, unknown = Answer::kUnknown;

// Answers from a script. The window in front is the next of `windows` at each ask (the
// last one repeats); a window missing from `owners` has gone, with its process.
struct FakeCalls : KeyTargetCalls {
  Answer takesInput = yes;
  std::string own = "Default", input = "Default";
  std::vector<uintptr_t> windows = {1};
  std::map<uintptr_t, WindowOwner> owners = {{1, {"notepad.exe", {kMedium, no, false}}}};
  Rights self = {kMedium, no, false};

  size_t asked = 0;
  int pauses = 0;
  std::chrono::milliseconds paused{0};

  Answer desktopTakesInput() override { return takesInput; }
  std::string ownDesktop() override { return own; }
  std::string inputDesktop() override { return input; }
  uintptr_t foregroundWindow() override {
    uintptr_t w = windows[std::min(asked, windows.size() - 1)];
    asked++;
    return w;
  }
  void pause(std::chrono::milliseconds d) override {
    pauses++;
    paused += d;
  }
  Rights ownRights() override { return self; }
  bool windowOwner(uintptr_t window, WindowOwner* out) override {
    auto it = owners.find(window);
    if (it == owners.end()) return false;
    *out = it->second;
    return true;
  }
};

const char* const kLocked =
    "keys can't reach the screen now: it is locked or shows a sign-in or permission prompt; "
    "unlock it or answer the prompt, then try again";
const char* const kNoWindow =
    "no window is in front to take the keys: click the window that should get them, then "
    "try again";

std::string otherDesktop(const char* own, const char* input) {
  return std::string("keys can't reach the screen: the agent runs on the desktop \"") + own +
         "\" and the screen shows \"" + input + "\"; start the agent on the desktop you use";
}

std::string higher(const std::string& program) {
  return "the window in front" + (program.empty() ? "" : " (" + program + ")") +
         " runs with higher rights than the agent, so Windows drops keys sent to it: bring "
         "another window to the front";
}

TEST(KeysReady, Desktop) {
  struct Case {
    const char* name;
    Answer takesInput;
    const char *own, *input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the input desktop", yes, "Default", "Default", ""},
      {"answered yes, names not asked", yes, "", "", ""},
      {"locked: the input desktop does not open", no, "Default", "", kLocked},
      {"the secure desktop opens", no, "Default", "Winlogon", kLocked},
      {"the secure screen saver", no, "Default", "Screen-saver", kLocked},
      {"answered no, names alike", no, "Default", "Default", kLocked},
      {"answered no, another desktop", no, "other", "Default", otherDesktop("other", "Default")},
      // Where UOI_IO is not answered the names decide.
      {"unanswered, same name", unknown, "Default", "Default", ""},
      {"unanswered, names differ in case only", unknown, "default", "Default", ""},
      {"unanswered, another desktop", unknown, "other", "Default",
       otherDesktop("other", "Default")},
      {"unanswered, input desktop does not open", unknown, "Default", "", kLocked},
      {"unanswered, own name unread", unknown, "", "Default", ""},
  };
  for (const Case& c : cases) {
    FakeCalls calls;
    calls.takesInput = c.takesInput;
    calls.own = c.own;
    calls.input = c.input;
    EXPECT_EQ(checkKeyTarget(calls).text(), c.want) << c.name;
    // A refusal here asks nothing of the windows.
    if (!c.want.empty()) {
      EXPECT_EQ(calls.asked, 0u) << c.name;
    }
  }
}

TEST(KeysReady, WindowInFront) {
  struct Case {
    const char* name;
    std::vector<uintptr_t> windows;
    std::string want;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"at once", {1}, "", 0},
      {"none for a moment, then one", {0, 0, 1}, "", 2},
      {"its process has just exited, then another", {7, 1}, "", 1},
      {"none at all", {0}, kNoWindow, 10},
      {"only a window whose process is gone", {7}, kNoWindow, 10},
      {"found at the last ask", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "", 10},
  };
  for (const Case& c : cases) {
    FakeCalls calls;
    calls.windows = c.windows;
    EXPECT_EQ(checkKeyTarget(calls).text(), c.want) << c.name;
    EXPECT_EQ(calls.pauses, c.pauses) << c.name;
    EXPECT_LE(calls.paused, kForegroundWait) << c.name;
  }
}

TEST(KeysReady, Rights) {
  struct Case {
    const char* name;
    Rights self;
    const char* program;
    Rights window;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Medium, Medium", {kMedium, no, false}, "notepad.exe", {kMedium, no, false}, false},
      {"Medium agent, High window", {kMedium, no, false}, "Taskmgr.exe", {kHigh, yes, false}, true},
      {"Medium agent, System window",
       {kMedium, no, false},
       "LogonUI.exe",
       {kSystem, unknown, false},
       true},
      {"High, High", {kHigh, unknown, false}, "cmd.exe", {kHigh, unknown, false}, false},
      {"High agent, Medium window",
       {kHigh, yes, false},
       "notepad.exe",
       {kMedium, no, false},
       false},
      // Same level, but the window has the full token and the agent its limited one.
      {"elevated window, agent not", {kHigh, no, false}, "cmd.exe", {kHigh, yes, false}, true},
      {"both elevated", {kHigh, yes, false}, "cmd.exe", {kHigh, yes, false}, false},
      {"UIAccess reaches higher windows",
       {kMedium, no, true},
       "Taskmgr.exe",
       {kHigh, yes, false},
       false},
      {"the window's token unread", {kMedium, no, false}, "svc.exe", {0, unknown, false}, false},
      {"only its level read", {kMedium, no, false}, "svc.exe", {kHigh, unknown, false}, true},
      {"only its elevation read", {kMedium, no, false}, "svc.exe", {0, yes, false}, true},
      {"our own token unread", {0, unknown, false}, "Taskmgr.exe", {kHigh, yes, false}, false},
      {"the program's name unread", {kMedium, no, false}, "", {kHigh, yes, false}, true},
  };
  for (const Case& c : cases) {
    FakeCalls calls;
    calls.self = c.self;
    calls.owners = {{1, {c.program, c.window}}};
    EXPECT_EQ(checkKeyTarget(calls).text(), c.refused ? higher(c.program) : "") << c.name;
  }
}

}  // namespace
}  // namespace agent

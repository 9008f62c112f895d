#include "agent/keys/input.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(InputWin, SendInputIsFoundOnce) {
  // Many first users at once all see the same answer.
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (keyboardAvailable()) found++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_TRUE(keyboardAvailable());
}

TEST(InputWin, RealCall) {
  EXPECT_TRUE(sendInput({}).ok());
  // Shift alone changes nothing in whatever window is in front.
  EXPECT_TRUE(pressCombo({}, "shift").ok());
  EXPECT_EQ(typeText("").text(), "nothing to type");
  EXPECT_TRUE(typeText("\r").ok());
}

// Wine stops a batch at a record that is no key input, after inserting the ones before
// it, and reports 0: a batch cut short by the system itself. The key window's test runs
// this with the window in front too.
TEST(InputWin, CutShortBatchLeavesNoKeyDown) {
  struct Case {
    std::vector<std::string> mods;
    std::string key;
    size_t place;
  };
  const std::vector<Case> cases = {
      {{"ctrl", "shift"}, "v", 1}, {{"ctrl", "shift"}, "v", 2}, {{"ctrl", "shift"}, "v", 3},
      {{"win"}, "left", 1},        {{"win"}, "left", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " cut at " + std::to_string(c.place));
    std::vector<input> events;
    ASSERT_TRUE(comboInputs(c.mods, c.key, &events).ok());
    input hardware;
    hardware.typ = INPUT_HARDWARE;
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(c.place), hardware);
    std::string n = std::to_string(events.size());
    EXPECT_EQ(sendInput(events).text().rfind("only 0 of " + n + " key events went through (", 0),
              0u);
    for (int vk : {VK_CONTROL, VK_SHIFT, int('V'), VK_LWIN, VK_LEFT}) {
      EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << "key " << vk << " left down";
    }
  }
}

}  // namespace
}  // namespace agent

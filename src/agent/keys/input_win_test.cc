#include "agent/keys/input.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "agent/keys/sendinput_win.h"
#include "agent/keys/testing_key_events.h"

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
  EXPECT_TRUE(sendEvents({}).ok());
  // Shift alone changes nothing in whatever window is in front.
  EXPECT_TRUE(pressCombo({{}, Key::kShift}).ok());
  EXPECT_EQ(typeText("").text(), "nothing to type");
  EXPECT_TRUE(typeText("\r").ok());
}

// Wine stops a batch at a record that is no key input, after inserting the ones before
// it, and reports 0: a batch cut short by the system itself. Here one is put among the
// records of a combination on their way to the real SendInput. The key window's test
// runs this with the window in front too.
TEST(InputWin, CutShortBatchLeavesNoKeyDown) {
  struct Case {
    std::string combo;
    size_t place;
  };
  const std::vector<Case> cases = {
      {"ctrl+shift+v", 1}, {"ctrl+shift+v", 2}, {"ctrl+shift+v", 3},
      {"win+left", 1},     {"win+left", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo + " cut at " + std::to_string(c.place));
    KeyEvents events = comboOf(c.combo);
    int calls = 0;
    auto insert = recordInsert([&](uint32_t n, INPUT* first, std::string* why) -> uint32_t {
      std::vector<INPUT> records(first, first + n);
      // Only the first call, the combination's: the releases that follow go in whole.
      if (calls++ == 0) {
        INPUT hardware{};
        hardware.type = INPUT_HARDWARE;
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(c.place), hardware);
      }
      UINT got = SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
      if (got != records.size()) *why = "cut short";
      return std::min<uint32_t>(got, n);
    });
    KeyEvents owed;
    std::string n = std::to_string(events.size());
    EXPECT_EQ(send(events, insert, recordCount, &owed, kWindowsShortfallAdvice)
                  .text()
                  .rfind("only 0 of " + n + " key events went through (", 0),
              0u);
    EXPECT_TRUE(owed.empty());
    for (int vk : {VK_CONTROL, VK_SHIFT, int('V'), VK_LWIN, VK_LEFT}) {
      EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << "key " << vk << " left down";
    }
  }
}

}  // namespace
}  // namespace agent

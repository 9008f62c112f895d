#include "agent/input.h"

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

}  // namespace
}  // namespace agent

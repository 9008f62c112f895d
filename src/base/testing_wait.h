#pragma once
// Tests wait for a condition, not for a fixed time.
#include <chrono>
#include <thread>

namespace base {

/// Polls the condition until it holds or the limit passes; whether it held.
template <class Pred>
bool waitUntil(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace base

#pragma once
// What tests read of the keyboard token, and the keys wait they shorten, which the agent
// itself never needs.
#include <chrono>
#include <mutex>

#include "agent/agent.h"

namespace agent {

struct KeyTokenTesting {
  static bool held(const KeyToken& t) {
    std::lock_guard<std::mutex> l(t.m_);
    return t.held_;
  }
  /// How many parties are waiting for it now.
  static size_t waiting(const KeyToken& t) {
    std::lock_guard<std::mutex> l(t.m_);
    return t.waiting_.size();
  }
};

/// A refusal after the whole keys wait would cost every run its seconds; tests that see
/// one shorten the wait of their own agent.
struct AgentTesting {
  static std::chrono::milliseconds keysWait(const Agent& a) { return a.keysWait_; }
  static void setKeysWait(Agent& a, std::chrono::milliseconds wait) { a.keysWait_ = wait; }
};

}  // namespace agent

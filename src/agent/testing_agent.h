#pragma once
// What tests read of the keyboard token, which the agent itself never needs.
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

}  // namespace agent

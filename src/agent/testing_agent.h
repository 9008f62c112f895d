#pragma once
// What tests read of the keyboard queue and of the agent record, and the keys wait they
// shorten, which the agent itself never needs.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "agent/agent.h"

namespace agent {

struct KeyboardQueueTesting {
  static bool held(const KeyboardQueue& t) {
    std::lock_guard<std::mutex> l(t.m_);
    return t.held_;
  }
  /// How many parties are waiting for it now.
  static size_t waiting(const KeyboardQueue& t) {
    std::lock_guard<std::mutex> l(t.m_);
    return t.waiting_.size();
  }
};

/// A refusal after the whole keys wait would cost every run its seconds; tests that see
/// one shorten the wait of their own agent.
struct AgentTesting {
  static std::chrono::milliseconds keysWait(const Agent& a) { return a.keysWait_; }
  static void setKeysWait(Agent& a, std::chrono::milliseconds wait) { a.keysWait_ = wait; }

  static const KeyboardQueue& keyboard(const Agent& a) { return a.keyboard_; }
  static int32_t queuedTexts(const Agent& a) { return a.queuedTexts_; }
  static bool refreshing(const Agent& a) { return a.refreshing_; }

  /// What the record holds now, read under its lock.
  struct Stored {
    ScriptList scripts;
    AppTablePtr apps;
    AppList appList;
    std::filesystem::file_time_type scriptsAt;
  };
  static Stored stored(Agent& a) {
    std::lock_guard<std::mutex> l(a.mu_);
    return {a.scripts_, a.apps_, a.appList_, a.scriptsAt_};
  }
};

}  // namespace agent

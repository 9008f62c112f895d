#pragma once
// A recording System for tests: it notes every call, answers with preset errors, and
// can hold typing or app listing until the test lets them go.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/system.h"

namespace agent {

class FakeSystem : public System {
 public:
  // What the fake answers; set before the calls.
  bool keys = true;
  base::Error readyError, pressError, typeError, openError, runError;
  AppTable apps;

  bool keysAvailable() override { return keys; }
  base::Error keysReady() override { return readyError; }
  base::Error pressCombo(const Combo& combo) override {
    std::string line = "press";
    for (Key m : combo.modifiers) line += " " + nameOf(m);
    note(line + " " + nameOf(combo.key));
    return pressError;
  }
  base::Error typeText(const std::string& text) override {
    std::unique_lock<std::mutex> l(m_);
    calls_.push_back("type " + text);
    typing_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdTyping_ || releases_ > 0; });
    if (holdTyping_) releases_--;
    typing_--;
    typed_++;
    cv_.notify_all();
    return typeError;
  }
  base::Error shellOpen(const std::string& target) override {
    note("open " + target);
    return openError;
  }
  base::Error runScript(const std::string& command) override {
    note("run " + command);
    return runError;
  }
  AppTable listApps() override {
    std::unique_lock<std::mutex> l(m_);
    listings_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdListing_; });
    return apps;
  }

  /// Typing waits until released one text at a time (or until holding stops).
  void holdTyping(bool on) {
    std::lock_guard<std::mutex> l(m_);
    holdTyping_ = on;
    cv_.notify_all();
  }
  void releaseOneTyping() {
    std::lock_guard<std::mutex> l(m_);
    releases_++;
    cv_.notify_all();
  }
  void holdListing(bool on) {
    std::lock_guard<std::mutex> l(m_);
    holdListing_ = on;
    cv_.notify_all();
  }
  /// Waits until the condition on (typing now, finished typing, listings started) holds.
  template <class Pred>
  bool waitFor(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] { return p(typing_, typed_, listings_); });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  int listings() {
    std::lock_guard<std::mutex> l(m_);
    return listings_;
  }

 private:
  void note(std::string s) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool holdTyping_ = false;
  bool holdListing_ = false;
  int releases_ = 0;
  int typing_ = 0;
  int typed_ = 0;
  int listings_ = 0;
};

}  // namespace agent

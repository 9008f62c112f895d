#include "agent/keys/key_backend_linux.h"

namespace agent {

KeyAccessState::KeyAccessState(base::Error asking)
    : access_(asking ? KeyAccess::kAsking : KeyAccess::kReady), why_(std::move(asking)) {}

KeyAccess KeyAccessState::access() const {
  std::lock_guard<std::mutex> l(mu_);
  return access_;
}

base::Error KeyAccessState::why() const {
  std::lock_guard<std::mutex> l(mu_);
  return why_;
}

bool KeyAccessState::mayAskAgain(Clock::time_point now) const {
  std::lock_guard<std::mutex> l(mu_);
  return (access_ == KeyAccess::kRefused || access_ == KeyAccess::kLost) && now >= askAgainAt_;
}

bool KeyAccessState::settle(base::Error refusal, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (access_ != KeyAccess::kAsking) return false;
  access_ = refusal ? KeyAccess::kRefused : KeyAccess::kReady;
  why_ = std::move(refusal);
  askAgainAt_ = now + kAskAgainAfter;
  return true;
}

bool KeyAccessState::lose(base::Error why, Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (access_ != KeyAccess::kReady) return false;
  access_ = KeyAccess::kLost;
  why_ = std::move(why);
  askAgainAt_ = now;
  return true;
}

KeyAccess KeyBackend::check() {
  if (access() == KeyAccess::kReady && !alive()) lose(whyLost());
  return access();
}

bool KeyBackend::lose(base::Error why) {
  base::Error seen = why;
  if (!state_.lose(std::move(why))) return false;
  onLost(seen);
  return true;
}

uint32_t KeyBackend::insert(uint32_t n, const KeyEvent* first, std::string* why) {
  beginBatch();
  for (uint32_t i = 0; i < n; i++) {
    if (auto err = sendEvent(first[i])) {
      *why = err.text();
      return i;
    }
  }
  if (auto err = endBatch()) {
    *why = err.text();
    return 0;
  }
  return n;
}

}  // namespace agent

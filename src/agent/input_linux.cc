#include "agent/input.h"

namespace agent {

// Synthetic key events are a Windows facility here; this port has none.
bool keyboardAvailable() { return false; }

// Pressing reports the failure itself.
base::Error keysReady() { return {}; }

base::Error sendInput(const std::vector<input>& events) {
  if (events.empty()) return {};
  return base::Error("can't press keys on this system");
}

}  // namespace agent

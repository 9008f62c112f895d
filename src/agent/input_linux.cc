#include "agent/input.h"

namespace agent {

// Synthetic key events are a Windows facility here; this port has none.
bool keyboardAvailable() { return false; }

deckwire::Error sendInput(const std::vector<input>& events) {
  if (events.empty()) return {};
  return deckwire::Error("can't press keys on this system");
}

}  // namespace agent

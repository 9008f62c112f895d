
#include "agent/input.h"

namespace agent {

bool keyboardAvailable() { return false; }

deckwire::Error sendInput(const std::vector<input>&) {
  return deckwire::Error("not written yet");
}

deckwire::Error pressCombo(const std::vector<std::string>& mods, const std::string& key) {
  std::vector<input> events;
  if (auto err = comboInputs(mods, key, &events)) return err;
  return sendInput(events);
}

deckwire::Error typeText(std::string_view text) {
  std::vector<input> events;
  if (auto err = textInputs(text, &events)) return err;
  return sendInput(events);
}

}  // namespace agent

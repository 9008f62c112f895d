#include "agent/input.h"

namespace agent {

bool vk(std::string_view, uint16_t* code) {
  *code = 0;
  return false;
}

deckwire::Error keyInput(std::string_view, bool, input* out) {
  *out = input{};
  return deckwire::Error("not written yet");
}

deckwire::Error comboInputs(const std::vector<std::string>&, const std::string&,
                            std::vector<input>* out) {
  out->clear();
  return deckwire::Error("not written yet");
}

deckwire::Error textInputs(std::string_view, std::vector<input>* out) {
  out->clear();
  return deckwire::Error("not written yet");
}

deckwire::Error send(const std::vector<input>&, const InsertFn&) {
  return deckwire::Error("not written yet");
}

}  // namespace agent

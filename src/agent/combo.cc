#include "agent/combo.h"

namespace agent {

deckwire::Error parseCombo(std::string_view, std::vector<std::string>* mods, std::string* key) {
  mods->clear();
  key->clear();
  return deckwire::Error("not written yet");
}

deckwire::Error keyName(std::string_view, std::string* name) {
  name->clear();
  return deckwire::Error("not written yet");
}

}  // namespace agent

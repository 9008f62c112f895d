#include "agent/scripts.h"

namespace agent {

const char* const kScriptsTemplate = "";

deckwire::Error ensureScriptsFile(const std::string&) { return {}; }
deckwire::Error readScripts(const std::string&, std::vector<Script>* out) {
  out->clear();
  return {};
}
void Agent::loadScripts(bool) {}

}  // namespace agent

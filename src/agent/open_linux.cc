#include "agent/open.h"

namespace agent {

deckwire::Error shellOpen(const std::string&) { return deckwire::Error("not yet"); }
deckwire::Error runScript(const std::string&) { return deckwire::Error("not yet"); }

}  // namespace agent

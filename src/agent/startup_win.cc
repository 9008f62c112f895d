#include "agent/startup.h"

namespace agent {

deckwire::Error setStartup(bool, const std::vector<std::string>&) { return deckwire::Error("not yet"); }

}  // namespace agent

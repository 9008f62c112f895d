#include "agent/files.h"
#include "agent/keyfile.h"

namespace agent {

deckwire::Error readFile(const std::filesystem::path&, std::string*) { return deckwire::Error("not yet"); }
deckwire::Error writePrivateFile(const std::filesystem::path&, std::string_view) { return deckwire::Error("not yet"); }
deckwire::Error makePrivateDir(const std::filesystem::path&) { return deckwire::Error("not yet"); }
deckwire::Error defaultAgentDir(std::filesystem::path*) { return deckwire::Error("not yet"); }

}  // namespace agent

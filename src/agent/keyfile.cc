#include "agent/keyfile.h"

namespace agent {

deckwire::Error agentDir(const std::string& dirOption, std::filesystem::path* out) {
  *out = dirOption;
  return {};
}
deckwire::Error loadKey(const std::filesystem::path&, bool, std::string* key) {
  *key = "";
  return deckwire::Error("not yet");
}
std::filesystem::path joinClean(const std::filesystem::path& a, const std::filesystem::path& b) {
  return (a / b).lexically_normal();
}

}  // namespace agent

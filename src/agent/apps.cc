#include "agent/apps.h"

#include "agent/agent.h"

namespace agent {

std::optional<AppTable> decodeStartApps(std::string_view) { return std::nullopt; }
AppTable shortcutApps(const std::vector<std::filesystem::path>&) { return {}; }
std::vector<std::filesystem::path> shortcutRoots() { return {}; }
bool skipApp(std::string_view) { return false; }
void sortFold(std::vector<std::string>&) {}
std::vector<std::string> appNames(const AppTable&) { return {}; }
AppTable listApps() { return {}; }
void Agent::refresh() {}

}  // namespace agent

#include "agent/desktop.h"

namespace agent {

const bool kBackgroundMode = false;

base::Error enterBackground(const std::filesystem::path&, bool* thisEnds) {
  *thisEnds = false;
  return {};
}

bool showRunning(const std::filesystem::path&) { return false; }

void startDesktop(const std::filesystem::path&, Details, bool, std::function<void()>) {}

std::string firewallLine() { return ""; }

}  // namespace agent

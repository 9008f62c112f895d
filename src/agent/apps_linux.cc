#include "agent/apps.h"

namespace agent {

// There is no start-menu query here; the catalogue comes from the shortcut walk.
std::optional<AppTable> startApps() { return std::nullopt; }

}  // namespace agent

#include "agent/apps.h"

namespace agent {

std::optional<AppTable> startApps() { return std::nullopt; }

}  // namespace agent

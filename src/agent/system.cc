#include "agent/system.h"

namespace agent {

std::unique_ptr<System> realSystem() { return nullptr; }

}  // namespace agent

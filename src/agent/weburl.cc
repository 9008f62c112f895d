#include "agent/open.h"

namespace agent {

bool isWebAddress(std::string_view) { return false; }

}  // namespace agent

#include "agent/os.h"

namespace agent {

const char* const kOS = "linux";

}  // namespace agent

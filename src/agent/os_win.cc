#include "agent/os.h"

namespace agent {

const char* const kOS = "windows";

}  // namespace agent

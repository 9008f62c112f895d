#include "agent/os.h"

namespace agent {

const char* const kOS = "linux";
const char* const kAgentFolder = "kestu8-deck";

}  // namespace agent

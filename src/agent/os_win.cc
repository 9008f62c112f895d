#include "agent/os.h"

namespace agent {

const char* const kOS = "windows";
const char* const kAgentFolder = "KESTU8 Deck";

void endOnSignals(std::function<void()>) {}

}  // namespace agent

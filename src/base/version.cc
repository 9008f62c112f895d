#include "base/version.h"

namespace base {

// DECK_VERSION comes from the build, which takes it from the project's version.
const char* const kVersion = "v" DECK_VERSION;

}  // namespace base

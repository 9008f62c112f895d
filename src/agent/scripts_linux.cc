#include "agent/scripts.h"

namespace agent {

std::FILE* openForReading(const std::string& path) {
  // "e": close-on-exec, so a script started meanwhile never inherits it.
  return std::fopen(path.c_str(), "rbe");
}

}  // namespace agent

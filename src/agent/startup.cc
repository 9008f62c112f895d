#include "agent/startup.h"

namespace agent {

std::string escapeArg(std::string_view arg) { return std::string(arg); }
std::string startupCommandLine(const std::string& program, const std::vector<std::string>&) {
  return program;
}

}  // namespace agent

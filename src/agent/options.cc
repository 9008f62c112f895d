#include "agent/options.h"

namespace agent {

ParseOutcome parseOptions(const std::vector<std::string>&, const std::string&, Options*, std::string*) {
  return ParseOutcome::Run;
}
std::string usage(const std::string& progName) { return "Usage of " + progName + ":\n"; }
std::vector<std::string> carriedOptions(const Options&) { return {}; }

}  // namespace agent

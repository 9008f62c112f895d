#include "agent/keyfile.h"

#include "base/env.h"

namespace agent {

base::Error defaultAgentDir(std::filesystem::path* out) {
  std::filesystem::path home;
  if (base::Error err = base::settingsHome(&home)) return err;
  *out = joinClean(home, "kestu8-deck");
  return {};
}

}  // namespace agent

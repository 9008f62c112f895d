#include "agent/keyfile.h"

#include "base/env.h"

namespace agent {

base::Error defaultAgentDir(std::filesystem::path* out) {
  std::filesystem::path home;
  if (base::Error err = base::settingsHome(&home)) return err;
  *out = joinClean(home, "KESTU8 Deck");
  return {};
}

}  // namespace agent

// Stand-in until the platform browsers exist.
#include "show/browse.h"

#include "agent/log.h"

int runBrowse(std::chrono::milliseconds) {
  agent::writeErr("browsing is not available here\n");
  return 2;
}

// Finding agents on the local network.
#include "show/browse.h"

#include "agent/log.h"

int runBrowse(std::chrono::milliseconds) {
  agent::writeErr("browsing is not available here\n");
  return 2;
}

// What both platforms' advertisements check before asking their responder.
#include "agent/advert.h"

namespace agent {

base::Error checkAdvertisement(const std::string& name, uint16_t port) {
  if (name.empty()) return base::Error("no instance name");
  if (port == 0) return base::Error("port 0");
  return {};
}

}  // namespace agent

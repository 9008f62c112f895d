// The advertisement through the system's Avahi daemon.
#include "agent/advert.h"

namespace agent {

deckwire::Error advertise(const std::string& name, uint16_t port, std::unique_ptr<Advertisement>* out) {
  (void)name;
  (void)port;
  out->reset();
  return deckwire::Error("not built yet");
}

}  // namespace agent

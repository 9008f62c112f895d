#pragma once
// Announcing the agent by DNS-SD over multicast DNS, through the system's responder.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace agent {

/// An instance registered with the system's responder. It is withdrawn when this ends, and
/// also when the process is ended from its console (its close, Ctrl+C), which unwinds
/// nothing.
class Advertisement {
 public:
  virtual ~Advertisement() = default;  ///< withdraws the instance
};

/// Registers the instance "name._kestu8-deck._tcp.local." at port with the TXT entries
/// "v=1" and "os=<os>". On failure *out stays empty and the error says why.
base::Error advertise(const std::string& name, uint16_t port, std::unique_ptr<Advertisement>* out);

/// Refuses what no responder can register (an empty instance name, port 0), before any
/// responder is asked.
base::Error checkAdvertisement(const std::string& name, uint16_t port);

}  // namespace agent

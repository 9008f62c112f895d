#pragma once
// What both ends of the channel must agree on, and the error type the channel reports.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace deckwire {

/// Mixed into the handshake, so a peer of another protocol or version fails it.
constexpr std::string_view kPrologue = "kestu8-deck/1";
/// The agent's port unless told otherwise, and the Show's default peer port.
constexpr uint16_t kDefaultPort = 4470;
constexpr const char* kDefaultPortText = "4470";
/// The DNS-SD service type the agent is announced under, in domain "local.".
constexpr const char* kServiceType = "_kestu8-deck._tcp";

/// The distinguished value both handshake roles return when the keys differ.
inline base::Error KeyMismatch() {
  return base::Error("deckwire: the pairing key doesn't match", base::Error::Kind::kKeyMismatch);
}

}  // namespace deckwire

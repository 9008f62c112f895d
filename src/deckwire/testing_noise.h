#pragma once
// Ways into the Noise states that only tests take: known-answer handshakes need fixed
// ephemeral keys, and the nonce limit needs a nonce near 2^64.
#include <cstdint>
#include <memory>
#include <string_view>

#include "deckwire/noise.h"

namespace deckwire {

struct NoiseTesting {
  static void setNonce(CipherState& c, uint64_t n) { c.n_ = n; }
  /// A handshake state with the given ephemeral private key.
  static base::Error makeFixed(bool initiator, std::string_view prologue, const Key& psk,
                               std::unique_ptr<HandshakeState>* out, const Key* ephemeral) {
    return HandshakeState::make(initiator, prologue, psk, ephemeral, out);
  }
};

}  // namespace deckwire

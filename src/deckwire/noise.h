#pragma once
// Noise_NNpsk0_25519_ChaChaPoly_SHA256, written over libsodium. The channel needs one
// fixed pattern with one cipher suite, which is a few hundred lines here; a general
// Noise library would bring every pattern and suite for nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "deckwire/protocol.h"

namespace deckwire {

constexpr size_t kKeyLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kTagLen = 16;

using Key = std::array<uint8_t, kKeyLen>;

/// One direction of traffic: a key and a 64-bit nonce counter. Without a key it passes
/// text through, as the Noise rules have it before the first MixKey.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key& k) { initializeKey(k); }
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initializeKey(const Key& k);
  /// Appends the ciphertext and tag of plain to *out. Refuses once the nonce reaches
  /// 2^64-1, which Noise reserves.
  base::Error encrypt(std::string_view ad, std::string_view plain, std::string* out);
  /// Stores the plain text in *out; on failure the nonce does not move.
  base::Error decrypt(std::string_view ad, std::string_view cipher, std::string* out);
  /// Transport messages use empty associated data.
  base::Error encrypt(std::string_view plain, std::string* out) { return encrypt({}, plain, out); }
  base::Error decrypt(std::string_view cipher, std::string* out) {
    return decrypt({}, cipher, out);
  }
  uint64_t nonce() const { return n_; }

 private:
  friend struct NoiseTesting;
  Key k_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

/// The chaining key and handshake hash with the Noise operations on them.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocolName);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mixKey(const uint8_t* ikm, size_t n);
  void mixHash(const void* data, size_t n);
  void mixHash(std::string_view data) { mixHash(data.data(), data.size()); }
  void mixKeyAndHash(const uint8_t* ikm, size_t n);
  base::Error encryptAndHash(std::string_view plain, std::string* out);
  base::Error decryptAndHash(std::string_view cipher, std::string* out);
  /// The two transport cipher states: initiator to responder, responder to initiator.
  void split(std::unique_ptr<CipherState>* c1, std::unique_ptr<CipherState>* c2);

 private:
  CipherState cs_;
  std::array<uint8_t, kHashLen> ck_{};
  std::array<uint8_t, kHashLen> h_{};
};

/// HKDF of the Noise Protocol Framework with HMAC-SHA256: two or three 32-byte outputs.
void hkdf(const uint8_t ck[kHashLen], const uint8_t* ikm, size_t n, uint8_t* out1, uint8_t* out2,
          uint8_t* out3 = nullptr);

/// The NN pattern with the pre-shared key at placement 0: message 1 is psk, e; message 2
/// is e, ee. No static keys.
class HandshakeState {
 public:
  static constexpr std::string_view kProtocol = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";

  /// Makes the state for one handshake, with a fresh ephemeral key from the system's
  /// random source.
  static base::Error make(bool initiator, std::string_view prologue, const Key& psk,
                          std::unique_ptr<HandshakeState>* out) {
    return make(initiator, prologue, psk, nullptr, out);
  }
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  /// Writes the next message with the payload.
  base::Error writeMessage(std::string_view payload, std::string* msg);
  /// Reads the next message; any refusal leaves the state unusable.
  base::Error readMessage(std::string_view msg, std::string* payload);
  /// True once both messages have passed; then split gives the cipher states.
  bool done() const { return step_ == 2; }
  /// The two transport cipher states: initiator to responder, responder to initiator.
  void split(std::unique_ptr<CipherState>* c1, std::unique_ptr<CipherState>* c2) {
    ss_.split(c1, c2);
  }

 private:
  friend struct NoiseTesting;
  /// A fixed ephemeral private key is for known-answer tests (testing_noise.h).
  static base::Error make(bool initiator, std::string_view prologue, const Key& psk,
                          const Key* fixedEphemeral, std::unique_ptr<HandshakeState>* out);
  HandshakeState(bool initiator, std::string_view prologue, const Key& psk);
  base::Error writeE(std::string* msg);
  base::Error readE(std::string_view* msg);
  base::Error mixDh();

  SymmetricState ss_;
  bool initiator_;
  int step_ = 0;  // messages processed so far
  bool failed_ = false;
  Key psk_{};
  Key ePriv_{};
  Key ePub_{};
  Key re_{};
};

}  // namespace deckwire

/*
 * Runs a two-message handshake from a pre-shared key and two ephemeral X25519 keys, then gives one
 * keyed cipher per direction. HandshakeState enforces turns and feeds each step into
 * SymmetricState, where ck_ gathers the secrets and h_ the transcript; CipherState does the
 * encryption. Both ends must mix the same data in the same order, because h_ is the associated
 * data of each handshake payload and any difference makes authentication fail.
 * HandshakeState::make starts libsodium before it creates any key, and split belongs after done()
 * is true.
 */
#include "deckwire/noise.h"

#include <sodium.h>

#include <cstring>
#include <limits>

namespace deckwire {

namespace {

// The counter is compared with this before use, so it can't wrap to 0 and repeat a nonce under the
// same key.
constexpr uint64_t kNonceLimit = std::numeric_limits<uint64_t>::max();

// ChaCha20-Poly1305 as Noise uses it: 32 bits of zeros, then the counter little-endian.
void noiseNonce(uint64_t n, uint8_t out[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(out, 0, 4);
  // Shifting gives the same bytes on any host: n = 258 becomes 02 01 00 00 00 00 00 00 after the
  // four zeros.
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(n >> (8 * i));
}

// HMAC-SHA256 over a followed by b, so the caller need not join them. b may be null when bLen is
// 0.
void hmac(const uint8_t* key, size_t keyLen, const uint8_t* a, size_t aLen, const uint8_t* b,
          size_t bLen, uint8_t out[crypto_auth_hmacsha256_BYTES]) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, keyLen);
  crypto_auth_hmacsha256_update(&st, a, aLen);
  if (bLen) crypto_auth_hmacsha256_update(&st, b, bLen);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// ---- CipherState

CipherState::~CipherState() { sodium_memzero(k_.data(), k_.size()); }

// The counter restarts at 0, which is sound only for a key not used before; setting the same key
// again would repeat nonces.
void CipherState::initializeKey(const Key& k) {
  k_ = k;
  hasKey_ = true;
  n_ = 0;
}

base::Error CipherState::encrypt(std::string_view ad, std::string_view plain, std::string* out) {
  if (!hasKey_) {
    out->append(plain);
    return base::Error();
  }
  if (n_ == kNonceLimit) return base::Error("deckwire: the send nonce is used up");
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  noiseNonce(n_, nonce);
  // *out may already hold the front of a message. In the handshake that is the 32-byte ephemeral
  // key, so an empty payload makes it 32 + 0 + 16 = 48 bytes. plain must not point into *out,
  // since the resize can move it.
  size_t at = out->size();
  out->resize(at + plain.size() + kTagLen);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out->data() + at), &len,
                                            bytes(plain), plain.size(), bytes(ad), ad.size(),
                                            nullptr, nonce, k_.data());
  n_++;
  return base::Error();
}

base::Error CipherState::decrypt(std::string_view ad, std::string_view cipher, std::string* out) {
  // Clearing comes first, so cipher must not be a view into *out.
  out->clear();
  if (!hasKey_) {
    out->assign(cipher);
    return base::Error();
  }
  if (n_ == kNonceLimit) return base::Error("deckwire: the receive nonce is used up");
  // Below 16 bytes the subtraction for the resize would wrap around. Exactly 16 is valid and gives
  // an empty text.
  if (cipher.size() < kTagLen) return base::Error("deckwire: a message too short to authenticate");
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  noiseNonce(n_, nonce);
  out->resize(cipher.size() - kTagLen);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out->data()), &len,
                                                nullptr, bytes(cipher), cipher.size(), bytes(ad),
                                                ad.size(), nonce, k_.data()) != 0) {
    // *out already has its full length here, so without this a caller would see bytes that were
    // never authenticated.
    out->clear();
    return base::Error("deckwire: a message that does not authenticate");
  }
  n_++;
  return base::Error();
}

// ---- SymmetricState

void hkdf(const uint8_t ck[kHashLen], const uint8_t* ikm, size_t n, uint8_t* out1, uint8_t* out2,
          uint8_t* out3) {
  uint8_t temp[kHashLen];
  // ck is read only here, before any output is written. That lets mixKey and mixKeyAndHash pass
  // ck_ as both the input and out1.
  hmac(ck, kHashLen, ikm, n, nullptr, 0, temp);
  // Every output is keyed with temp: key the state once and copy it.
  crypto_auth_hmacsha256_state keyed, st;
  crypto_auth_hmacsha256_init(&keyed, temp, sizeof temp);
  sodium_memzero(temp, sizeof temp);
  uint8_t* outs[3] = {out1, out2, out3};
  // Each output is the HMAC of the one before it plus a counter byte, for example out2 =
  // HMAC(temp, out1 then 0x02). The outputs therefore need separate buffers, and a null out3 ends
  // the loop after two.
  for (uint8_t i = 0; i < 3 && outs[i]; i++) {
    st = keyed;
    if (i > 0) crypto_auth_hmacsha256_update(&st, outs[i - 1], kHashLen);
    const uint8_t counter = uint8_t(i + 1);
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, outs[i]);
  }
  sodium_memzero(&keyed, sizeof keyed);
  sodium_memzero(&st, sizeof st);
}

SymmetricState::SymmetricState(std::string_view name) {
  // A name longer than the hash is hashed; a shorter one is padded with zeros.
  if (name.size() <= kHashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    // kProtocol has 36 characters, so the handshake takes this branch.
    crypto_hash_sha256(h_.data(), bytes(name), name.size());
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  sodium_memzero(ck_.data(), ck_.size());
  sodium_memzero(h_.data(), h_.size());
}

void SymmetricState::mixKey(const uint8_t* ikm, size_t n) {
  Key k;
  // The first output replaces the chaining key, so each later key depends on everything mixed in
  // so far.
  hkdf(ck_.data(), ikm, n, ck_.data(), k.data());
  cs_.initializeKey(k);
  sodium_memzero(k.data(), k.size());
}

// The new hash covers the old one followed by the data, so the order of calls matters as much as
// their content.
void SymmetricState::mixHash(const void* data, size_t n) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, static_cast<const uint8_t*>(data), n);
  crypto_hash_sha256_final(&st, h_.data());
}

void SymmetricState::mixKeyAndHash(const uint8_t* ikm, size_t n) {
  uint8_t th[kHashLen];
  Key k;
  hkdf(ck_.data(), ikm, n, ck_.data(), th, k.data());
  // The transcript takes a value derived from the secret, not the secret itself.
  mixHash(th, sizeof th);
  cs_.initializeKey(k);
  sodium_memzero(th, sizeof th);
  sodium_memzero(k.data(), k.size());
}

base::Error SymmetricState::encryptAndHash(std::string_view plain, std::string* out) {
  size_t at = out->size();
  base::Error err = cs_.encrypt(
      std::string_view(reinterpret_cast<const char*>(h_.data()), h_.size()), plain, out);
  if (err) return err;
  // Only the part added here is hashed; writeE has already mixed the key that stands before it.
  mixHash(out->data() + at, out->size() - at);
  return base::Error();
}

base::Error SymmetricState::decryptAndHash(std::string_view cipher, std::string* out) {
  base::Error err = cs_.decrypt(
      std::string_view(reinterpret_cast<const char*>(h_.data()), h_.size()), cipher, out);
  if (err) return err;
  // The ciphertext is hashed, not the plain text, to match encryptAndHash on the other side, and
  // only once it has authenticated.
  mixHash(cipher);
  return base::Error();
}

void SymmetricState::split(std::unique_ptr<CipherState>* c1, std::unique_ptr<CipherState>* c2) {
  Key k1, k2;
  // With no new input the two keys come from the chaining key alone. Both ends get them in the
  // same order, so one end's sending key is the other's receiving key.
  hkdf(ck_.data(), nullptr, 0, k1.data(), k2.data());
  *c1 = std::make_unique<CipherState>(k1);
  *c2 = std::make_unique<CipherState>(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
}

// ---- HandshakeState

HandshakeState::HandshakeState(bool initiator, std::string_view prologue, const Key& psk)
    : ss_(kProtocol), initiator_(initiator), psk_(psk) {
  // The prologue is never sent. If the two ends differ in it, message 1 fails to authenticate.
  ss_.mixHash(prologue);
}

base::Error HandshakeState::make(bool initiator, std::string_view prologue, const Key& psk,
                                 const Key* fixedEphemeral, std::unique_ptr<HandshakeState>* out) {
  out->reset();
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return base::Error("deckwire: the crypto library does not start");
  std::unique_ptr<HandshakeState> hs(new HandshakeState(initiator, prologue, psk));
  if (fixedEphemeral) {
    hs->ePriv_ = *fixedEphemeral;
  } else {
    randombytes_buf(hs->ePriv_.data(), hs->ePriv_.size());
  }
  if (crypto_scalarmult_base(hs->ePub_.data(), hs->ePriv_.data()) != 0) {
    return base::Error("deckwire: no ephemeral key");
  }
  *out = std::move(hs);
  return base::Error();
}

HandshakeState::~HandshakeState() {
  sodium_memzero(psk_.data(), psk_.size());
  sodium_memzero(ePriv_.data(), ePriv_.size());
}

// The e token; with a pre-shared key in the pattern it also feeds the key into MixKey.
base::Error HandshakeState::writeE(std::string* msg) {
  msg->append(reinterpret_cast<const char*>(ePub_.data()), ePub_.size());
  ss_.mixHash(ePub_.data(), ePub_.size());
  ss_.mixKey(ePub_.data(), ePub_.size());
  return base::Error();
}

base::Error HandshakeState::readE(std::string_view* msg) {
  if (msg->size() < re_.size()) return base::Error("deckwire: a handshake message too short");
  std::memcpy(re_.data(), msg->data(), re_.size());
  // What remains in the view is the encrypted payload, which readMessage passes on to
  // decryptAndHash.
  msg->remove_prefix(re_.size());
  ss_.mixHash(re_.data(), re_.size());
  ss_.mixKey(re_.data(), re_.size());
  return base::Error();
}

// The ee token. An all-zero result (a low-order point from the peer) is refused.
base::Error HandshakeState::mixDh() {
  uint8_t shared[crypto_scalarmult_BYTES];
  int rc = crypto_scalarmult(shared, ePriv_.data(), re_.data());
  if (rc == 0) ss_.mixKey(shared, sizeof shared);
  sodium_memzero(shared, sizeof shared);
  // Each end needs its private key for this one computation, so it is wiped whether or not that
  // worked.
  sodium_memzero(ePriv_.data(), ePriv_.size());
  return rc == 0 ? base::Error() : base::Error("deckwire: a handshake key that gives no secret");
}

base::Error HandshakeState::writeMessage(std::string_view payload, std::string* msg) {
  msg->clear();
  // Step 0 is written by the initiator and step 1 by the responder. For a responder at step 0 this
  // compares true with false, and the call is refused.
  if (failed_ || done() || (step_ == 0) != initiator_) {
    return base::Error("deckwire: a handshake message out of turn");
  }
  base::Error err;
  if (step_ == 0) {
    // The pre-shared key goes in first, so even the payload of message 1 is encrypted under a key
    // that depends on it.
    ss_.mixKeyAndHash(psk_.data(), psk_.size());
    err = writeE(msg);
  } else {
    err = writeE(msg);
    if (!err) err = mixDh();
  }
  if (!err) err = ss_.encryptAndHash(payload, msg);
  if (err) {
    // The mixes above can't be undone, so a retry would no longer match the peer; the flag blocks
    // later messages.
    failed_ = true;
    msg->clear();
    return err;
  }
  step_++;
  return base::Error();
}

base::Error HandshakeState::readMessage(std::string_view msg, std::string* payload) {
  payload->clear();
  // The mirror of the test in writeMessage: the responder reads at step 0, the initiator at step
  // 1.
  if (failed_ || done() || (step_ == 0) == initiator_) {
    return base::Error("deckwire: a handshake message out of turn");
  }
  base::Error err;
  if (step_ == 0) {
    ss_.mixKeyAndHash(psk_.data(), psk_.size());
    err = readE(&msg);
  } else {
    err = readE(&msg);
    if (!err) err = mixDh();
  }
  if (!err) err = ss_.decryptAndHash(msg, payload);
  if (err) {
    failed_ = true;
    return err;
  }
  step_++;
  return base::Error();
}

}  // namespace deckwire

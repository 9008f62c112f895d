#include "deckwire/noise.h"

namespace deckwire {

CipherState::~CipherState() {}
void CipherState::initializeKey(const Key& k) { k_ = k; hasKey_ = true; n_ = 0; }
Error CipherState::encrypt(std::string_view, std::string_view, std::string*) { return Error("deckwire: not yet"); }
Error CipherState::decrypt(std::string_view, std::string_view, std::string*) { return Error("deckwire: not yet"); }

SymmetricState::SymmetricState(std::string_view) {}
SymmetricState::~SymmetricState() {}
void SymmetricState::mixKey(const uint8_t*, size_t) {}
void SymmetricState::mixHash(const void*, size_t) {}
void SymmetricState::mixKeyAndHash(const uint8_t*, size_t) {}
Error SymmetricState::encryptAndHash(std::string_view, std::string*) { return Error("deckwire: not yet"); }
Error SymmetricState::decryptAndHash(std::string_view, std::string*) { return Error("deckwire: not yet"); }
void SymmetricState::split(std::unique_ptr<CipherState>* c1, std::unique_ptr<CipherState>* c2) {
  *c1 = std::make_unique<CipherState>();
  *c2 = std::make_unique<CipherState>();
}
void hkdf(const uint8_t*, const uint8_t*, size_t, uint8_t*, uint8_t*, uint8_t*) {}

HandshakeState::HandshakeState(bool initiator, std::string_view, const Key& psk, const Key*)
    : ss_(kProtocol), initiator_(initiator), psk_(psk) {}
HandshakeState::~HandshakeState() {}
Error HandshakeState::writeMessage(std::string_view, std::string*) { return Error("deckwire: not yet"); }
Error HandshakeState::readMessage(std::string_view, std::string*) { return Error("deckwire: not yet"); }
Error HandshakeState::generateEphemeral() { return Error(); }
Error HandshakeState::dh(uint8_t*) const { return Error(); }

}  // namespace deckwire

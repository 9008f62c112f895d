#include "deckwire/deckwire.h"

namespace deckwire {

Error NewKey(std::string* key) {
  key->clear();
  return Error("deckwire: not yet");
}
std::string NormalizeKey(std::string_view key) { return std::string(key); }
std::array<uint8_t, 32> psk(std::string_view) { return {}; }

}  // namespace deckwire

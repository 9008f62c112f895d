#include "deckwire/deckwire.h"

namespace deckwire {

Error writeFrame(Stream&, std::string_view) { return Error("deckwire: not yet"); }
Error readFrame(Stream&, std::string* body) {
  body->clear();
  return Error("deckwire: not yet");
}

}  // namespace deckwire

#include "deckwire/deckwire.h"

namespace deckwire {

std::string encode(const Request&) { return "{}"; }
std::string encode(const Reply&) { return "{}"; }
std::string encode(const Hello&) { return "{}"; }
Error decode(std::string_view, Request*) { return Error("deckwire: not yet"); }
Error decode(std::string_view, Reply*) { return Error("deckwire: not yet"); }

}  // namespace deckwire

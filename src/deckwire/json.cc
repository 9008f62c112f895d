#include "deckwire/json.h"

namespace deckwire {

Error parseJson(std::string_view, JsonValue* out) {
  *out = JsonValue();
  return Error("json: not yet");
}
Error decodeStringFields(const JsonValue&,
                         std::initializer_list<std::pair<std::string_view, std::string*>>) {
  return Error("json: not yet");
}

}  // namespace deckwire

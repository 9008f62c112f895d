#pragma once
// A small JSON reader for the wire messages and the app catalogue.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deckwire/error.h"

namespace deckwire {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  ///< a string's value, or a number's literal text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

constexpr int kJsonMaxDepth = 512;

Error parseJson(std::string_view in, JsonValue* out);
Error decodeStringFields(const JsonValue& v,
                         std::initializer_list<std::pair<std::string_view, std::string*>> fields);

}  // namespace deckwire

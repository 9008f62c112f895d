#pragma once
// The wire JSON: a small reader into a value tree, the lenient member rules that the
// Show and the agent share, and the writer's string escaping.
//
// Written here rather than taken from a library: the peer relies on Go-style leniency
// (case-insensitive member names, last duplicate wins, null leaves a field alone, bad
// UTF-8 and lone surrogates read as U+FFFD) and Go-style escaping (HTML-safe, U+2028
// and U+2029, bad bytes as \ufffd), which no JSON library follows as a whole.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deckwire/protocol.h"

namespace deckwire {

struct JsonMember;

/// One parsed JSON value. Strings hold valid UTF-8; numbers keep their literal text.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;                 ///< a string's value, or a number's literal
  std::vector<JsonValue> items;     ///< an array's elements
  std::vector<JsonMember> members;  ///< an object's members, in text order, duplicates kept
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

/// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kJsonMaxDepth = 512;

/// Parses exactly one JSON value with optional white space around it; anything after it
/// is an error. Strict about the grammar (RFC 8259), lenient inside strings: bad UTF-8
/// bytes and unpaired surrogate escapes become U+FFFD, a surrogate pair combines.
/// The tree is proportional to the input; depth is capped at kJsonMaxDepth.
base::Error parseJson(std::string_view in, JsonValue* out);

/// The type's name in error texts: "null", "a number", "an array", ...
const char* jsonTypeName(JsonValue::Type t);

/// Walks an object's members by the wire rules and calls set(index, value) with the
/// index into names of the field each member fills:
/// - a member fills the field whose name it equals; failing that, the first whose name
///   it equals under Unicode simple case folding (so "OP" fills "op");
/// - members matching no field are skipped, whatever their value;
/// - every occurrence of a duplicate is passed on, in order, so the last one wins;
/// - a null member is not passed on (it leaves the field alone);
/// - a null v is no error and sets nothing; any other non-object v is an error.
/// The first error from set ends the walk and is returned.
base::Error decodeMembers(
    const JsonValue& v, std::initializer_list<std::string_view> names,
    const std::function<base::Error(size_t index, const JsonValue& value)>& set);

/// decodeMembers for objects whose fields are all strings; a member of another type (a
/// number, true or false, an array or an object) is an error naming the member.
base::Error decodeStringFields(
    const JsonValue& v, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

/// Field setters by type, for decodeMembers callbacks. `field` names the member in the
/// error text. A null element inside a string list reads as "".
base::Error jsonString(const JsonValue& v, std::string_view field, std::string* out);
base::Error jsonBool(const JsonValue& v, std::string_view field, bool* out);
base::Error jsonStringList(const JsonValue& v, std::string_view field,
                           std::vector<std::string>* out);

/// Appends s as a JSON string: quotes around it; \" \\ \n \r \t; other control
/// characters, "<", ">", "&", U+2028 and U+2029 as \u00XX / \u2028 / \u2029; each bad
/// UTF-8 byte as \ufffd; everything else verbatim.
void appendJsonString(std::string* out, std::string_view s);

}  // namespace deckwire

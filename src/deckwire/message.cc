// The wire messages: compact JSON, members in a fixed order, empty optional members left
// out (never written as null).
#include "deckwire/deckwire.h"
#include "deckwire/json.h"

namespace deckwire {

namespace {

// Writes the separator, the name and the colon; the caller must append the value next. Only the
// first member passes true, so members that can be left out must come after one that is written
// unconditionally, or a comma would be wrong.
void appendMember(std::string* out, std::string_view name, bool first) {
  if (!first) out->push_back(',');
  appendJsonString(out, name);
  out->push_back(':');
}

void appendStringList(std::string* out, const std::vector<std::string>& list) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out->push_back(',');
    appendJsonString(out, list[i]);
  }
  out->push_back(']');
}

void appendHello(std::string* out, const Hello& h) {
  out->push_back('{');
  appendMember(out, "name", true);
  appendJsonString(out, h.name);
  appendMember(out, "os", false);
  appendJsonString(out, h.os);
  if (!h.version.empty()) {
    appendMember(out, "version", false);
    appendJsonString(out, h.version);
  }
  appendMember(out, "keys", false);
  *out += h.keys ? "true" : "false";
  // A null list and an empty one are written alike, as no member at all, so decoding into a fresh
  // Hello gives a null pointer for both.
  if (h.apps && !h.apps->empty()) {
    appendMember(out, "apps", false);
    appendStringList(out, *h.apps);
  }
  if (!h.scripts.empty()) {
    appendMember(out, "scripts", false);
    appendStringList(out, h.scripts);
  }
  out->push_back('}');
}

base::Error decodeHello(const JsonValue& v, Hello* h) {
  // The index given to the callback is the position in this list, so the list and the switch must
  // change together.
  return decodeMembers(v, {"name", "os", "version", "keys", "apps", "scripts"},
                       [h](size_t i, const JsonValue& m) {
                         switch (i) {
                           case 0:
                             return jsonString(m, "name", &h->name);
                           case 1:
                             return jsonString(m, "os", &h->os);
                           case 2:
                             return jsonString(m, "version", &h->version);
                           case 3:
                             return jsonBool(m, "keys", &h->keys);
                           case 4: {
                             // The list is filled before it is assigned: a bad element leaves
                             // h->apps as it was, and anyone sharing the earlier list sees no
                             // change.
                             auto apps = std::make_shared<std::vector<std::string>>();
                             if (base::Error e = jsonStringList(m, "apps", apps.get())) return e;
                             h->apps = std::move(apps);
                             return base::Error();
                           }
                           default:
                             return jsonStringList(m, "scripts", &h->scripts);
                         }
                       });
}

}  // namespace

// "op" is written even when empty, while an empty arg is dropped: op "x" without an arg gives
// {"op":"x"}.
std::string encode(const Request& r) {
  std::string out = "{";
  appendMember(&out, "op", true);
  appendJsonString(&out, r.op);
  if (!r.arg.empty()) {
    appendMember(&out, "arg", false);
    appendJsonString(&out, r.arg);
  }
  out.push_back('}');
  return out;
}

std::string encode(const Reply& r) {
  std::string out = "{";
  appendMember(&out, "ok", true);
  out += r.ok ? "true" : "false";
  if (!r.error.empty()) {
    appendMember(&out, "error", false);
    appendJsonString(&out, r.error);
  }
  if (r.hello) {
    appendMember(&out, "hello", false);
    appendHello(&out, *r.hello);
  }
  out.push_back('}');
  return out;
}

std::string encode(const Hello& h) {
  std::string out;
  appendHello(&out, h);
  return out;
}

// Fields that the text does not mention keep their values, and the text null succeeds without
// setting any, so pass a fresh Request unless merging is wanted.
base::Error decode(std::string_view json, Request* out) {
  JsonValue v;
  if (base::Error e = parseJson(json, &v)) return e;
  return decodeStringFields(v, {{"op", &out->op}, {"arg", &out->arg}});
}

// Members are stored as they are met, so after an error out may already hold those that came
// before the bad one.
base::Error decode(std::string_view json, Reply* out) {
  JsonValue v;
  if (base::Error e = parseJson(json, &v)) return e;
  return decodeMembers(v, {"ok", "error", "hello"}, [out](size_t i, const JsonValue& m) {
    switch (i) {
      case 0:
        return jsonBool(m, "ok", &out->ok);
      case 1:
        return jsonString(m, "error", &out->error);
      default:
        // A repeated "hello" fills the same record again, as a pointer field would.
        if (m.type != JsonValue::Type::kObject) {
          return base::Error("deckwire: JSON: " + std::string(jsonTypeName(m.type)) +
                             " where \"hello\" needs an object");
        }
        // Created only if absent, so repeats merge: a first "hello" with name "a" and a second
        // with only os "b" leave both set.
        if (!out->hello) out->hello.emplace();
        return decodeHello(m, &*out->hello);
    }
  });
}

}  // namespace deckwire

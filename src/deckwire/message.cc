// The wire messages: compact JSON, members in a fixed order, empty optional members left
// out (never written as null).
#include "deckwire/deckwire.h"
#include "deckwire/json.h"

namespace deckwire {

namespace {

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
  appendJsonString(out, h.Name);
  appendMember(out, "os", false);
  appendJsonString(out, h.OS);
  if (!h.Version.empty()) {
    appendMember(out, "version", false);
    appendJsonString(out, h.Version);
  }
  appendMember(out, "keys", false);
  *out += h.Keys ? "true" : "false";
  if (h.Apps && !h.Apps->empty()) {
    appendMember(out, "apps", false);
    appendStringList(out, *h.Apps);
  }
  if (!h.Scripts.empty()) {
    appendMember(out, "scripts", false);
    appendStringList(out, h.Scripts);
  }
  out->push_back('}');
}

Error decodeHello(const JsonValue& v, Hello* h) {
  return decodeMembers(v, {"name", "os", "version", "keys", "apps", "scripts"},
                       [h](size_t i, const JsonValue& m) {
                         switch (i) {
                           case 0:
                             return jsonString(m, "name", &h->Name);
                           case 1:
                             return jsonString(m, "os", &h->OS);
                           case 2:
                             return jsonString(m, "version", &h->Version);
                           case 3:
                             return jsonBool(m, "keys", &h->Keys);
                           case 4: {
                             auto apps = std::make_shared<std::vector<std::string>>();
                             if (Error e = jsonStringList(m, "apps", apps.get())) return e;
                             h->Apps = std::move(apps);
                             return Error();
                           }
                           default:
                             return jsonStringList(m, "scripts", &h->Scripts);
                         }
                       });
}

}  // namespace

std::string encode(const Request& r) {
  std::string out = "{";
  appendMember(&out, "op", true);
  appendJsonString(&out, r.Op);
  if (!r.Arg.empty()) {
    appendMember(&out, "arg", false);
    appendJsonString(&out, r.Arg);
  }
  out.push_back('}');
  return out;
}

std::string encode(const Reply& r) {
  std::string out = "{";
  appendMember(&out, "ok", true);
  out += r.OK ? "true" : "false";
  if (!r.Error.empty()) {
    appendMember(&out, "error", false);
    appendJsonString(&out, r.Error);
  }
  if (r.Hello) {
    appendMember(&out, "hello", false);
    appendHello(&out, *r.Hello);
  }
  out.push_back('}');
  return out;
}

std::string encode(const Hello& h) {
  std::string out;
  appendHello(&out, h);
  return out;
}

Error decode(std::string_view json, Request* out) {
  JsonValue v;
  if (Error e = parseJson(json, &v)) return e;
  return decodeStringFields(v, {{"op", &out->Op}, {"arg", &out->Arg}});
}

Error decode(std::string_view json, Reply* out) {
  JsonValue v;
  if (Error e = parseJson(json, &v)) return e;
  return decodeMembers(v, {"ok", "error", "hello"}, [out](size_t i, const JsonValue& m) {
    switch (i) {
      case 0:
        return jsonBool(m, "ok", &out->OK);
      case 1:
        return jsonString(m, "error", &out->Error);
      default:
        // A repeated "hello" fills the same record again, as a pointer field would.
        if (m.type != JsonValue::Type::Object) {
          return Error("deckwire: JSON: " + std::string(jsonTypeName(m.type)) +
                       " where \"hello\" needs an object");
        }
        if (!out->Hello) out->Hello.emplace();
        return decodeHello(m, &*out->Hello);
    }
  });
}

}  // namespace deckwire

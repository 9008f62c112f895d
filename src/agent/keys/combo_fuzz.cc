// Key combinations from the Show: no crash, and what parses is canonical: known
// modifiers in their fixed order and one key, which parse back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/keys/combo.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "combo_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> mods;
  std::string key;
  base::Error err = agent::parseCombo(in, &mods, &key);
  if (err) {
    check(!err.text().empty(), "an error without text");
    check(mods.empty() && key.empty(), "a refusal with a result");
    return 0;
  }
  check(!key.empty(), "no key");
  const char* order[] = {"ctrl", "shift", "alt", "win"};
  size_t next = 0;
  for (const std::string& m : mods) {
    while (next < 4 && m != order[next]) next++;
    check(next < 4, "a modifier out of order, twice or unknown");
    next++;
  }
  std::string canonical;
  for (const std::string& m : mods) canonical += m + "+";
  canonical += key;
  std::vector<std::string> mods2;
  std::string key2;
  check(!agent::parseCombo(canonical, &mods2, &key2), "the canonical form is refused");
  check(mods2 == mods && key2 == key, "the canonical form parses differently");
  return 0;
}

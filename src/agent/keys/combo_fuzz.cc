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
  agent::Combo combo;
  base::Error err = agent::parseCombo(in, &combo);
  if (err) {
    check(!err.text().empty(), "an error without text");
    check(combo == agent::Combo{}, "a refusal with a result");
    return 0;
  }
  check(combo.key != agent::Key::kNone, "no key");
  const agent::Key order[] = {agent::Key::kCtrl, agent::Key::kShift, agent::Key::kAlt,
                              agent::Key::kWin};
  size_t next = 0;
  for (agent::Key m : combo.modifiers) {
    while (next < 4 && m != order[next]) next++;
    check(next < 4, "a modifier out of order, twice or unknown");
    next++;
  }
  std::string canonical;
  for (agent::Key m : combo.modifiers) canonical += agent::nameOf(m) + "+";
  canonical += agent::nameOf(combo.key);
  agent::Combo again;
  check(!agent::parseCombo(canonical, &again), "the canonical form is refused");
  check(again == combo, "the canonical form parses differently");
  return 0;
}

// Sends a combination through the agent's own sender with a record that is no key
// input at a chosen place: the system stops the batch there, as it does when it refuses
// events part-way. Prints the sender's error (or "ok") and what it still owes.
//
//   cutshort COMBO PLACE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/combo.h"
#include "agent/input.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cutshort COMBO PLACE\n");
    return 2;
  }
  std::vector<std::string> mods;
  std::string key;
  std::vector<agent::input> events;
  if (agent::parseCombo(argv[1], &mods, &key) || agent::comboInputs(mods, key, &events)) return 2;
  size_t place = std::strtoul(argv[2], nullptr, 10);
  if (place > events.size()) return 2;
  agent::input hardware;
  hardware.typ = 2;  // INPUT_HARDWARE
  events.insert(events.begin() + static_cast<std::ptrdiff_t>(place), hardware);
  base::Error err = agent::sendInput(events);
  std::printf("%s\n", err ? err.text().c_str() : "ok");
  return 0;
}

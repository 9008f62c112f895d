#pragma once
// What the tests ask of a compiled keymap that the backends never need.
#include <cstdint>

#include "agent/keys/xkbcommon_linux.h"

namespace agent {

struct LiveKeymapTesting {
  /// The key that gives keysym on the current group, as findChar finds a character's.
  static bool findKeysym(const LiveKeymap& km, uint32_t keysym, KeyPlace* out) {
    return km.find(0, keysym, out, 3);
  }
};

}  // namespace agent

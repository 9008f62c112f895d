#include "agent/keys/x_binding_record_linux.h"

#include <gtest/gtest.h>

#include "agent/keys/keycodes_linux.h"
#include "agent/keys/x_spare_keys_linux.h"
#include "agent/keys/xkbcommon_linux.h"

namespace agent {
namespace {

TEST(BindingRecord, ReadsBackWhatWasRecorded) {
  ModState cleared{.locked = kModLock | kModMod2, .lockedGroup = 3};
  auto v = recordValues({250, 251}, &cleared);
  EXPECT_EQ(readRecord(v.data(), v.size()),
            (Leftover{{250, 251}, static_cast<uint8_t>(kModLock | kModMod2), 3}));
  v = recordValues({250}, nullptr);  // outside a text: no state to put back
  EXPECT_EQ(v, std::vector<uint32_t>({0, 0, 250}));
  EXPECT_EQ(readRecord(v.data(), v.size()), (Leftover{{250}, 0, std::nullopt}));
}

TEST(BindingRecord, LeavesOutWhatCantBeOurs) {
  const uint32_t f24 = xKeycode(evdevCode(Key::kF24));
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    Leftover want;
  } cases[] = {
      {"a standard key's place", {0, 0, f24, 250}, {{250}, 0, std::nullopt}},
      {"keycodes X has not", {0, 0, 7, 256, 0x10000fa}, {{}, 0, std::nullopt}},
      {"a group past the fourth", {0, kGroups + 1}, {{}, 0, std::nullopt}},
      {"the fourth group", {0, kGroups}, {{}, 0, kGroups - 1}},
      {"locks past the core modifiers", {0x100 | kModLock, 0}, {{}, kModLock, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(readRecord(c.values.data(), c.values.size()), c.want) << c.name;
}

}  // namespace
}  // namespace agent

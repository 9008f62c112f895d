#include "agent/keys/x_spare_keys_linux.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace agent {
namespace {

using Clock = SpareKeys::Clock;
using Ms = std::chrono::milliseconds;
const Clock::time_point kT0 = Clock::now();

// Binds syms to the free slots in their order, each then pressed at its time (ms).
void bindInOrder(SpareKeys* keys, const std::vector<std::pair<uint32_t, int>>& bound) {
  std::vector<uint32_t> syms;
  for (auto& [sym, ms] : bound) syms.push_back(sym);
  SpareKeys::apply(keys->plan(syms));
  for (auto& [sym, ms] : bound) SpareKeys::pressed(keys->boundTo(sym), kT0 + Ms(ms));
}

TEST(SpareKeys, SlotsGoGroupByGroupAndKeepTheirBindings) {
  SpareKeys keys;
  keys.take({250, 251});
  ASSERT_EQ(keys.size(), 2u * kGroups * kLevels);
  const auto& s = keys.slots();
  // The first group of every keycode before the second of any.
  EXPECT_EQ(std::vector<int>({s[0].code, s[0].group, s[0].level}), std::vector<int>({250, 0, 0}));
  EXPECT_EQ(std::vector<int>({s[3].code, s[3].group, s[3].level}), std::vector<int>({251, 0, 1}));
  EXPECT_EQ(std::vector<int>({s[4].code, s[4].group, s[4].level}), std::vector<int>({250, 1, 0}));
  bindInOrder(&keys, {{'a', 0}, {'b', 0}, {'c', 0}});
  keys.take({249, 251});  // 250 went; 251 stays with what it holds
  EXPECT_EQ(keys.boundTo('a'), nullptr);
  ASSERT_NE(keys.boundTo('c'), nullptr);
  EXPECT_EQ(keys.boundTo('c')->code, 251);
  EXPECT_TRUE(keys.bound(251));
  EXPECT_FALSE(keys.bound(249));
  EXPECT_TRUE(keys.holds(249));
  EXPECT_EQ(keys.boundCodes(), std::set<uint8_t>({251}));
}

TEST(SpareKeys, PlanTakesFreeSlotsFirstThenThoseLongestUnpressed) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, int>> bound;  // in slot order, with the last press (ms)
    std::vector<uint32_t> part;
    std::vector<std::pair<int, uint32_t>> want;  // the slot's index, its new keysym
    bool takesBack;
  } cases[] = {
      {"a free slot before a bound one", {{'a', 5}}, {'b'}, {{1, 'b'}}, false},
      {"bound ones keep their slots", {{'a', 0}, {'b', 0}}, {'a', 'c'}, {{2, 'c'}}, false},
      {"all bound already", {{'a', 0}}, {'a'}, {}, false},
      {"no more than the slots hold",
       {},
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}},
       false},
      {"the one pressed longest ago taken back",
       {{'a', 70}, {'b', 10}, {'c', 30}, {'d', 40}, {'e', 50}, {'f', 60}, {'g', 20}, {'h', 80}},
       {'x', 'y'},
       {{1, 'x'}, {6, 'y'}},
       true},
      {"never a slot the part itself needs",
       {{'a', 10}, {'b', 20}, {'c', 30}, {'d', 40}, {'e', 50}, {'f', 60}, {'g', 70}, {'h', 80}},
       {'a', 'x'},
       {{1, 'x'}},
       true},
  };
  for (const Case& c : cases) {
    SpareKeys keys;
    keys.take({250});
    bindInOrder(&keys, c.bound);
    SpareKeys::Plan plan = keys.plan(c.part);
    std::vector<std::pair<int, uint32_t>> got;
    for (auto& [s, sym] : plan.binds)
      got.emplace_back(static_cast<int>(s - keys.slots().data()), sym);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(plan.takesBack, c.takesBack) << c.name;
  }
}

TEST(SpareKeys, MappingsRunOverAdjacentKeycodesAndKeepGroupsInPlace) {
  SpareKeys keys;
  keys.take({250, 251, 253});
  // The first group of all three, then the second group's first level of 250.
  bindInOrder(&keys, {{'a', 0}, {'b', 0}, {'c', 0}, {'d', 0}, {'e', 0}, {'f', 0}, {'g', 0}});
  const uint32_t v = kVoidSymbol;
  struct Case {
    const char* name;
    std::set<uint8_t> codes;
    std::vector<KeyMapping> want;
  } cases[] = {
      {"one keycode, one group", {253}, {{253, 1, 2, {'e', 'f'}}}},
      {"a run as wide as its widest key; a group below the last bound kept with VoidSymbol",
       {250, 251},
       {{250, 2, 4, {'a', 'b', 'g', v, 'c', 'd', 0, 0}}}},
      {"a gap starts another request",
       {250, 253},
       {{250, 1, 4, {'a', 'b', 'g', v}}, {253, 1, 2, {'e', 'f'}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys.mappings(c.codes), c.want) << c.name;

  Clock::time_point last{};
  EXPECT_EQ(keys.unbindAll(&last), std::set<uint8_t>({250, 251, 253}));
  EXPECT_EQ(last, kT0);
  EXPECT_EQ(keys.mappings({250}), std::vector<KeyMapping>({{250, 1, 2, {0, 0}}}));
}

TEST(SpareKeys, PressTimesRunFromWhenThePressesWereSent) {
  SpareKeys keys;
  keys.take({250});
  bindInOrder(&keys, {{'a', 0}, {'b', 0}});
  keys.sent(kT0);
  SpareKeys::pressed(keys.boundTo('a'), kT0 + Ms(5));
  keys.sent(kT0 + Ms(40));
  EXPECT_EQ(keys.boundTo('a')->used, kT0 + Ms(40));
  EXPECT_EQ(keys.boundTo('b')->used, kT0);  // not pressed since
}

}  // namespace
}  // namespace agent

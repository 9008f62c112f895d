#include "agent/keys/key_backend_linux.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace agent {
namespace {

using Clock = KeyAccessState::Clock;

// Each row starts from a fresh state and makes its changes at time 0; then whether a
// person asking for keys may ask again is read at 0 and later.
TEST(KeyAccessState, Transitions) {
  const Clock::time_point t0{};
  const auto minute = KeyAccessState::kAskAgainAfter;
  const base::Error asking("waiting"), refused("refused"), lost("lost");
  struct Case {
    const char* name;
    base::Error start;
    std::vector<std::function<bool(KeyAccessState&)>> steps;  // each with what it returns
    std::vector<bool> changed;
    KeyAccess access;
    std::string why;
    bool askAgainAt0, askAgainAfterAMinute;
  };
  auto settle = [&](base::Error e) { return [=](KeyAccessState& s) { return s.settle(e, t0); }; };
  auto lose = [&](KeyAccessState& s) { return s.lose(lost, t0); };
  const Case cases[] = {
      {"no consent needed", {}, {}, {}, KeyAccess::kReady, "", false, false},
      {"waiting for the answer", asking, {}, {}, KeyAccess::kAsking, "waiting", false, false},
      {"granted", asking, {settle({})}, {true}, KeyAccess::kReady, "", false, false},
      {"refused, asked again only after a while",
       asking,
       {settle(refused)},
       {true},
       KeyAccess::kRefused,
       "refused",
       false,
       true},
      {"answered once",
       asking,
       {settle({}), settle(refused)},
       {true, false},
       KeyAccess::kReady,
       "",
       false,
       false},
      {"lost, asked again at once",
       asking,
       {settle({}), lose},
       {true, true},
       KeyAccess::kLost,
       "lost",
       true,
       true},
      {"lost once", {}, {lose, lose}, {true, false}, KeyAccess::kLost, "lost", true, true},
      {"not lost while asking",
       asking,
       {lose},
       {false},
       KeyAccess::kAsking,
       "waiting",
       false,
       false},
      {"a refusal is not lost",
       asking,
       {settle(refused), lose},
       {true, false},
       KeyAccess::kRefused,
       "refused",
       false,
       true},
      {"no consent needed: nothing to settle",
       {},
       {settle(refused)},
       {false},
       KeyAccess::kReady,
       "",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyAccessState s(c.start);
    for (size_t i = 0; i < c.steps.size(); i++) EXPECT_EQ(c.steps[i](s), c.changed[i]) << i;
    EXPECT_EQ(s.access(), c.access);
    EXPECT_EQ(s.why().text(), c.why);
    EXPECT_EQ(s.why().ok(), c.why.empty());
    EXPECT_EQ(s.mayAskAgain(t0), c.askAgainAt0);
    EXPECT_EQ(s.mayAskAgain(t0 + minute - std::chrono::seconds(1)), c.askAgainAt0);
    EXPECT_EQ(s.mayAskAgain(t0 + minute), c.askAgainAfterAMinute);
  }
}

}  // namespace
}  // namespace agent

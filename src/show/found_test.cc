#include "show/found.h"

#include <gtest/gtest.h>

namespace show {
namespace {

TEST(Found, OneLineOfFieldsPerAgent) {
  struct Case {
    Found f;
    const char* want;
  };
  for (const Case& c : {
           Case{{"Deck Test", "10.0.0.2", 4470, "linux", true},
                "Deck Test\t10.0.0.2\t4470\tlinux\n"},
           Case{{"Küche", "fe80::1%eth0", 4471, "windows", false},
                "Küche\tfe80::1%eth0\t4471\twindows\n"},
           Case{{"no\tos\nhere", "10.0.0.3", 1, "", true}, "no os here\t10.0.0.3\t1\t\n"},
       })
    EXPECT_EQ(foundLine(c.f), c.want);
}

}  // namespace
}  // namespace show

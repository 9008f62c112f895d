#include "agent/advert.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

// Refusals come before any responder is asked, so they hold on every machine, with or
// without a responder.
TEST(Advert, RefusesWhatNoResponderCanRegister) {
  struct Case {
    std::string name;
    uint16_t port;
    const char* want;
  };
  for (const Case& c : {Case{"", 4470, "no instance name"}, Case{"Deck", 0, "port 0"},
                        Case{"", 0, "no instance name"}}) {
    std::unique_ptr<Advertisement> ad;
    base::Error err = advertise(c.name, c.port, &ad);
    EXPECT_TRUE(err) << c.want;
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(ad, nullptr);
  }
}

TEST(Advert, AcceptsAnOrdinaryInstance) {
  EXPECT_TRUE(checkAdvertisement("Deck Test", 4470).ok());
  EXPECT_TRUE(checkAdvertisement("Küche", 1).ok());
}

}  // namespace
}  // namespace agent

#include "base/env.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/testing_env.h"

namespace base {
namespace {

std::optional<std::string> read(const char* name) {
  std::string v;
  if (!lookupEnv(name, &v)) return std::nullopt;
  return v;
}

// Unset, empty and set told apart, non-ASCII kept, and each put back as it was.
TEST(Env, SetLookUpAndPutBack) {
  const char* name = "DECK_ENV_TEST";
  using Opt = std::optional<std::string>;
  const Opt values[] = {std::nullopt, "", "plain",
                        "K\xC3\xBC"
                        "che \xE2\x82\xAC"};
  for (const Opt& before : values) {
    for (const Opt& during : values) {
      setEnv(name, before ? &*before : nullptr);
      {
        ScopedEnv env(name, during);
        EXPECT_EQ(read(name), during);
        EXPECT_EQ(getEnv(name), during.value_or(""));
        env.set(name, "again");
        EXPECT_EQ(read(name), "again");
      }
      EXPECT_EQ(read(name), before)
          << before.value_or("(unset)") << " / " << during.value_or("(unset)");
    }
  }
  setEnv(name, nullptr);
}

}  // namespace
}  // namespace base

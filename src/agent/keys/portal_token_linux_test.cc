#include "agent/keys/portal_token_linux.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

// What goes on the bus from the user's file: libdbus aborts on a string that is not
// UTF-8, and the portal's tokens are short printable UUIDs.
TEST(PortalToken, Problems) {
  struct Case {
    std::string token;
    const char* problem;
  } cases[] = {
      {"3f6a1c2e-9b1d-4c55-8a0e-2d3f4b5c6d7e", ""},
      {"\u00e9t\u00e9", ""},
      {std::string(256, 'a'), ""},
      {"", "it is empty"},
      {std::string(257, 'a'), "it is over 256 bytes"},
      {"abc\xff", "it is not UTF-8"},
      {"ab\xc3", "it is not UTF-8"},
      {"a b", "it has a character that is not printable"},
      {"a\nb", "it has a character that is not printable"},
      {std::string("a\0b", 3), "it has a character that is not printable"},
  };
  for (const Case& c : cases) EXPECT_EQ(portalTokenProblem(c.token), c.problem) << c.token;
}

TEST(PortalToken, KeptReadAndDropped) {
  base::TempDir dir;
  base::Folder held = dir.held();
  PortalTokenStore store(held);
  EXPECT_EQ(store.read(), "");  // none yet
  store.keep("a b");            // not a token: not kept
  EXPECT_EQ(store.read(), "");
  store.keep("token-1");
  EXPECT_EQ(store.read(), "token-1");
  ASSERT_TRUE(
      base::writeFile(dir.path() / "portal-token", "  token-2\n", base::WriteHow::kPrivate).ok());
  EXPECT_EQ(store.read(), "token-2");  // as a user's editor may leave it
  ASSERT_TRUE(
      base::writeFile(dir.path() / "portal-token", "bad\x01", base::WriteHow::kPrivate).ok());
  EXPECT_EQ(store.read(), "");
}

}  // namespace
}  // namespace agent

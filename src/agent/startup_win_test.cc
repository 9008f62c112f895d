#include "agent/startup.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include "base/wide_win.h"

namespace agent {
namespace {

// Whatever escapeArg writes, the system's own parser reads back unchanged.
TEST(EscapeArgWindows, CommandLineToArgvReadsBack) {
  const std::vector<std::string> args = {"",
                                         "plain",
                                         R"(C:\Program Files\Deck\kestu8-deck.exe)",
                                         "-name=My Den",
                                         "tab\there",
                                         R"(a"b)",
                                         R"(a\"b)",
                                         R"(say "hi" now)",
                                         R"(trail\)",
                                         R"(with space\)",
                                         R"(-dir=C:\My Deck\)",
                                         R"(a\\b c\\)",
                                         R"(\\server\share\x y)",
                                         "-name=K\xC3\xBC"
                                         "che",
                                         R"(""")",
                                         R"(\ \" \\")"};
  // The first word is read by other rules, so it is a plain program name.
  std::string line = "deck.exe";
  for (const std::string& a : args) line += " " + escapeArg(a);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(base::widen(line).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(size_t(n), args.size() + 1) << line;
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(base::narrow(argv[i + 1]), args[i]) << line;
  LocalFree(argv);
}

}  // namespace
}  // namespace agent

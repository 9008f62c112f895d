#include "agent/startup.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

struct EscapeCase {
  const char* arg;
  const char* want;
};

// Shared with the Windows test, which reads each one back with CommandLineToArgvW.
const EscapeCase kEscapes[] = {
    {"", R"("")"},
    {"plain", "plain"},
    {"-port=5000", "-port=5000"},
    {R"(C:\Deck\kestu8-deck.exe)", R"(C:\Deck\kestu8-deck.exe)"},
    {R"(C:\Program Files\Deck\kestu8-deck.exe)", R"("C:\Program Files\Deck\kestu8-deck.exe")"},
    {"-name=My Den", R"("-name=My Den")"},
    {"tab\there", "\"tab\there\""},
    {R"(a"b)", R"(a\"b)"},
    {R"(a\"b)", R"(a\\\"b)"},
    {R"(say "hi" now)", R"("say \"hi\" now")"},
    {R"(trail\)", R"(trail\)"},
    {R"(two\\)", R"(two\\)"},
    {R"(with space\)", R"("with space\\")"},
    {R"(-dir=C:\My Deck\)", R"("-dir=C:\My Deck\\")"},
    {R"(a\\b c\\)", R"("a\\b c\\\\")"},
    {"-name=", "-name="},
    {"-name=K\xC3\xBC"
     "che",
     "-name=K\xC3\xBC"
     "che"},
};

TEST(EscapeArg, Table) {
  for (const EscapeCase& c : kEscapes) EXPECT_EQ(escapeArg(c.arg), c.want) << c.arg;
}

TEST(StartupCommandLine, ProgramThenOptions) {
  EXPECT_EQ(startupCommandLine(R"(C:\My Apps\kestu8-deck.exe)", {"-name=My Den", "-port=5000"}),
            R"("C:\My Apps\kestu8-deck.exe" "-name=My Den" -port=5000)");
  EXPECT_EQ(startupCommandLine(R"(C:\Deck\kestu8-deck.exe)", {}), R"(C:\Deck\kestu8-deck.exe)");
  EXPECT_EQ(startupCommandLine("deck", {"-dir=", "-name="}), R"(deck -dir= -name=)");
}

}  // namespace
}  // namespace agent

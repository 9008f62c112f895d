#include "agent/firewall_win.h"

#include <windows.h>
#include <gtest/gtest.h>

#include "agent/desktop.h"

namespace agent {
namespace {

constexpr wchar_t kProgram[] = L"C:\\Users\\Kim\\Programs\\KESTU8 Deck\\kestu8-deck.exe";

TEST(FirewallLine, OnlyAnEnabledInboundBlockOfThisProgram) {
  SetEnvironmentVariableW(L"DECK_TEST_PROGRAMS", L"C:\\Users\\Kim\\Programs");
  const FirewallRule block{kProgram, true, true, true};
  struct Case {
    const char* what;
    FirewallRule rule;
    bool line;
  } cases[] = {
      {"a block rule of the program", block, true},
      {"another case of letters",
       {L"c:\\users\\kim\\programs\\kestu8 deck\\KESTU8-DECK.EXE", true, true, true},
       true},
      {"a variable in the rule",
       {L"%DECK_TEST_PROGRAMS%\\KESTU8 Deck\\kestu8-deck.exe", true, true, true},
       true},
      {"disabled", {kProgram, false, true, true}, false},
      {"outbound", {kProgram, true, false, true}, false},
      {"an allow rule", {kProgram, true, true, false}, false},
      {"another program", {L"C:\\Other\\kestu8-deck.exe", true, true, true}, false},
      {"a rule of every program", {L"", true, true, true}, false},
  };
  for (const Case& c : cases) {
    std::string line =
        firewallLineFor({}, {FirewallRule{L"C:\\x.exe", true, true, false}, c.rule}, kProgram);
    EXPECT_EQ(!line.empty(), c.line) << c.what;
    if (c.line) EXPECT_NE(line.find("\"The firewall\""), std::string::npos) << line;
  }
  // Rules that could not be read say nothing, whatever was gathered.
  EXPECT_EQ(firewallLineFor(base::Error("E_ACCESSDENIED"), {block}, kProgram), "");
  SetEnvironmentVariableW(L"DECK_TEST_PROGRAMS", nullptr);
}

// Whatever this system's firewall interface does, reading it ends and blocks nothing here.
TEST(FirewallLine, ReadsTheSystemsRules) {
  std::vector<FirewallRule> rules;
  readFirewallRules(&rules);
  EXPECT_EQ(firewallLine(), "");
}

}  // namespace
}  // namespace agent

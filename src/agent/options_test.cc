#include "agent/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/desktop.h"

namespace agent {
namespace {

// The listing after its first line, as the process tests expect it too. Where the
// background mode is offered, the listing has it.
std::string listing() {
  std::string file = kBackgroundMode ? "agent-usage-windows.txt" : "agent-usage.txt";
  std::ifstream in(DECK_TESTDATA "/" + file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(body.empty()) << "tests/data/" << file;
  return "Usage of deck:\n" + body;
}

TEST(Options, UsageListing) { EXPECT_EQ(usage("deck"), listing()); }

struct Good {
  std::vector<std::string> args;
  int64_t port;
  std::string name, dir, startup;
  bool newKey;
  std::set<std::string> given;
  bool version = false;
};

TEST(Options, Accepted) {
  const Good cases[] = {
      {{}, 4470, "", "", "", false, {}},
      {{"-port", "5000"}, 5000, "", "", "", false, {"port"}},
      {{"-port=5000"}, 5000, "", "", "", false, {"port"}},
      {{"--port", "5000"}, 5000, "", "", "", false, {"port"}},
      {{"--port=5000"}, 5000, "", "", "", false, {"port"}},
      {{"-port", "0x10"}, 16, "", "", "", false, {"port"}},
      {{"-port", "010"}, 8, "", "", "", false, {"port"}},
      {{"-port", "0b11"}, 3, "", "", "", false, {"port"}},
      {{"-port", "0o17"}, 15, "", "", "", false, {"port"}},
      {{"-port", "4_470"}, 4470, "", "", "", false, {"port"}},
      {{"-port", "+7"}, 7, "", "", "", false, {"port"}},
      {{"-port", "0"}, 0, "", "", "", false, {"port"}},
      {{"-port", "65535"}, 65535, "", "", "", false, {"port"}},
      {{"-port", "0xffff"}, 65535, "", "", "", false, {"port"}},
      {{"-port", "1", "--"}, 1, "", "", "", false, {"port"}},
      {{"-version"}, 4470, "", "", "", false, {"version"}, true},
      {{"-version", "-startup", "on"}, 4470, "", "", "on", false, {"startup", "version"}, true},
      {{"-port", "1", "-port", "2"}, 2, "", "", "", false, {"port"}},
      {{"-name="}, 4470, "", "", "", false, {"name"}},
      {{"-name", "Den Kitchen"}, 4470, "Den Kitchen", "", "", false, {"name"}},
      {{"-name=a=b"}, 4470, "a=b", "", "", false, {"name"}},
      {{"-name", "-port"}, 4470, "-port", "", "", false, {"name"}},
      {{"-dir", "x/y", "-startup", "on"}, 4470, "", "x/y", "on", false, {"dir", "startup"}},
      {{"-new-key"}, 4470, "", "", "", true, {"new-key"}},
      {{"-new-key=true"}, 4470, "", "", "", true, {"new-key"}},
      {{"-new-key=false"}, 4470, "", "", "", false, {"new-key"}},
      {{"-new-key=T"}, 4470, "", "", "", true, {"new-key"}},
      {{"-new-key=0"}, 4470, "", "", "", false, {"new-key"}},
  };
  for (const Good& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Options o;
    std::string msg;
    ASSERT_EQ(parseOptions(c.args, "deck", &o, &msg), ParseOutcome::kRun) << msg;
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.startup, c.startup);
    EXPECT_EQ(o.newKey, c.newKey);
    EXPECT_EQ(o.given, c.given);
    EXPECT_EQ(o.version, c.version);
  }
}

TEST(Options, Refused) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      // The port's range is checked where it is read, before anything is done.
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port: value out of range"},
      {{"-port", "65536"}, "invalid value \"65536\" for flag -port: value out of range"},
      {{"-port=70000"}, "invalid value \"70000\" for flag -port: value out of range"},
      {{"-port", "0x10000"}, "invalid value \"0x10000\" for flag -port: value out of range"},
      // Nothing may follow the options: a word there was meant for something.
      {{"word", "-port", "5000"}, "unexpected argument: \"word\""},
      {{"-", "-port", "5000"}, "unexpected argument: \"-\""},
      {{"--", "-port", "5000"}, "unexpected argument: \"-port\""},
      {{"-port", "1", "--", "-bogus"}, "unexpected argument: \"-bogus\""},
      // A switch takes no separate value: "false" is a word left over.
      {{"-new-key", "false"}, "unexpected argument: \"false\""},
      {{"-startup", "on", "extra"}, "unexpected argument: \"extra\""},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-port", "1", "-dir"}, "flag needs an argument: -dir"},
      {{"-new-key=yes"}, "invalid boolean value \"yes\" for -new-key: parse error"},
      {{"-new-key="}, "invalid boolean value \"\" for -new-key: parse error"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"---port"}, "bad flag syntax: ---port"},
  };
  for (const auto& [args, complaint] : cases) {
    SCOPED_TRACE(complaint);
    Options o;
    std::string msg;
    ASSERT_EQ(parseOptions(args, "deck", &o, &msg), ParseOutcome::kBad);
    EXPECT_EQ(msg, complaint + "\n" + listing());
  }
}

TEST(Options, Help) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"-help"},
                                        {"--help"},
                                        {"-?"},
                                        {"/?"},
                                        {"-port", "1", "/?"},
                                        {"-port", "1", "-h", "-bogus"},
                                        {"-h", "word"}}) {
    Options o;
    std::string msg;
    EXPECT_EQ(parseOptions(args, "deck", &o, &msg), ParseOutcome::kHelp);
    EXPECT_EQ(msg, listing());
  }
}

TEST(Options, CarriedInByteOrderOfNames) {
  Options o;
  std::string msg;
  ASSERT_EQ(
      parseOptions({"-startup", "on", "-port", "5000", "-new-key", "-name", "Den", "-version"},
                   "deck", &o, &msg),
      ParseOutcome::kRun);
  EXPECT_EQ(carriedOptions(o), (std::vector<std::string>{"-name=Den", "-port=5000"}));

  Options d;
  ASSERT_EQ(parseOptions({"-port", "4470", "-name=", "-dir="}, "deck", &d, &msg),
            ParseOutcome::kRun);
  EXPECT_EQ(carriedOptions(d), (std::vector<std::string>{"-dir=", "-name=", "-port=4470"}));

  // The start at sign-in adds the background mode itself; the one given is not carried.
  if (kBackgroundMode) {
    Options b;
    ASSERT_EQ(parseOptions({"-background", "-startup", "on", "-port", "4471"}, "deck", &b, &msg),
              ParseOutcome::kRun);
    EXPECT_TRUE(b.background);
    EXPECT_EQ(carriedOptions(b), (std::vector<std::string>{"-port=4471"}));
  }
}

TEST(Options, CarriedDirIsAbsolute) {
  Options o;
  std::string msg;
  ASSERT_EQ(parseOptions({"-dir", "rel/./x/"}, "deck", &o, &msg), ParseOutcome::kRun);
  auto carried = carriedOptions(o);
  ASSERT_EQ(carried.size(), 1u);
  std::filesystem::path p = carried[0].substr(5);
  EXPECT_EQ(carried[0].substr(0, 5), "-dir=");
  EXPECT_TRUE(p.is_absolute()) << carried[0];
  EXPECT_EQ(p, (std::filesystem::current_path() / "rel" / "x").lexically_normal());
}

}  // namespace
}  // namespace agent

/*
 * Checks the flag parser through its public functions, comparing whole messages and listings
 * rather than fragments. Most parsing tests build a Fixture, whose FlagSet writes into the
 * Fixture's own members, run parse or parseAll on a list of arguments, then look at the outcome,
 * the message and what was set. Port and Bool skip the set and call a flag's setter or parseBool
 * directly. Each case starts from fresh variables, because values and given would otherwise carry
 * over.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Passes parseInt64's answer straight through, so its reasons reach the complaint with no range
// check added.
Flag intFlag(const char* name, const char* help, const char* defaultText, int64_t* dst) {
  return {name, FlagKind::kInt, help, defaultText,
          [dst](const std::string& v) { return parseInt64(v, dst); }};
}

// One flag of each kind; "wait" refuses everything but "1s" with its own reason.
struct Fixture {
  int64_t count = 0;
  std::string label;
  bool quiet = false;
  std::string wait;
  FlagSet fs;

  // The setters hold pointers to this object's members, and "wait" holds this itself. A copied
  // Fixture would have flags that still write into the first one, so each test builds its own in
  // place.
  Fixture() {
    fs.program = "prog";
    fs.preamble = "  prog [flags] WORD\n";
    fs.flags = {
        intFlag("count", "how many", "3", &count),
        stringFlag("label", "what to call it", nullptr, &label),
        boolFlag("quiet", "say less", &quiet),
        Flag{"wait", FlagKind::kDuration, "how long", "1s",
             [this](const std::string& v) {
               if (v != "1s") return base::Error("only one second");
               wait = v;
               return base::Error();
             }},
    };
  }
};

// The exact listing, shared by the complaint and help tests. "-label" and "-quiet" show no default
// because their default text is null, and "-quiet" names no type because it is a switch.
const char kUsage[] =
    "Usage of prog:\n"
    "  prog [flags] WORD\n"
    "  -count int\n"
    "    \thow many (default 3)\n"
    "  -label string\n"
    "    \twhat to call it\n"
    "  -quiet\n"
    "    \tsay less\n"
    "  -wait duration\n"
    "    \thow long (default 1s)\n";

TEST(Flags, Usage) { EXPECT_EQ(Fixture().fs.usage(), kUsage); }

// Here rest is an index into args: in "-wait 1s -- -count" the "--" is stepped over, giving 3, and
// "-count" is left as a word that is not in given.
TEST(Flags, RestAndGiven) {
  struct Case {
    std::vector<std::string> args;
    size_t rest;
    std::set<std::string> given;
  } cases[] = {
      {{}, 0, {}},
      {{"word", "-count", "1"}, 0, {}},
      {{"-count", "1", "word", "-quiet"}, 2, {"count"}},
      {{"-quiet=false", "--label=x"}, 2, {"label", "quiet"}},
      {{"-wait", "1s", "--", "-count"}, 3, {"wait"}},
      {{"-", "x"}, 0, {}},
      // A switch leaves the next word alone; a duration takes it.
      {{"-quiet", "1s"}, 1, {"quiet"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // No case expects 99, so a parse that forgot to write rest would be noticed.
    size_t rest = 99;
    std::string msg;
    ASSERT_EQ(f.fs.parse(c.args, &rest, &msg), FlagOutcome::kRun) << msg;
    EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(f.fs.given, c.given) << testing::PrintToString(c.args);
    EXPECT_EQ(msg, "");
  }
}

// A complaint is the reason, a newline and the full usage. In "--=x" two dashes are taken off and
// the name would start with '=', which is bad syntax rather than an unknown flag.
TEST(Flags, Complaints) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-wait", "2s"}, "invalid value \"2s\" for flag -wait: only one second"},
      {{"-wait"}, "flag needs an argument: -wait"},
      {{"-count", "a\"b"}, "invalid value \"a\\\"b\" for flag -count: parse error"},
      {{"-quiet=2"}, "invalid boolean value \"2\" for -quiet: parse error"},
      {{"-count", "1", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, complaint] : cases) {
    Fixture f;
    size_t rest = 99;
    std::string msg;
    EXPECT_EQ(f.fs.parse(args, &rest, &msg), FlagOutcome::kBad);
    EXPECT_EQ(msg, complaint + "\n" + kUsage);
  }
}

TEST(Flags, Help) {
  // The first case shows that help ends the parse at once: the undefined "-nope" after it is not
  // complained about, and the "=x" is ignored.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-count", "1", "--help=x", "-nope"},
                                             {"-h"},
                                             {"-?"},
                                             {"--?"},
                                             {"/?"},
                                             {"-quiet", "/?"}}) {
    Fixture f;
    size_t rest = 99;
    std::string msg;
    EXPECT_EQ(f.fs.parse(args, &rest, &msg), FlagOutcome::kHelp) << testing::PrintToString(args);
    EXPECT_EQ(msg, kUsage);
  }
  // "/?" is help only where a flag could stand: as a value or after the flags it is a word.
  Fixture f;
  size_t rest = 99;
  std::string msg;
  // "-label" takes the first "/?" as its value, and "word" at index 2 ends the flags before the
  // second is looked at.
  EXPECT_EQ(f.fs.parse({"-label", "/?", "word", "/?"}, &rest, &msg), FlagOutcome::kRun);
  EXPECT_EQ(f.label, "/?");
  EXPECT_EQ(rest, 2u);
}

// "-quiet false" fails because the switch does not take the next word, so "false" is left at index
// 1. With "-nope word" the flag's own complaint comes first and the leftover word is not
// mentioned.
TEST(Flags, NothingLeftOver) {
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"word"}, "unexpected argument: \"word\""},
      {{"-quiet", "false"}, "unexpected argument: \"false\""},
      {{"-count", "1", "--", "-count"}, "unexpected argument: \"-count\""},
      {{"-", "x"}, "unexpected argument: \"-\""},
      {{"-nope", "word"}, "flag provided but not defined: -nope"},
  };
  for (const auto& [args, complaint] : bad) {
    Fixture f;
    std::string msg;
    EXPECT_EQ(f.fs.parseAll(args, &msg), FlagOutcome::kBad);
    EXPECT_EQ(msg, complaint + "\n" + kUsage);
  }
  // A closing "--" is consumed, so in "-count 2 --" rest equals the number of arguments and
  // nothing is left over.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"-count", "2", "--"}, {"-quiet=false"}}) {
    Fixture f;
    std::string msg;
    EXPECT_EQ(f.fs.parseAll(args, &msg), FlagOutcome::kRun) << msg;
    EXPECT_EQ(msg, "");
  }
  Fixture f;
  std::string msg;
  // Help is returned before leftovers are judged, so "word" does not turn it into a complaint.
  EXPECT_EQ(f.fs.parseAll({"/?", "word"}, &msg), FlagOutcome::kHelp);
}

TEST(Flags, Port) {
  const std::pair<const char*, int> good[] = {
      {"0", 0},    {"4470", 4470}, {"65535", 65535}, {"+7", 7},         {"0x10", 16}, {"010", 8},
      {"0b11", 3}, {"0o17", 15},   {"4_470", 4470},  {"0xFFFF", 65535}, {"-0", 0},
  };
  for (const auto& [text, want] : good) {
    // Starts at 1, which no case expects, so "0" and "-0" must really be written.
    uint16_t port = 1;
    Flag f = portFlag("port", "the port", "4470", &port);
    EXPECT_TRUE(f.set(text).ok()) << text;
    EXPECT_EQ(port, want) << text;
  }
  // The range refusals come from two places: 65536 fits an int64_t and fails the port check, while
  // the twenty nines already overflow 64 bits in parseInt64.
  const std::pair<const char*, const char*> bad[] = {
      {"65536", "value out of range"},
      {"-1", "value out of range"},
      {"0x10000", "value out of range"},
      {"70000", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"", "parse error"},
      {"4470x", "parse error"},
      {"1.5", "parse error"},
      {"_1", "parse error"},
      {" 1", "parse error"},
  };
  for (const auto& [text, why] : bad) {
    uint16_t port = 1234;
    Flag f = portFlag("port", "the port", "4470", &port);
    EXPECT_EQ(f.set(text).text(), why) << text;
    EXPECT_EQ(port, 1234) << text;  // a refused value leaves the flag alone
  }
  // A null destination will do here, since it is only stored and the setter is not called.
  EXPECT_EQ(portFlag("port", "h", nullptr, nullptr).kind, FlagKind::kInt);  // listed as "int"
}

TEST(Flags, Bool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected answer, so a parseBool that returned true without
    // writing would fail.
    bool b = false;
    EXPECT_TRUE(parseBool(t, &b) && b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(parseBool(t, &b) && !b) << t;
  }
  for (const char* t : {"", "yes", "tRUE", "on", " 1"}) {
    // A refused text must leave the switch as it was, here true.
    bool b = true;
    EXPECT_FALSE(parseBool(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
}

}  // namespace
}  // namespace base

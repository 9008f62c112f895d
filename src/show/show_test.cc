#include "show/show.h"

#include <gtest/gtest.h>

namespace show {
namespace {

using std::chrono::milliseconds;

struct Parsed {
  int status;
  Options o;
  std::string message;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.status = parseOptions(args, "show", &p.o, &p.message);
  return p;
}

TEST(ShowOptions, GoOn) {
  Parsed p = parse({"-port", "5000", "--key=ab cd", "-source=127.0.0.2", "-timeout", "1.5s", "host",
                    "type", "hello world"});
  ASSERT_EQ(p.status, -1) << p.message;
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(p.o.port, 5000);
  EXPECT_EQ(p.o.key, "ab cd");
  EXPECT_EQ(p.o.source, "127.0.0.2");
  EXPECT_EQ(p.o.timeout, milliseconds(1500));
  EXPECT_EQ(p.o.host, "host");
  EXPECT_TRUE(p.o.hasOp);
  EXPECT_EQ(p.o.op, "type");
  EXPECT_EQ(p.o.arg, "hello world");

  p = parse({"-raw", "-keyfile", "k", "--", "-host-"});
  ASSERT_EQ(p.status, -1) << p.message;
  EXPECT_TRUE(p.o.raw);
  EXPECT_EQ(p.o.host, "-host-");
  EXPECT_FALSE(p.o.hasOp);

  p = parse({"-raw=false", "-browse"});
  ASSERT_EQ(p.status, -1) << p.message;
  EXPECT_TRUE(p.o.browse);
  EXPECT_FALSE(p.o.raw);

  // The agent's whole-number syntax for the port, the same flag as the agent's.
  for (auto [text, port] : std::vector<std::pair<const char*, int>>{
           {"0x10", 16}, {"4_470", 4470}, {"+7", 7}, {"65535", 65535}, {"0", 0}}) {
    p = parse({"-port", text, "h"});
    ASSERT_EQ(p.status, -1) << text << p.message;
    EXPECT_EQ(p.o.port, port) << text;
  }

  // The version alone, whatever else is there or missing.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-version", "-browse", "h"}, {"-key", "k", "-version", "h", "keys"}}) {
    p = parse(args);
    ASSERT_EQ(p.status, -1) << p.message;
    EXPECT_TRUE(p.o.version);
  }

  // An operation that takes no argument, one given an empty one, raw text, an unknown
  // operation: the agent answers them.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"h", "hello"},
                                                                             {"h", "refresh"},
                                                                             {"h", "type", ""},
                                                                             {"-raw", "h", "{}"},
                                                                             {"h", "nosuch"}}) {
    p = parse(args);
    EXPECT_EQ(p.status, -1) << testing::PrintToString(args) << p.message;
  }
}

TEST(ShowOptions, Ends) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first;  // the message's first line
  } cases[] = {
      {{"-h"}, 0, "Usage of show:"},
      {{"--help", "-nonsense"}, 0, "Usage of show:"},
      {{"-nonsense", "h"}, 2, "flag provided but not defined: -nonsense"},
      {{"-port", "x", "h"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=70000", "h"}, 2, "invalid value \"70000\" for flag -port: value out of range"},
      {{"-port=-1", "h"}, 2, "invalid value \"-1\" for flag -port: value out of range"},
      {{"-raw=maybe", "h"}, 2, "invalid boolean value \"maybe\" for -raw: parse error"},
      {{"-timeout", "soon", "h"}, 2, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"h", "-key"}, -1, ""},
      {{"-key"}, 2, "flag needs an argument: -key"},
      {{"---key", "k", "h"}, 2, "bad flag syntax: ---key"},
      {{"-key", "k"}, 2, "which agent? give its HOST"},
      {{"-key", "k", "-keyfile", "f", "h"}, 2, "give -key or -keyfile, not both"},
      {{"h", "op", "arg", "more"}, 2, "too many arguments: put ARG in quotes"},
      {{"-browse", "h"}, 2, "-browse takes no HOST"},
      {{"-?"}, 0, "Usage of show:"},
      {{"/?", "h"}, 0, "Usage of show:"},
      {{"-port", "0x10000", "h"},
       2,
       "invalid value \"0x10000\" for flag -port: value out of range"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error"},
      // A missing argument is named, with an example.
      {{"h", "keys"}, 2, "missing COMBO: keys COMBO, e.g. keys ctrl+shift+esc"},
      {{"h", "type"}, 2, "missing TEXT: type TEXT, e.g. type \"Hello there\""},
      {{"h", "open"}, 2, "missing TARGET: open TARGET, e.g. open https://example.com"},
      {{"h", "run"}, 2, "missing SCRIPT: run SCRIPT, e.g. run Backup"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, c.status) << c.args[0];
    EXPECT_EQ(p.message.substr(0, p.message.find('\n')), c.first) << c.args[0];
    if (c.status >= 0) {
      EXPECT_NE(p.message.find("  -timeout duration\n    \t"), std::string::npos);
    }
  }
}

TEST(ShowOptions, Usage) {
  Parsed p = parse({"-h"});
  EXPECT_NE(p.message.find("  -port int\n    \tthe agent's port (default 4470)\n"),
            std::string::npos);
  EXPECT_NE(p.message.find("  -raw\n    \t"), std::string::npos);
  // Alphabetical.
  EXPECT_LT(p.message.find("  -browse"), p.message.find("  -key "));
  EXPECT_LT(p.message.find("  -key "), p.message.find("  -keyfile "));
  EXPECT_LT(p.message.find("  -source "), p.message.find("  -timeout "));
  // Every operation, with what it takes and an example of it, before the options.
  const std::pair<const char*, const char*> ops[] = {
      {"hello\n", "show -keyfile key.txt 192.168.1.20 hello\n"},
      {"keys COMBO\n", "show -keyfile key.txt 192.168.1.20 keys ctrl+shift+esc\n"},
      {"type TEXT\n", "show -keyfile key.txt 192.168.1.20 type \"Hello there\"\n"},
      {"open TARGET\n", "show -keyfile key.txt 192.168.1.20 open https://example.com\n"},
      {"run SCRIPT\n", "show -keyfile key.txt 192.168.1.20 run Backup\n"},
      {"refresh\n", "show -keyfile key.txt 192.168.1.20 refresh\n"},
  };
  size_t options = p.message.find("\nOptions:\n");
  for (const auto& [op, example] : ops) {
    size_t at = p.message.find(std::string("\n  ") + op);
    ASSERT_NE(at, std::string::npos) << op;
    EXPECT_LT(at, options) << op;
    EXPECT_NE(p.message.find(std::string("\te.g. ") + example, at), std::string::npos) << op;
  }
  // The exit statuses, as run returns them.
  size_t statuses = p.message.find("\nExit status:\n");
  ASSERT_NE(statuses, std::string::npos);
  for (int s : {kOK, kRefused, kNoAnswer, kWrongKey})
    EXPECT_NE(p.message.find(std::to_string(s) + " ", statuses), std::string::npos) << s;
  EXPECT_NE(kWrongKey, kNoAnswer);
}

TEST(ShowOptions, Durations) {
  struct Case {
    const char* text;
    bool ok;
    long long ms;
  } cases[] = {
      {"10s", true, 10000}, {"1.5s", true, 1500}, {"300ms", true, 300}, {"1m30s", true, 90000},
      {"2", true, 2000},    {"0.25", true, 250},  {"0", true, 0},       {"1h", true, 3600000},
      {"", false, 0},       {"s", false, 0},      {"5x", false, 0},     {"1.2.3s", false, 0},
      {"5 s", false, 0},    {"1m30", false, 0},
  };
  for (const Case& c : cases) {
    milliseconds d{-7};
    EXPECT_EQ(parseDuration(c.text, &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.count(), c.ms) << c.text;
    }
  }
}

TEST(ShowLines, Split) {
  struct Case {
    const char* line;
    bool ok;
    const char* op;
    const char* arg;
  } cases[] = {
      {"hello", true, "hello", ""},
      {"type two  words ", true, "type", "two  words "},
      {"keys ctrl+c\r", true, "keys", "ctrl+c"},
      {"refresh ", true, "refresh", ""},
      {"", false, "", ""},
      {" \t\r", false, "", ""},
  };
  for (const Case& c : cases) {
    deckwire::Request r;
    EXPECT_EQ(parseLine(c.line, &r), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.arg, c.arg);
  }
}

}  // namespace
}  // namespace show

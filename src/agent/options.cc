// The option parser is written here rather than taken from a library: the agent's
// messages, its usage listing and its value syntax (whole numbers with base prefixes and
// digit separators, the twelve spellings of a switch value) are a fixed, user-visible
// form that no C++ option library produces.
#include "agent/options.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "agent/env.h"
#include "agent/keyfile.h"
#include "deckwire/text.h"

namespace agent {
namespace {

enum class Kind { Int, Text, Switch };

struct Option {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  ///< shown as " (default %s)" when set
};

// Alphabetical, which is the listing's order.
const Option kOptions[] = {
    {"dir", Kind::Text, "where the key and the script list are kept (default: your settings folder)", nullptr},
    {"name", Kind::Text, "the name the Show lists this computer by (default: the computer's name)", nullptr},
    {"new-key", Kind::Switch, "make a new pairing key; every paired Show has to be paired again", nullptr},
    {"port", Kind::Int, "the port to listen on", "4470"},
    {"startup", Kind::Text, "\"on\" to start when you sign in, \"off\" to stop that", nullptr},
};

const Option* findOption(const std::string& name) {
  for (const Option& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

NumErr parseUint(std::string_view s0, uint64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return NumErr::Syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n > (UINT64_MAX - d) / base) return NumErr::Range;
    n = n * base + d;
  }
  if (underscores && !underscoreOK(s0)) return NumErr::Syntax;
  *out = n;
  return NumErr::None;
}

// A whole number as the option syntax takes it: an optional sign, then decimal, or 0x,
// 0o, 0b or a leading 0 for octal, with "_" between digits.
NumErr parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return NumErr::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (NumErr e = parseUint(s, &u); e != NumErr::None) return e;
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return NumErr::Range;
  if (neg && u > cutoff) return NumErr::Range;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumErr::None;
}

bool parseSwitch(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : yes)
    if (v == s) return *out = true, true;
  for (const char* s : no)
    if (v == s) return *out = false, true;
  return false;
}

// Sets the option; on a bad value returns the complaint.
std::string setValue(Options* o, const Option& opt, const std::string& value) {
  std::string name = opt.name;
  if (opt.kind == Kind::Int) {
    int64_t n = 0;
    NumErr e = parseInt64(value, &n);
    if (e != NumErr::None)
      return "invalid value " + deckwire::quote(value) + " for flag -" + name + ": " +
             (e == NumErr::Range ? "value out of range" : "parse error");
    o->port = n;
  } else if (opt.kind == Kind::Switch) {
    bool b = false;
    if (!parseSwitch(value, &b))
      return "invalid boolean value " + deckwire::quote(value) + " for -" + name + ": parse error";
    o->newKey = b;
  } else if (name == "name") {
    o->name = value;
  } else if (name == "dir") {
    o->dir = value;
  } else {
    o->startup = value;
  }
  return "";
}

}  // namespace

std::string usage(const std::string& progName) {
  std::string out = "Usage of " + progName + ":\n";
  for (const Option& o : kOptions) {
    out += "  -";
    out += o.name;
    if (o.kind == Kind::Int) out += " int";
    if (o.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += o.help;
    if (o.defaultText) {
      out += " (default ";
      out += o.defaultText;
      out += ")";
    }
    out += "\n";
  }
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& progName,
                          Options* out, std::string* message) {
  auto bad = [&](const std::string& complaint) {
    *message = complaint + "\n" + usage(progName);
    return ParseOutcome::Bad;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* opt = findOption(name);
    if (!opt) {
      if (name == "help" || name == "h") {
        *message = usage(progName);
        return ParseOutcome::Help;
      }
      return bad("flag provided but not defined: -" + name);
    }
    if (opt->kind == Kind::Switch) {
      // A switch never takes the next argument: "-new-key false" is the switch, then a word.
      if (!hasValue) value = "true";
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return bad("flag needs an argument: -" + name);
    }
    if (std::string complaint = setValue(out, *opt, value); !complaint.empty()) return bad(complaint);
    out->given.insert(name);
  }
  return ParseOutcome::Run;
}

std::vector<std::string> carriedOptions(const Options& o) {
  std::vector<std::string> carried;
  // std::set keeps the names in byte order, which is the order they are carried in.
  for (const std::string& name : o.given) {
    if (name == "startup" || name == "new-key") continue;
    std::string value;
    if (name == "port") {
      value = std::to_string(o.port);
    } else if (name == "name") {
      value = o.name;
    } else if (name == "dir") {
      value = o.dir;
      if (!value.empty()) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(pathFromUtf8(value), ec);
        if (!ec) value = pathToUtf8(joinClean(abs, ""));
      }
    }
    carried.push_back("-" + name + "=" + value);
  }
  return carried;
}

}  // namespace agent

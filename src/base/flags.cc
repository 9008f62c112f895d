// The flag parser is written here rather than taken from a library: the messages, the
// usage listing and the value syntax (whole numbers with base prefixes and digit
// separators, the twelve spellings of a switch value) are a fixed, user-visible form
// that no C++ option library produces.
#include "base/flags.h"

#include <string_view>

#include "base/text.h"

namespace base {
namespace {

// Setting bit 0x20 folds A-Z onto a-z and leaves digits as they are. Other characters may change
// too ('[' becomes '{'), but none of them lands in a-z, so a range test on the result accepts
// letters only.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for the rest. So "1_000" and "0x_10" pass, while "_1", "1__2" and "1_" do not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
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

const char kSyntax[] = "parse error";
const char kRange[] = "value out of range";

// Takes a number whose sign parseInt64 has already removed, so the second sign of "+-5" is a parse
// error. *out is written only on success.
base::Error parseUint(std::string_view s0, uint64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return base::Error(kSyntax);
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: "0x" alone falls through to octal, where 'x'
    // is too large a digit. A plain "0" goes that way too; nothing is left to read and n stays 0.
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
      return base::Error(kSyntax);
    }
    if (d >= base) return base::Error(kSyntax);
    // Tested before multiplying, since a wrapped product could look valid: n * base + d fits
    // exactly when n is at most (UINT64_MAX - d) / base.
    if (n > (UINT64_MAX - d) / base) return base::Error(kRange);
    n = n * base + d;
  }
  // The loop skips underscores wherever they stand. The check gets s0, not s, because in "0x_10"
  // it is the prefix that allows the underscore.
  if (underscores && !underscoreOK(s0)) return base::Error(kSyntax);
  *out = n;
  return {};
}

}  // namespace

base::Error parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return base::Error(kSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (auto err = parseUint(s, &u)) return err;
  // The negative side reaches one further: 2^63 itself is refused as a positive number, but with a
  // minus it is the smallest int64_t. The negation is done unsigned because +2^63 has no int64_t
  // form.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && u >= cutoff) return base::Error(kRange);
  if (neg && u > cutoff) return base::Error(kRange);
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return {};
}

namespace {

// The space is part of the name, so a switch, which gets "", is listed without a trailing one.
const char* typeName(FlagKind k) {
  switch (k) {
    case FlagKind::kInt:
      return " int";
    case FlagKind::kString:
      return " string";
    case FlagKind::kDuration:
      return " duration";
    case FlagKind::kBool:
      break;
  }
  return "";
}

}  // namespace

// Compares whole spellings, so "tRUE" is refused. *out keeps its value when the result is false.
bool parseBool(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : yes)
    if (v == s) return *out = true, true;
  for (const char* s : no)
    if (v == s) return *out = false, true;
  return false;
}

Flag portFlag(const char* name, const char* help, const char* defaultText, uint16_t* dst) {
  // The setter keeps the pointer, so the variable must live as long as the flag may be set.
  return {name, FlagKind::kInt, help, defaultText, [dst](const std::string& v) {
            int64_t n = 0;
            if (auto err = parseInt64(v, &n)) return err;
            // Checked before narrowing, as 65536 would turn into port 0.
            if (n < 0 || n > 65535) return base::Error(kRange);
            *dst = static_cast<uint16_t>(n);
            return base::Error();
          }};
}

Flag stringFlag(const char* name, const char* help, const char* defaultText, std::string* dst) {
  return {name, FlagKind::kString, help, defaultText, [dst](const std::string& v) {
            *dst = v;
            return base::Error();
          }};
}

Flag boolFlag(const char* name, const char* help, bool* dst) {
  return {name, FlagKind::kBool, help, nullptr, [dst](const std::string& v) {
            return parseBool(v, dst) ? base::Error() : base::Error(kSyntax);
          }};
}

std::string FlagSet::usage() const {
  // The preamble goes in as it stands, so it must end its own last line.
  std::string out = "Usage of " + program + ":\n" + preamble;
  for (const Flag& f : flags) {
    out += std::string("  -") + f.name + typeName(f.kind) + "\n    \t" + f.help;
    if (f.defaultText) out += std::string(" (default ") + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

FlagOutcome FlagSet::parse(const std::vector<std::string>& args, size_t* rest,
                           std::string* message) {
  auto bad = [&](const std::string& text) {
    *message = complaint(text);
    return FlagOutcome::kBad;
  };
  size_t i = 0;
  for (; i < args.size();) {
    const std::string& s = args[i];
    // The Windows way of asking for help, which a Windows user tries first.
    if (s == "/?") {
      *message = usage();
      return FlagOutcome::kHelp;
    }
    // A lone "-" is an ordinary argument and ends the flags, like any word.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      i++;
      break;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + s);
    // Steps past the flag now, so that args[i] below is its possible value.
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-label=a=b" gives "a=b". hasValue tells "-quiet=", an empty
    // value that is refused, from a bare "-quiet".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (name == f.name) flag = &f;
    if (!flag) {
      // Asked only after the lookup, so a program may define a flag "h" or "help" of its own.
      if (name == "help" || name == "h" || name == "?") {
        *message = usage();
        return FlagOutcome::kHelp;
      }
      return bad("flag provided but not defined: -" + name);
    }
    bool isBool = flag->kind == FlagKind::kBool;
    // A switch never takes the next argument: "-raw false" is the switch, then a word.
    if (isBool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return bad("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: "-label -quiet" sets the label to
      // "-quiet".
      value = args[i++];
    }
    if (auto err = flag->set(value)) {
      if (isBool)
        return bad("invalid boolean value " + base::quote(value) + " for -" + name + ": " +
                   err.text());
      return bad("invalid value " + base::quote(value) + " for flag -" + name + ": " + err.text());
    }
    // Reached only once the value is accepted. Flags set before a later complaint stay set and
    // stay in given.
    given.insert(name);
  }
  *rest = i;
  return FlagOutcome::kRun;
}

FlagOutcome FlagSet::parseAll(const std::vector<std::string>& args, std::string* message) {
  size_t rest = 0;
  FlagOutcome outcome = parse(args, &rest, message);
  if (outcome != FlagOutcome::kRun || rest == args.size()) return outcome;
  *message = complaint("unexpected argument: " + base::quote(args[rest]));
  return FlagOutcome::kBad;
}

}  // namespace base

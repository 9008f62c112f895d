// The Show's command line, parsed the way the agent parses its own: single or double
// dash, "=value" or a separate value, switches alone or with "=true"/"=false".
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "deckwire/text.h"
#include "show/show.h"

namespace show {
namespace {

struct Flag {
  const char* name;
  const char* type;  ///< "" for a switch
  const char* help;
  const char* def;   ///< shown as " (default %s)" when not null
  std::function<bool(const std::string&, std::string* why)> set;
};

bool parseBool(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* s : yes)
    if (v == s) return *out = true, true;
  for (const char* s : no)
    if (v == s) return *out = false, true;
  return false;
}

std::vector<Flag> flags(Options* o) {
  auto text = [](std::string* dst) {
    return [dst](const std::string& v, std::string*) { return *dst = v, true; };
  };
  auto sw = [](bool* dst) {
    return [dst](const std::string& v, std::string* why) {
      if (parseBool(v, dst)) return true;
      *why = "parse error";
      return false;
    };
  };
  // Alphabetical, the order of the usage listing.
  return {
      {"browse", "", "list the agents that announce themselves on the local network", nullptr,
       sw(&o->browse)},
      {"key", "string", "the pairing key, as the agent's banner shows it", nullptr, text(&o->key)},
      {"keyfile", "string", "a file holding the pairing key (white space around it is ignored)",
       nullptr, text(&o->keyFile)},
      {"port", "int", "the agent's port", "4470",
       [o](const std::string& v, std::string* why) {
         long long n = 0;
         const char* b = v.data();
         const char* e = b + v.size();
         if (b != e && *b == '+') ++b;
         auto [p, ec] = std::from_chars(b, e, n);
         if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == e && (n < 0 || n > 65535))) {
           *why = "value out of range";
           return false;
         }
         if (ec != std::errc() || p != e || b == e) {
           *why = "parse error";
           return false;
         }
         o->port = static_cast<int>(n);
         return true;
       }},
      {"raw", "", "send OP as the literal JSON text of the request (no ARG)", nullptr, sw(&o->raw)},
      {"source", "string", "the local address to connect from", nullptr, text(&o->source)},
      {"timeout", "duration", "how long to wait for the connection and for each reply", "10s",
       [o](const std::string& v, std::string* why) {
         if (!parseDuration(v, &o->timeout)) {
           *why = "parse error";
           return false;
         }
         o->timeoutGiven = true;
         return true;
       }},
  };
}

std::string usage(const std::string& prog, const std::vector<Flag>& fs) {
  std::string u = "Usage of " + prog + ":\n";
  u += "  " + prog + " [options] HOST [OP [ARG]]\n";
  u += "    \tsend one request and print the reply; with no OP, read \"OP [ARG]\" lines\n";
  u += "    \tfrom standard input and send them over one connection\n";
  u += "  " + prog + " -browse\n";
  u += "    \tlist the agents on the local network\n";
  u += "Options:\n";
  for (const Flag& f : fs) {
    u += std::string("  -") + f.name;
    if (*f.type) u += std::string(" ") + f.type;
    u += std::string("\n    \t") + f.help;
    if (f.def) u += std::string(" (default ") + f.def + ")";
    u += "\n";
  }
  return u;
}

}  // namespace

bool parseDuration(std::string_view s, std::chrono::milliseconds* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto number = [](std::string_view* t, double* v) {
    size_t i = 0;
    bool digits = false;
    while (i < t->size() && (std::isdigit(static_cast<unsigned char>((*t)[i])) || (*t)[i] == '.')) {
      digits |= (*t)[i] != '.';
      ++i;
    }
    if (!digits || std::count(t->begin(), t->begin() + i, '.') > 1) return false;
    *v = std::stod(std::string(t->substr(0, i)));
    t->remove_prefix(i);
    return true;
  };
  double total = 0;
  double v = 0;
  if (!number(&s, &v)) return false;
  if (s.empty()) {
    total = v * 1000;  // a plain number counts seconds
  } else {
    static const std::pair<std::string_view, double> units[] = {
        {"ns", 1e-6}, {"us", 1e-3}, {"\xC2\xB5s", 1e-3}, {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    for (;;) {
      bool found = false;
      for (auto& [name, scale] : units) {
        if (s.substr(0, name.size()) == name &&
            (s.size() == name.size() || !std::isalpha(static_cast<unsigned char>(s[name.size()])))) {
          total += v * scale;
          s.remove_prefix(name.size());
          found = true;
          break;
        }
      }
      if (!found) return false;
      if (s.empty()) break;
      if (!number(&s, &v) || s.empty()) return false;
    }
  }
  if (neg) total = -total;
  if (!std::isfinite(total) || std::abs(total) > 1e15) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(std::llround(total)));
  return true;
}

int parseOptions(const std::vector<std::string>& args, const std::string& progName, Options* o,
                 std::string* message) {
  std::vector<Flag> fs = flags(o);
  auto fail = [&](const std::string& why) {
    *message = why + "\n" + usage(progName, fs);
    return 2;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      *message = usage(progName, fs);
      return 0;
    }
    auto f = std::find_if(fs.begin(), fs.end(), [&](const Flag& x) { return name == x.name; });
    if (f == fs.end()) return fail("flag provided but not defined: -" + name);
    bool isSwitch = !*f->type;
    if (isSwitch && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    std::string why;
    if (!f->set(value, &why)) {
      if (isSwitch)
        return fail("invalid boolean value " + deckwire::quote(value) + " for -" + name + ": " + why);
      return fail("invalid value " + deckwire::quote(value) + " for flag -" + name + ": " + why);
    }
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o->browse) {
    if (!rest.empty()) return fail("-browse takes no HOST");
    return -1;
  }
  if (rest.empty()) return fail("which agent? give its HOST");
  if (rest.size() > (o->raw ? 2u : 3u))
    return fail(o->raw ? "with -raw: HOST and one JSON text" : "too many arguments: put ARG in quotes");
  if (!o->key.empty() && !o->keyFile.empty()) return fail("give -key or -keyfile, not both");
  o->host = rest[0];
  if (rest.size() > 1) {
    o->hasOp = true;
    o->op = rest[1];
  }
  if (rest.size() > 2) o->arg = rest[2];
  return -1;
}

bool parseLine(std::string_view line, deckwire::Request* r) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
  size_t blank = line.find(' ');
  r->Op = std::string(line.substr(0, blank));
  r->Arg = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  return true;
}

}  // namespace show

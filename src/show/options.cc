// The Show's command line, parsed with the agent's flag set: single or double dash,
// "=value" or a separate value, switches alone or with "=true"/"=false".
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/flags.h"
#include "show/show.h"

namespace show {
namespace {

using base::Error;
using base::Flag;
using base::FlagKind;

// Decimal only, and a port's range.
Error setPort(const std::string& v, int* port) {
  long long n = 0;
  const char* b = v.data();
  const char* e = b + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, n);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == e && (n < 0 || n > 65535)))
    return Error("value out of range");
  if (ec != std::errc() || p != e || b == e) return Error("parse error");
  *port = static_cast<int>(n);
  return {};
}

base::FlagSet flagSet(const std::string& prog, Options* o) {
  base::FlagSet fs;
  fs.program = prog;
  fs.preamble =
      "  " + prog + " [options] HOST [OP [ARG]]\n" +
      "    \tsend one request and print the reply; with no OP, read \"OP [ARG]\" lines\n" +
      "    \tfrom standard input and send them over one connection\n" + "  " + prog + " -browse\n" +
      "    \tlist the agents on the local network\n" + "Options:\n";
  fs.flags = {
      base::boolFlag("browse", "list the agents that announce themselves on the local network",
                     &o->browse),
      base::stringFlag("key", "the pairing key, as the agent's banner shows it", nullptr, &o->key),
      base::stringFlag("keyfile",
                       "a file holding the pairing key (white space around it is ignored)", nullptr,
                       &o->keyFile),
      Flag{"port", FlagKind::Int, "the agent's port", deckwire::kDefaultPortText,
           [o](const std::string& v) { return setPort(v, &o->port); }},
      base::boolFlag("raw", "send OP as the literal JSON text of the request (no ARG)", &o->raw),
      base::stringFlag("source", "the local address to connect from", nullptr, &o->source),
      Flag{"timeout", FlagKind::Duration, "how long to wait for the connection and for each reply",
           "10s",
           [o](const std::string& v) {
             if (!parseDuration(v, &o->timeout)) return Error("parse error");
             o->timeoutGiven = true;
             return Error();
           }},
  };
  return fs;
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
        {"ns", 1e-6}, {"us", 1e-3}, {"\xC2\xB5s", 1e-3}, {"ms", 1},
        {"s", 1000},  {"m", 60000}, {"h", 3600000}};
    for (;;) {
      bool found = false;
      for (auto& [name, scale] : units) {
        if (s.substr(0, name.size()) == name &&
            (s.size() == name.size() ||
             !std::isalpha(static_cast<unsigned char>(s[name.size()])))) {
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
  base::FlagSet fs = flagSet(progName, o);
  auto fail = [&](const std::string& why) {
    *message = why + "\n" + fs.usage();
    return 2;
  };
  size_t i = 0;
  switch (fs.parse(args, &i, message)) {
    case base::FlagOutcome::Help:
      return 0;
    case base::FlagOutcome::Bad:
      return 2;
    case base::FlagOutcome::Run:
      break;
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o->browse) {
    if (!rest.empty()) return fail("-browse takes no HOST");
    return -1;
  }
  if (rest.empty()) return fail("which agent? give its HOST");
  if (rest.size() > (o->raw ? 2u : 3u))
    return fail(o->raw ? "with -raw: HOST and one JSON text"
                       : "too many arguments: put ARG in quotes");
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

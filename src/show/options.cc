// The Show's command line, parsed with the agent's flag set: single or double dash,
// "=value" or a separate value, switches alone or with "=true"/"=false".
#include <algorithm>
#include <cmath>

#include "base/flags.h"
#include "show/show.h"

namespace show {
namespace {

using base::Error;
using base::Flag;
using base::FlagKind;

// The operations, with what each one's ARG is and an example of it; a missing ARG is
// named from here.
struct Op {
  const char* name;
  const char* arg;  ///< null: takes none
  const char* help;
  const char* example;
};
const Op kOps[] = {
    {"hello", nullptr, "the agent's description: name, system, version, apps, scripts", ""},
    {"keys", "COMBO", "press a key combination", "ctrl+shift+esc"},
    {"type", "TEXT", "type a text", "\"Hello there\""},
    {"open", "TARGET", "open a web address, or an installed app by its name",
     "https://example.com"},
    {"run", "SCRIPT", "run a command of the agent's scripts file by its name", "Backup"},
    {"refresh", nullptr, "read the scripts file and the installed apps again", ""},
};

const Op* findOp(const std::string& name) {
  for (const Op& op : kOps)
    if (name == op.name) return &op;
  return nullptr;
}

std::string preamble(const std::string& prog) {
  std::string p =
      "  " + prog + " [options] HOST [OP [ARG]]\n" +
      "    \tsend one request and print the reply; with no OP, read \"OP [ARG]\" lines\n" +
      "    \tfrom standard input and send them over one connection\n" + "  " + prog + " -browse\n" +
      "    \tlist the agents on the local network\n" + "Operations:\n";
  for (const Op& op : kOps) {
    std::string arg = op.arg ? std::string(" ") + op.arg : "";
    std::string example = op.arg ? std::string(" ") + op.example : "";
    p += std::string("  ") + op.name + arg + "\n    \t" + op.help + "\n    \te.g. " + prog +
         " -keyfile key.txt 192.168.1.20 " + op.name + example + "\n";
  }
  p += "Exit status:\n"
       "  0 every reply was ok\n"
       "  1 the agent refused a request\n"
       "  2 bad options, or no answer: the agent can't be reached or the connection was lost\n"
       "  3 the pairing key doesn't match\n"
       "Options:\n";
  return p;
}

base::FlagSet flagSet(const std::string& prog, Options* o) {
  base::FlagSet fs;
  fs.program = prog;
  fs.preamble = preamble(prog);
  fs.flags = {
      base::boolFlag("browse", "list the agents that announce themselves on the local network",
                     &o->browse),
      base::stringFlag("key", "the pairing key, as the agent's banner shows it", nullptr, &o->key),
      base::stringFlag("keyfile",
                       "a file holding the pairing key (white space around it is ignored)", nullptr,
                       &o->keyFile),
      base::portFlag("port", "the agent's port", deckwire::kDefaultPortText, &o->port),
      base::boolFlag("raw", "send OP as the literal JSON text of the request (no ARG)", &o->raw),
      base::stringFlag("source", "the local address to connect from", nullptr, &o->source),
      Flag{"timeout", FlagKind::kDuration, "how long to wait for the connection and for each reply",
           "10s",
           [o](const std::string& v) {
             if (!parseDuration(v, &o->timeout)) return base::Error("parse error");
             o->timeoutGiven = true;
             return base::Error();
           }},
      base::boolFlag("version", "print the Show's version and end", &o->version),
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
    *message = fs.complaint(why);
    return 2;
  };
  size_t i = 0;
  switch (fs.parse(args, &i, message)) {
    case base::FlagOutcome::kHelp:
      return 0;
    case base::FlagOutcome::kBad:
      return 2;
    case base::FlagOutcome::kRun:
      break;
  }
  if (o->version) return -1;  // whatever else was given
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
  if (const Op* op = findOp(o->op); op && op->arg && !o->raw && rest.size() == 2)
    return fail(std::string("missing ") + op->arg + ": " + op->name + " " + op->arg + ", e.g. " +
                op->name + " " + op->example);
  return -1;
}

bool parseLine(std::string_view line, deckwire::Request* r) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
  size_t blank = line.find(' ');
  r->op = std::string(line.substr(0, blank));
  r->arg = blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
  return true;
}

}  // namespace show

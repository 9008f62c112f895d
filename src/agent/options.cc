#include "agent/options.h"

#include "agent/desktop.h"
#include "agent/pairing_key.h"
#include "base/env.h"
#include "base/flags.h"

namespace agent {
namespace {

base::FlagSet flagSet(const std::string& progName, Options* o) {
  base::FlagSet fs;
  fs.program = progName;
  fs.flags = {
      base::stringFlag("dir",
                       "where the key and the script list are kept (default: your settings folder)",
                       nullptr, &o->dir),
      base::stringFlag("name",
                       "the name the Show lists this computer by (default: the computer's name)",
                       nullptr, &o->name),
      base::boolFlag("new-key", "make a new pairing key; every paired Show has to be paired again",
                     &o->newKey),
      base::portFlag("port", "the port to listen on", deckwire::kDefaultPortText, &o->port),
      base::stringFlag("startup", "\"on\" to start when you sign in, \"off\" to stop that", nullptr,
                       &o->startup),
      base::boolFlag("version", "print the agent's version and end", &o->version),
  };
  if (kBackgroundMode)
    fs.flags.insert(fs.flags.begin(),
                    base::boolFlag("background",
                                   "run without a console window, with an icon in the "
                                   "notification area (how -startup on starts the agent)",
                                   &o->background));
  return fs;
}

}  // namespace

std::string usage(const std::string& progName) {
  Options o;
  return flagSet(progName, &o).usage();
}

ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& progName,
                          Options* out, std::string* message) {
  base::FlagSet fs = flagSet(progName, out);
  ParseOutcome outcome = fs.parseAll(args, message);
  out->given.insert(fs.given.begin(), fs.given.end());
  return outcome;
}

std::vector<std::string> carriedOptions(const Options& o) {
  std::vector<std::string> carried;
  // std::set keeps the names in byte order, which is the order they are carried in.
  for (const std::string& name : o.given) {
    if (name == "startup" || name == "new-key" || name == "version" || name == "background")
      continue;
    std::string value;
    if (name == "port") {
      value = std::to_string(o.port);
    } else if (name == "name") {
      value = o.name;
    } else if (name == "dir") {
      value = o.dir;
      if (!value.empty()) {
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(base::pathFromUtf8(value), ec);
        if (!ec) value = base::pathToUtf8(joinClean(abs, ""));
      }
    }
    carried.push_back("-" + name + "=" + value);
  }
  return carried;
}

}  // namespace agent

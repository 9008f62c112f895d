#pragma once
// The agent's command-line options.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/flags.h"
#include "deckwire/protocol.h"

namespace agent {

struct Options {
  uint16_t port = deckwire::kDefaultPort;
  std::string name;
  std::string dir;
  bool newKey = false;
  std::string startup;
  bool version = false;
  bool background = false;
  /// Names of the options that were set on the command line ("port", "new-key", ...).
  std::set<std::string> given;
};

using ParseOutcome = base::FlagOutcome;

/// Parses the arguments after the program's name; an argument left after the options is
/// refused. For kHelp and kBad, *message holds what goes to standard error (the complaint,
/// if any, and the usage listing); the program then ends with status 0 or 2.
ParseOutcome parseOptions(const std::vector<std::string>& args, const std::string& progName,
                          Options* out, std::string* message);
/// The usage listing, beginning with "Usage of <progName>:".
std::string usage(const std::string& progName);
/// The options a start at sign-in carries: each one given except -startup, -new-key, -version and
/// -background,
/// in byte order of the names, as "-name=value"; a non-empty -dir made absolute.
std::vector<std::string> carriedOptions(const Options& o);

}  // namespace agent

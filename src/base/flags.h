#pragma once
// A set of command-line flags, shared by the agent and the Show.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

/// What a flag takes; it names the value in the listing and decides whether the flag
/// needs a value of its own (every kind but Bool does).
enum class FlagKind { kInt, kString, kBool, kDuration };

struct Flag {
  const char* name;
  FlagKind kind;
  const char* help;
  const char* defaultText;  ///< shown as " (default %s)" when not null
  /// Takes the value; a refusal's text is the reason ("parse error", "value out of range").
  std::function<base::Error(const std::string& value)> set;
};

/// A whole number: an optional sign, then decimal, or 0x, 0o, 0b or a leading 0 for octal,
/// with "_" between digits. The refusal's text is the reason.
base::Error parseInt64(std::string_view s, int64_t* out);

/// Flags for the common cases.
/// A TCP port: parseInt64's syntax, then 0 to 65535, so a port out of range is an option error
/// before anything is done.
Flag portFlag(const char* name, const char* help, const char* defaultText, uint16_t* dst);
Flag stringFlag(const char* name, const char* help, const char* defaultText, std::string* dst);
Flag boolFlag(const char* name, const char* help, bool* dst);

/// One of the twelve spellings of a switch value ("1", "t", "T", "TRUE", "true", "True"
/// and their opposites).
bool parseBool(const std::string& text, bool* out);

enum class FlagOutcome { kRun, kHelp, kBad };

struct FlagSet {
  std::string program;
  /// Alphabetical, which is the listing's order.
  std::vector<Flag> flags;
  /// Lines between "Usage of <program>:" and the flags.
  std::string preamble;
  /// Names of the flags set on the command line.
  std::set<std::string> given;

  /// "Usage of <program>:", the preamble, then each flag as "  -name type\n    \thelp\n".
  std::string usage() const;
  /// Sets the flags at the front of args: up to the first argument that is not a flag, or
  /// past "--". *rest gets the index of the first argument after them. "-h", "-help",
  /// "-?" and "/?" ask for help. For Help and Bad, *message holds what goes to standard
  /// error: the complaint, if any, and the usage.
  FlagOutcome parse(const std::vector<std::string>& args, size_t* rest, std::string* message);
  /// The same, for a program that takes no arguments after its flags: one left over is a
  /// complaint.
  FlagOutcome parseAll(const std::vector<std::string>& args, std::string* message);
  /// A complaint followed by the usage, as parse gives it.
  std::string complaint(const std::string& text) const { return text + "\n" + usage(); }
};

}  // namespace base

#pragma once
// The command-line Show: the initiator side of the channel, for users and for tests.
#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "deckwire/deckwire.h"

namespace show {

/// What the command line asks for.
struct Options {
  uint16_t port = deckwire::kDefaultPort;
  std::string key;
  std::string keyFile;
  std::string source;
  std::chrono::milliseconds timeout{10000};
  bool timeoutGiven = false;
  bool browse = false;
  bool raw = false;
  bool version = false;
  std::string host;
  /// Present when an operation was given; otherwise requests come from standard input.
  bool hasOp = false;
  std::string op;  ///< with raw: the whole JSON text
  std::string arg;
};

/// Parses the arguments after the program's name. Returns -1 to go on, or the exit
/// status when parsing ends the program (0 after -h, 2 after a bad option); *message
/// gets what belongs on standard error then (the complaint and the usage listing).
int parseOptions(const std::vector<std::string>& args, const std::string& progName, Options* o,
                 std::string* message);

/// A Go-style duration ("1.5s", "300ms", "1m30s") or a plain number of seconds.
bool parseDuration(std::string_view text, std::chrono::milliseconds* out);

/// One line of standard input as a request: the operation up to the first blank, the
/// argument after it. Answers false for a line with nothing on it.
bool parseLine(std::string_view line, deckwire::Request* r);

/// The exit statuses, as the usage lists them.
constexpr int kOK = 0;
constexpr int kRefused = 1;   ///< the agent answered a request with an error
constexpr int kNoAnswer = 2;  ///< bad options, or the agent could not be reached or went away
constexpr int kWrongKey = 3;  ///< the pairing key doesn't match

/// Worse of two exit statuses: 0 ok, 1 refused by the agent, 2 no answer at all.
inline int worse(int a, int b) { return a > b ? a : b; }

/// Runs the Show with parsed options, reading requests from in when no operation was
/// given, and returns the exit status.
int run(const Options& o, std::istream& in);

}  // namespace show

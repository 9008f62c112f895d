#pragma once
// The command-line Show: the initiator side of the channel, for users and for tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace show {

/// What the command line asks for.
struct Options {
  int port = 4470;
  std::string key;
  std::string keyFile;
  std::string source;
  std::chrono::milliseconds timeout{10000};
  bool browse = false;
  std::chrono::milliseconds browseWait{3000};
  bool raw = false;
  std::string host;
  std::string op;
  std::string arg;
  bool hasOp = false;
};

/// Parses the arguments after the program's name. Returns -1 to go on, or the exit
/// status when parsing ends the program (0 after -h, 2 after a bad option); messages
/// and the usage listing go to standard error.
int parseOptions(const std::vector<std::string>& args, const std::string& progName, Options* o);

/// Runs the Show with parsed options and returns the exit status.
int run(const Options& o);

}  // namespace show

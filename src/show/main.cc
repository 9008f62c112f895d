// kestu8-deck-show: sends requests to an agent and prints its replies.
#include <string>
#include <vector>

#include "agent/env.h"
#include "show/show.h"

int main(int argc, char** argv) {
  std::string prog;
  std::vector<std::string> args = agent::commandLineArgs(argc, argv, &prog);
  show::Options o;
  int status = show::parseOptions(args, prog, &o);
  if (status >= 0) return status;
  return show::run(o);
}

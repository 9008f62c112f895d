// kestu8-deck-show: sends requests to an agent and prints its replies.
#include <iostream>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/env.h"
#include "base/log.h"
#include "show/show.h"

int main(int argc, char** argv) {
  base::keepOnBrokenPipes();
  std::string prog;
  std::vector<std::string> args = base::commandLineArgs(argc, argv, &prog);
  show::Options o;
  std::string message;
  int status = show::parseOptions(args, prog, &o, &message);
  if (!message.empty()) base::writeErr(message);
  if (status >= 0) return status;
  return show::run(o, std::cin);
}

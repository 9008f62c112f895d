#include "agent/env.h"

namespace agent {

std::string getEnv(const char*) { return ""; }
std::string hostName() { return ""; }
deckwire::Error programPath(std::string*) { return deckwire::Error("not yet"); }
std::vector<std::string> commandLineArgs(int argc, char** argv, std::string* progName) {
  *progName = argc > 0 ? argv[0] : "";
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}
std::filesystem::path pathFromUtf8(const std::string& s) { return std::filesystem::path(s); }
std::string pathToUtf8(const std::filesystem::path& p) { return p.string(); }
void prepareProcess() {}

}  // namespace agent

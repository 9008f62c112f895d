// The option parser fed any argument list (NUL-separated): no crash, a refusal always
// ends in the usage listing, and only defined options are recorded as given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/options.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "options_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t at = 0;
  for (;;) {
    size_t nul = in.find('\0', at);
    args.push_back(in.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    if (nul == std::string::npos) break;
    at = nul + 1;
  }
  agent::Options o;
  std::string msg;
  const std::string listing = agent::usage("deck");
  switch (agent::parseOptions(args, "deck", &o, &msg)) {
    case agent::ParseOutcome::kRun:
      for (const auto& name : o.given)
        check(name == "dir" || name == "name" || name == "new-key" || name == "port" ||
                  name == "startup" || name == "version",
              "an undefined option recorded");
      for (const auto& c : agent::carriedOptions(o))
        check(c.rfind("-dir=", 0) == 0 || c.rfind("-name=", 0) == 0 || c.rfind("-port=", 0) == 0,
              "a carried option that is not carried");
      break;
    case agent::ParseOutcome::kHelp:
      check(msg == listing, "help is the listing alone");
      break;
    case agent::ParseOutcome::kBad:
      check(msg.size() > listing.size() &&
                msg.compare(msg.size() - listing.size(), listing.size(), listing) == 0,
            "a refusal without the listing");
      break;
  }
  return 0;
}

// The scripts file's rules fed any text: no crash, and every entry taken is one the
// rules allow: a trimmed name of 1 to 100 bytes without "=", a trimmed command, no name
// twice, at most 500 in all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "agent/scripts.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "scripts_fuzz: %s\n", what);
    abort();
  }
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<agent::Script> list;
  (void)agent::parseScripts(in, &list);
  check(list.size() <= agent::kMaxScripts, "more than 500 scripts");
  std::set<std::string> names;
  for (const agent::Script& s : list) {
    check(!s.name.empty() && s.name.size() <= agent::kMaxScriptName, "a name of a wrong length");
    check(s.name.find('=') == std::string::npos, "a name with an equals sign");
    check(!s.command.empty(), "an empty command");
    check(!blank(s.name.front()) && !blank(s.name.back()), "an untrimmed name");
    check(!blank(s.command.front()) && !blank(s.command.back()), "an untrimmed command");
    check(s.command.find('\n') == std::string::npos, "a command across lines");
    check(names.insert(s.name).second, "a name twice");
  }
  return 0;
}

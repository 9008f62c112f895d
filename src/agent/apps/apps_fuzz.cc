// The start-menu query's output decoder fed anything: no crash, and a decoded catalogue
// holds only named entries with a target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/apps/apps.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "apps_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<agent::AppTable> t = agent::decodeStartApps(in);
  if (!t) return 0;
  for (const auto& [name, target] : *t) {
    check(!name.empty() && !target.empty(), "an entry without a name or target");
  }
  std::vector<std::string> names = agent::appNames(*t);
  check(names.size() <= agent::kMaxAppList && names.size() <= t->size(), "too many names");
  return 0;
}

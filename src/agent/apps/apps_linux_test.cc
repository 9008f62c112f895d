#include "agent/apps/apps.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace agent {
namespace {

namespace fs = std::filesystem;

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(ShortcutRoots, FromTheEnvironment) {
  EnvGuard a("ProgramData"), b("APPDATA");
  const fs::path below = fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs";
  setenv("ProgramData", "/data/all", 1);
  setenv("APPDATA", "/home/me/roaming/", 1);
  EXPECT_EQ(shortcutRoots(),
            (std::vector<fs::path>{"/data/all" / below, "/home/me/roaming" / below}));
  unsetenv("ProgramData");
  setenv("APPDATA", "", 1);
  EXPECT_EQ(shortcutRoots(), (std::vector<fs::path>{below, below}));
}

}  // namespace
}  // namespace agent

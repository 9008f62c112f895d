#include "agent/pairing_key.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::TempDir;

// Sets AppData for one test and puts it back.
class AppDataScope {
 public:
  AppDataScope() {
    DWORD n = GetEnvironmentVariableW(L"AppData", nullptr, 0);
    if (n > 0) {
      std::wstring v(n, L'\0');
      v.resize(GetEnvironmentVariableW(L"AppData", v.data(), n));
      old_ = v;
    }
  }
  void set(const wchar_t* v) { SetEnvironmentVariableW(L"AppData", v); }
  ~AppDataScope() { SetEnvironmentVariableW(L"AppData", old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::wstring> old_;
};

TEST(DefaultAgentDir, UnderAppData) {
  TempDir d;
  AppDataScope env;
  fs::path base = d / "Roaming K\u00fcche";
  env.set(base.c_str());
  EXPECT_EQ(base::getEnv("AppData"), base::pathToUtf8(base));
  fs::path got;
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, base / "KESTU8 Deck");
  EXPECT_TRUE(fs::is_directory(base / "KESTU8 Deck"));

  env.set(nullptr);
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
  env.set(L"");
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
}

}  // namespace
}  // namespace agent

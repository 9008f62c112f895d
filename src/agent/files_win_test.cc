#include "agent/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <optional>

#include "agent/env.h"
#include "agent/keyfile.h"
#include "agent/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(getEnv("AppData"), pathToUtf8(base));
  fs::path got;
  ASSERT_FALSE(agentDir("", &got));
  EXPECT_EQ(got, base / "KESTU8 Deck");
  EXPECT_TRUE(fs::is_directory(base / "KESTU8 Deck"));

  env.set(nullptr);
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
  env.set(L"");
  EXPECT_EQ(agentDir("", &got).text(), "%AppData% is not defined");
}

TEST(Utf8Paths, RoundTrip) {
  const std::string name = "K\xc3\xbc" "che \xe2\x82\xac";
  fs::path p = pathFromUtf8(name);
  EXPECT_EQ(p.native(), std::wstring(L"K\u00fcche \u20ac"));
  EXPECT_EQ(pathToUtf8(p), name);
}

}  // namespace
}  // namespace agent

/*
 * Runs real cmd.exe children through runCollect, checking the collected output on success and an
 * untouched result string on failure.
 */
#include "agent/apps/collect_win.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/apps/apps.h"
#include "base/wide_win.h"

namespace agent {
namespace {

std::wstring cmd() { return base::lookPath(L"cmd.exe"); }

TEST(RunCollect, OutputOfAHiddenChild) {
  ASSERT_FALSE(cmd().empty());
  std::string out;
  // The second echo goes to standard error; mixed into the output, it would be trailing text that
  // decodeStartApps refuses.
  ASSERT_TRUE(
      runCollect(cmd(),
                 LR"(cmd.exe /d /s /c "echo [{"Name":"Tool","AppID":"t!App"}]& echo noise 1>&2")",
                 20000, &out)
          .ok());
  std::optional<AppTable> apps = decodeStartApps(out);
  ASSERT_TRUE(apps.has_value()) << out;
  EXPECT_EQ(*apps, (AppTable{{"Tool", "shell:AppsFolder\\t!App"}}));
}

TEST(RunCollect, Failures) {
  std::string out = "left alone";
  EXPECT_FALSE(runCollect(cmd(), L"cmd.exe /d /s /c \"echo partial& exit 3\"", 20000, &out).ok());
  EXPECT_FALSE(runCollect(L"C:\\no\\such\\program.exe", L"program.exe", 20000, &out).ok());
  // Even the child that printed "partial" before exiting with 3 leaves no trace, since the string
  // is assigned only on success.
  EXPECT_EQ(out, "left alone");

  // Past the limit the child is killed and the query fails at once.
  auto start = std::chrono::steady_clock::now();
  // The ping takes about 29 seconds, so returning within 10 shows that the one-second limit ended
  // the wait.
  EXPECT_FALSE(
      runCollect(cmd(), L"cmd.exe /d /s /c \"ping -n 30 127.0.0.1 >nul\"", 1000, &out).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace agent

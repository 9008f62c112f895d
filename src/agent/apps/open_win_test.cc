#include "agent/apps/open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

bool waitFor(const fs::path& p, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::file_size(p, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(RunScriptWindows, QuotesReachCmd) {
  fs::path dir = fs::temp_directory_path() / "deck run test";
  fs::create_directories(dir);
  fs::path out = dir / "out.txt";
  std::error_code ec;
  fs::remove(out, ec);
  // The command's own quotes reach cmd.exe unchanged, around a path with a blank.
  std::string cmd = "echo ran> \"" + base::pathToUtf8(out) + "\"";
  ASSERT_TRUE(runScript(cmd).ok());
  ASSERT_TRUE(waitFor(out, std::chrono::seconds(30)));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  EXPECT_EQ(text.substr(0, 3), "ran");
  // cmd.exe may still hold the file for a moment.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::remove_all(dir, ec), ec && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(RunScriptWindows, MissingProgramStillStarts) {
  EXPECT_TRUE(runScript("no-such-program-anywhere.exe --flag").ok());
}

TEST(ShellOpenWindows, Refusals) {
  EXPECT_EQ(shellOpen(std::string("a\0b", 3)).text(), "invalid argument");
  EXPECT_EQ(runScript(std::string("a\0b", 3)).text(), "invalid argument");
  base::Error err =
      shellOpen(base::pathToUtf8(fs::temp_directory_path() / "no such file here.lnk"));
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.text().empty());
}

}  // namespace
}  // namespace agent

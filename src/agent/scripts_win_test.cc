#include "agent/scripts.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent.h"
#include "agent/testing_agent.h"
#include "agent/testing_system.h"
#include "base/env.h"
#include "base/files.h"
#include "base/testing_temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr ULONGLONG kTicksPerSecond = 10'000'000;  // FILETIME counts 100 ns

// Writes the file and gives it the time `ticks`, to the tick: the library's own setter
// keeps whole seconds here.
void writeAt(const fs::path& path, const std::string& text, ULONGLONG ticks) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(f, nullptr, nullptr, &t));
  CloseHandle(f);
}

std::vector<std::string> names(Agent& a) {
  ScriptList list = AgentTesting::stored(a).scripts;
  std::vector<std::string> out;
  for (const Script& s : *list) out.push_back(s.name);
  return out;
}

TEST(LoadScriptsWin, TwoEditsWithinOneSecond) {
  base::TempDir dir;
  fs::path path = dir / "scripts.txt";
  FakeSystem sys;
  base::Folder folder = dir.held();
  Agent a("test", folder, sys);

  // 100 ms past a whole second, then 300 ms later: both saves in the same second.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG ticks = (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ticks = ticks - ticks % kTicksPerSecond - 60 * kTicksPerSecond + kTicksPerSecond / 10;
  writeAt(path, "one=1\n", ticks);
  a.loadScripts(false);
  EXPECT_EQ(names(a), std::vector<std::string>{"one"});

  writeAt(path, "two=2\n", ticks + 3 * kTicksPerSecond / 10);
  a.loadScripts(false);
  EXPECT_EQ(names(a), std::vector<std::string>{"two"});

  // The time read is the one written, to the tick.
  fs::file_time_type first, second;
  ASSERT_TRUE(base::lastWriteTime(path, &second).ok());
  writeAt(path, "two=2\n", ticks);
  ASSERT_TRUE(base::lastWriteTime(path, &first).ok());
  EXPECT_EQ(second - first, std::chrono::milliseconds(300));
  EXPECT_FALSE(base::lastWriteTime(dir / "missing.txt", &first).ok());
}

TEST(ScriptsFileWin, TemplateExamplesAreWindowsCommands) {
  std::string t = kScriptsTemplate;
  EXPECT_EQ(t.size(), 395u);
  EXPECT_NE(t.find("\n# Backup = robocopy \"C:\\Users\\me\\Documents\" \"D:\\Backup\\Documents\" "
                   "/MIR\r\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n# Lights = \"C:\\Tools\\lights.exe\" --scene evening\r\n"),
            std::string::npos);
  // Every line ends CR LF, for the Notepad of older Windows.
  for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 1))
    EXPECT_EQ(t[at - 1], '\r') << at;
}

}  // namespace
}  // namespace agent

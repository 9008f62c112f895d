#include "base/library.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing_temp_dir.h"
#include "base/wide_win.h"

namespace base {
namespace {

TEST(Library, FailuresNameTheDllAndTheCall) {
  decltype(&::GetTickCount) ticks = nullptr;
  decltype(&::GetCurrentProcessId) pid = nullptr;
  struct Case {
    const char* name;
    const char* dll;
    const char* symbol;
    std::string want;
  } cases[] = {
      {"missing dll", "deck-none.dll", "GetCurrentProcessId",
       "deck-none.dll could not be loaded: " + systemMessage(ERROR_MOD_NOT_FOUND)},
      {"missing call", "kernel32.dll", "DeckNone", "kernel32.dll lacks DeckNone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = loadLibrary(c.dll, nullptr, {{"GetTickCount", &ticks}, {c.symbol, &pid}});
    EXPECT_EQ(err.text(), c.want);
    // All or none: the call found before the missing one is not written either.
    EXPECT_EQ(ticks, nullptr);
    EXPECT_EQ(pid, nullptr);
  }
}

TEST(Library, CallsAreWrittenWithTheirTypes) {
  decltype(&::GetCurrentProcessId) pid = nullptr;
  ASSERT_TRUE(loadLibrary("kernel32.dll", nullptr, {{"GetCurrentProcessId", &pid}}).ok());
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), GetCurrentProcessId());
}

// A DLL of the asked name in the working folder or on PATH is never taken: only the
// system folder's.
TEST(Library, OnlyTheSystemFolder) {
  TempDir dir;
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::filesystem::copy_file(std::filesystem::path(system) / "version.dll", dir / "deck-probe.dll");
  wchar_t before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  std::wstring oldPath(32767, L'\0');
  oldPath.resize(GetEnvironmentVariableW(L"PATH", oldPath.data(), 32767));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (dir.path().native() + L";" + oldPath).c_str()));
  // The ordinary search finds it, so the fixture would show a loader that looks there.
  HMODULE plain = LoadLibraryW(L"deck-probe.dll");
  EXPECT_NE(plain, nullptr);
  if (plain) FreeLibrary(plain);
  Error err = loadLibrary("deck-probe.dll", nullptr, {});
  SetCurrentDirectoryW(before);
  SetEnvironmentVariableW(L"PATH", oldPath.c_str());
  EXPECT_EQ(err.text(),
            "deck-probe.dll could not be loaded: " + systemMessage(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace base

#include "agent/apps/apps.h"

#include "agent/apps/collect_win.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide_win.h"

namespace agent {

namespace {

constexpr DWORD kQueryLimitMs = 20000;
// The JSON comes out as ASCII, every other character escaped, so the console's code page
// can't garble a name. Setting [Console]::OutputEncoding would do it too, but not under
// Constrained Language Mode (AppLocker, WDAC), which allows no such type; a string's
// characters, [int] and -f are allowed everywhere.
constexpr wchar_t kQueryLine[] =
    L"powershell.exe -NoProfile -NonInteractive -Command \"$j = [string](Get-StartApps | "
    L"Select-Object Name, AppID | ConvertTo-Json -Compress); -join $(foreach ($c in "
    L"$j.ToCharArray()) { if ([int]$c -gt 126) { '\\u{0:x4}' -f [int]$c } else { $c } })\"";

// Windows PowerShell 5.1, where it always is: never one that PATH or the working folder
// would offer first.
std::wstring powershell() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

void queryFailed(const std::string& why) {
  base::logLine("apps: the start menu's query failed (" + why +
                "); the start menu's shortcuts are listed instead");
}

// The start-menu query (PowerShell); none when it fails.
std::optional<AppTable> startApps() {
  std::wstring exe = powershell();
  if (exe.empty()) {
    queryFailed("no system folder");
    return std::nullopt;
  }
  std::string out;
  if (base::Error err = runCollect(exe, kQueryLine, kQueryLimitMs, &out)) {
    queryFailed(err.text());
    return std::nullopt;
  }
  std::optional<AppTable> apps = decodeStartApps(out);
  // Nothing at all is what a start menu without apps gives.
  if (!apps && !base::trimSpace(out).empty())
    queryFailed("its output is not a list of apps: " + base::logText(out, 120));
  return apps;
}

}  // namespace

void prepareApps() {}

AppTable listApps() {
  std::optional<AppTable> apps = startApps();
  if (apps && !apps->empty()) return std::move(*apps);
  return shortcutApps(shortcutRoots());
}

}  // namespace agent

/*
 * Asks PowerShell for the start-menu apps, and walks the shortcut folders instead when the query
 * fails, its output does not decode or the table is empty.
 */
#include "agent/apps/apps.h"

#include "agent/apps/collect_win.h"
#include "base/wide_win.h"

namespace agent {

namespace {

constexpr DWORD kQueryLimitMs = 20000;
// The encoding is set before the query runs; redirected output would otherwise use the console's
// code page and garble names outside ASCII.
constexpr wchar_t kQueryLine[] =
    L"powershell.exe -NoProfile -NonInteractive -Command \"[Console]::OutputEncoding = "
    L"[Text.Encoding]::UTF8; Get-StartApps | Select-Object Name, AppID | ConvertTo-Json "
    L"-Compress\"";

// The start-menu query (PowerShell); none when it fails.
std::optional<AppTable> startApps() {
  std::wstring exe = base::lookPath(L"powershell.exe");
  if (exe.empty()) return std::nullopt;
  std::string out;
  if (runCollect(exe, kQueryLine, kQueryLimitMs, &out)) return std::nullopt;
  return decodeStartApps(out);
}

}  // namespace

void prepareApps() {}

AppTable listApps() {
  std::optional<AppTable> apps = startApps();
  if (apps && !apps->empty()) return std::move(*apps);
  return shortcutApps(shortcutRoots());
}

}  // namespace agent

#pragma once
// The app catalogue: on Windows the start-menu query, or else the start-menu shortcuts;
// on Linux the desktop's own entries.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace agent {

/// App name to the target the shell opens. Stored tables are never changed in place.
using AppTable = std::map<std::string, std::string>;

constexpr size_t kMaxAppList = 2000;

/// Decodes Get-StartApps output (an array of {Name, AppID}, or one such object).
std::optional<AppTable> decodeStartApps(std::string_view output);
/// Walks the roots in order, depth first in byte order, collecting .lnk files.
AppTable shortcutApps(const std::vector<std::filesystem::path>& roots);
/// The two start-menu roots from ProgramData and APPDATA.
std::vector<std::filesystem::path> shortcutRoots();
bool skipApp(std::string_view name);
void sortFold(std::vector<std::string>& names);
/// The sorted, capped list of the catalogue's names.
std::vector<std::string> appNames(const AppTable& apps);

/// This computer's catalogue: the query, or the walk when the query gives nothing, on
/// Windows; what GIO lists on Linux.
AppTable listApps();

}  // namespace agent

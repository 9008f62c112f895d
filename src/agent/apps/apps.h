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
/// The longest app name a Show is given, in bytes; a longer one is cut.
constexpr size_t kMaxAppName = 200;
/// The most the list may take of a hello, as JSON: a third of a record's room and more
/// is left for everything else.
constexpr size_t kMaxAppListBytes = 32768;

/// What making a catalogue fit for a Show took away.
struct AppCuts {
  size_t cut = 0;      ///< names shortened to kMaxAppName
  size_t dropped = 0;  ///< names left off the end of the list
  bool operator==(const AppCuts&) const = default;
};

/// The table with every name cut to kMaxAppName bytes at a character boundary, so the
/// name a Show is given is the name it opens by; of names that become one, the first in
/// the table's order stays.
AppTable capNames(const AppTable& apps, AppCuts* cuts);

/// Decodes Get-StartApps output (an array of {Name, AppID}, or one such object).
std::optional<AppTable> decodeStartApps(std::string_view output);
/// Walks the roots in order, depth first in byte order, collecting .lnk files.
AppTable shortcutApps(const std::vector<std::filesystem::path>& roots);
/// The two start-menu roots from ProgramData and APPDATA.
std::vector<std::filesystem::path> shortcutRoots();
bool skipApp(std::string_view name);
void sortFold(std::vector<std::string>& names);
/// The sorted list of the catalogue's names, at most kMaxAppList of them and
/// kMaxAppListBytes as JSON; how many were left off is added to cuts when given.
std::vector<std::string> appNames(const AppTable& apps, AppCuts* cuts = nullptr);

/// Settles what listApps takes from the environment; at start-up, before any other thread
/// runs, as it may change the environment.
void prepareApps();
/// This computer's catalogue: the query, or the walk when the query gives nothing, on
/// Windows; what GIO lists on Linux.
AppTable listApps();

}  // namespace agent

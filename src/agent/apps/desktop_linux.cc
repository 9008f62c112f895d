#include "agent/apps/desktop_linux.h"

#include <algorithm>
#include <filesystem>

#include "agent/apps/apps.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

// Which of the folders holds the file: 0 for the first; past the last for none.
size_t folderRank(const std::string& file, const std::vector<std::string>& dataDirs) {
  fs::path parent = fs::path(file).lexically_normal().parent_path();
  for (size_t i = 0; i < dataDirs.size(); i++) {
    fs::path apps = (fs::path(dataDirs[i]) / "applications").lexically_normal();
    auto [end, _] = std::mismatch(apps.begin(), apps.end(), parent.begin(), parent.end());
    if (end == apps.end()) return i;
  }
  return dataDirs.size();
}

}  // namespace

AppTable desktopCatalogue(std::vector<DesktopEntry> entries,
                          const std::vector<std::string>& dataDirs) {
  // GIO lists its apps in no particular order; this one makes "the first of a name" mean
  // the same on every refresh, and lets the user's own folder win.
  std::vector<std::pair<size_t, DesktopEntry*>> ordered;
  ordered.reserve(entries.size());
  for (DesktopEntry& e : entries) ordered.emplace_back(folderRank(e.file, dataDirs), &e);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
  });
  AppTable table;
  for (const auto& [rank, e] : ordered) {
    if (!e->shown || e->name.empty() || skipApp(e->name)) continue;
    table.emplace(e->name, std::move(e->file));  // keeps the first of a name
  }
  return table;
}

std::string dataDirsWithExports(std::string_view dataDirs, std::string_view dataHome) {
  if (!dataDirs.empty()) return "";
  // The order the Flatpak and snapd session scripts give: Flatpak's exports before the
  // system's folders, Snap's after them.
  return std::string(dataHome) + "/flatpak/exports/share:/var/lib/flatpak/exports/share:" +
         "/usr/local/share:/usr/share:/var/lib/snapd/desktop";
}

}  // namespace agent

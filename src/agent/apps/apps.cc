#include "agent/apps/apps.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/files.h"
#include "base/text.h"
#include "deckwire/json.h"

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppsFolder = "shell:AppsFolder\\";

struct StartApp {
  std::string name, id;
};

// One start-menu record; null stands for a record with nothing in it.
bool decodeRecord(const deckwire::JsonValue& v, StartApp* out) {
  *out = {};
  if (v.type == deckwire::JsonValue::Type::kNull) return true;
  if (v.type != deckwire::JsonValue::Type::kObject) return false;
  return deckwire::decodeStringFields(v, {{"Name", &out->name}, {"AppID", &out->id}}).ok();
}

void addApp(AppTable* table, const std::string& name, std::string target) {
  if (skipApp(name)) return;
  table->emplace(name, std::move(target));  // keeps the first of a name
}

bool isLnk(const std::string& file, std::string* name) {
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  if (!base::equalFold(std::string_view(file).substr(dot), ".lnk")) return false;
  *name = file.substr(0, dot);
  return true;
}

void addShortcut(AppTable* table, const fs::path& path) {
  std::string name;
  if (isLnk(base::pathToUtf8(path.filename()), &name)) addApp(table, name, base::pathToUtf8(path));
}

// Depth first, each folder's entries in the byte order of their names; a link is an
// entry like any file, never followed into.
void walk(AppTable* table, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.emplace_back(base::pathToUtf8(it->path().filename()), *it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, entry] : entries) {
    std::error_code sec;
    entry.symlink_status(sec);
    if (sec) continue;
    // Not symlink_status: MinGW's follows links, and junctions are no links to it.
    if (base::isPlainFolder(entry.path())) {
      walk(table, entry.path());
    } else {
      addShortcut(table, entry.path());
    }
  }
}

}  // namespace

std::optional<AppTable> decodeStartApps(std::string_view output) {
  // PowerShell may put a byte-order mark before UTF-8 output.
  if (output.substr(0, 3) == "\xEF\xBB\xBF") output.remove_prefix(3);
  deckwire::JsonValue doc;
  if (parseJson(output, &doc)) return std::nullopt;
  std::vector<StartApp> records;
  using Type = deckwire::JsonValue::Type;
  if (doc.type == Type::kArray) {
    records.resize(doc.items.size());
    for (size_t i = 0; i < doc.items.size(); i++) {
      if (!decodeRecord(doc.items[i], &records[i])) return std::nullopt;
    }
  } else if (doc.type == Type::kObject) {
    records.resize(1);
    if (!decodeRecord(doc, &records[0])) return std::nullopt;
  } else if (doc.type != Type::kNull) {
    return std::nullopt;
  }
  AppTable table;
  for (const StartApp& r : records) {
    if (r.name.empty() || r.id.empty()) continue;
    addApp(&table, r.name, std::string(kAppsFolder) + r.id);
  }
  return table;
}

AppTable shortcutApps(const std::vector<fs::path>& roots) {
  AppTable table;
  for (const fs::path& root : roots) {
    std::error_code ec;
    auto st = fs::symlink_status(root, ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      walk(&table, root);
    } else {
      addShortcut(&table, root);
    }
  }
  return table;
}

std::vector<fs::path> shortcutRoots() {
  const fs::path below = fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs";
  std::vector<fs::path> roots;
  for (const char* var : {"ProgramData", "APPDATA"}) {
    std::string base = base::getEnv(var);
    roots.push_back(base.empty() ? below : (base::pathFromUtf8(base) / below).lexically_normal());
  }
  return roots;
}

bool skipApp(std::string_view name) {
  std::string lower = base::toLower(name);
  for (std::string_view word : {"uninstall", "readme", "help"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void sortFold(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) keyed.emplace_back(base::toLower(n), std::move(n));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); i++) names[i] = std::move(keyed[i].second);
}

AppTable capNames(const AppTable& apps, AppCuts* cuts) {
  AppTable capped;
  for (const auto& [name, target] : apps) {
    std::string_view kept = base::cutUtf8(name, kMaxAppName);
    if (kept.size() < name.size()) cuts->cut++;
    capped.emplace(std::string(kept), target);
  }
  return capped;
}

std::vector<std::string> appNames(const AppTable& apps, AppCuts* cuts) {
  std::vector<std::string> names;
  names.reserve(apps.size());
  for (const auto& [name, target] : apps) names.push_back(name);
  sortFold(names);
  size_t bytes = 2, kept = 0;  // the brackets
  std::string encoded;
  for (; kept < names.size() && kept < kMaxAppList; kept++) {
    encoded.clear();
    deckwire::appendJsonString(&encoded, names[kept]);
    bytes += encoded.size() + 1;  // and its comma
    if (bytes > kMaxAppListBytes) break;
  }
  if (cuts) cuts->dropped += names.size() - kept;
  names.resize(kept);
  return names;
}

}  // namespace agent

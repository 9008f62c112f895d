// The catalogue from the desktop's own entries, through GIO.
#include "agent/apps/apps.h"

#include "agent/apps/desktop_linux.h"
#include "agent/apps/gio_linux.h"

namespace agent {

namespace {

// The folders GIO looks in, in its order: the user's own, then the system's.
std::vector<std::string> dataDirs(const Gio& g) {
  std::vector<std::string> dirs = {g.userDataDir()};
  for (const gchar* const* d = g.systemDataDirs(); *d; d++) dirs.emplace_back(*d);
  return dirs;
}

std::vector<DesktopEntry> desktopEntries(const Gio& g) {
  std::vector<DesktopEntry> entries;
  GList* all = g.getAll();
  for (GList* l = all; l; l = l->next) {
    auto* app = static_cast<GAppInfo*>(l->data);
    // On Linux every app GIO lists comes from a desktop file.
    const char* file = g.getFilename(reinterpret_cast<GDesktopAppInfo*>(app));
    const char* name = g.getName(app);
    const char* id = g.getId(app);
    if (!file || !name) continue;
    entries.push_back({name, id ? id : "", file, g.shouldShow(app) != 0});
  }
  g.listFreeFull(all, g.objectUnref);
  return entries;
}

}  // namespace

void prepareApps() { prepareGio(); }

AppTable listApps() {
  const Gio* g = gio();
  if (!g) return {};
  return desktopCatalogue(desktopEntries(*g), dataDirs(*g));
}

}  // namespace agent

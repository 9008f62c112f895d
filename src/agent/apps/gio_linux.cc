#include "agent/apps/gio_linux.h"

#include <stdlib.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/apps/desktop_linux.h"
#include "base/env.h"
#include "base/error.h"
#include "base/library.h"
#include "base/log.h"

namespace agent {
namespace {

// XDG_DATA_HOME, or where it stands by default.
std::string userDataHome() {
  std::string home = base::getEnv("XDG_DATA_HOME");
  if (!home.empty() && home[0] == '/') return home;
  return base::getEnv("HOME") + "/.local/share";
}

// GLib reads XDG_DATA_DIRS once, at its first use, so the export folders of Flatpak
// and Snap go in before the library does. A session's own list is left as it is.
void addExportFolders() {
  std::string dirs = dataDirsWithExports(base::getEnv("XDG_DATA_DIRS"), userDataHome());
  if (!dirs.empty()) setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
}

// GLib's messages go to the log, escaped (they may quote a desktop entry), each text
// once, and only so many.
GLogWriterOutput logGlib(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return G_LOG_WRITER_HANDLED;
  std::string domain = "GLib", message;
  for (gsize i = 0; i < n; i++) {
    std::string_view key = fields[i].key;
    if (fields[i].length >= 0 || !fields[i].value) continue;  // text fields only
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  static std::mutex mu;
  static std::set<std::string> seen;
  std::string line = domain + ": " + message;
  {
    std::lock_guard<std::mutex> l(mu);
    if (seen.size() >= 64 || !seen.insert(line).second) return G_LOG_WRITER_HANDLED;
  }
  base::logLine("apps: " + line);
  return G_LOG_WRITER_HANDLED;
}

// GLib and GObject come with GIO, so their symbols are looked up through it.
base::Error fill(Gio* g) {
  decltype(&g_log_set_writer_func) setWriter = nullptr;
  if (base::Error err = base::loadLibrary("libgio-2.0.so.0", "libglib2.0-0",
                                          {{"g_log_set_writer_func", &setWriter}}))
    return err;
  // Before any other call of GLib's, which may log.
  setWriter(logGlib, nullptr, nullptr);
  return base::loadLibrary("libgio-2.0.so.0", "libglib2.0-0",
                           {{"g_app_info_get_all", &g->getAll},
                            {"g_app_info_should_show", &g->shouldShow},
                            {"g_app_info_get_name", &g->getName},
                            {"g_app_info_get_id", &g->getId},
                            {"g_app_info_get_default_for_uri_scheme", &g->defaultForScheme},
                            {"g_desktop_app_info_get_filename", &g->getFilename},
                            {"g_desktop_app_info_new_from_filename", &g->newFromFilename},
                            {"g_desktop_app_info_launch_uris_as_manager_with_fds", &g->launch},
                            {"g_get_user_data_dir", &g->userDataDir},
                            {"g_get_system_data_dirs", &g->systemDataDirs},
                            {"g_list_free_full", &g->listFreeFull},
                            {"g_object_unref", &g->objectUnref},
                            {"g_error_free", &g->errorFree},
                            {"g_desktop_app_info_get_boolean", &g->getBoolean},
                            {"g_bus_get_sync", &g->busGetSync},
                            {"g_dbus_connection_set_exit_on_close", &g->setExitOnClose},
                            {"g_dbus_connection_is_closed", &g->isClosed},
                            {"g_dbus_connection_call_sync", &g->callSync},
                            {"g_variant_new", &g->variantNew},
                            {"g_variant_unref", &g->variantUnref},
                            {"g_dbus_is_name", &g->isBusName},
                            {"g_variant_is_object_path", &g->isObjectPath}});
}

const Gio* loadOnce() {
  static const base::LibraryTable<Gio> table(fill);
  const Gio* g = nullptr;
  if (base::Error err = table.get(&g)) {
    base::logLine("no apps to open by name: " + err.text());
    return nullptr;
  }
  return g;
}

}  // namespace

void prepareGio() { addExportFolders(); }

const Gio* gio() {
  static const Gio* g = loadOnce();
  return g;
}

}  // namespace agent

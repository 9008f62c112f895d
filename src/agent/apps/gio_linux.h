#pragma once
// GIO, the desktop's own register of apps and of the handlers of address schemes, loaded
// at run time: on a machine without it the agent still serves, with no apps by name.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace agent {

/// The calls of GIO (and of the GLib under it) that listing and launching use.
struct Gio {
  decltype(&g_app_info_get_all) getAll;
  decltype(&g_app_info_should_show) shouldShow;
  decltype(&g_app_info_get_name) getName;
  decltype(&g_app_info_get_id) getId;
  decltype(&g_app_info_get_default_for_uri_scheme) defaultForScheme;
  decltype(&g_desktop_app_info_get_filename) getFilename;
  decltype(&g_desktop_app_info_new_from_filename) newFromFilename;
  decltype(&g_desktop_app_info_launch_uris_as_manager_with_fds) launch;
  decltype(&g_get_user_data_dir) userDataDir;
  decltype(&g_get_system_data_dirs) systemDataDirs;
  decltype(&g_list_free_full) listFreeFull;
  decltype(&g_object_unref) objectUnref;
  decltype(&g_error_free) errorFree;
  // D-Bus activation, done here rather than by GIO, whose call does not wait for the
  // bus's answer.
  decltype(&g_desktop_app_info_get_boolean) getBoolean;
  decltype(&g_bus_get_sync) busGetSync;
  decltype(&g_dbus_connection_set_exit_on_close) setExitOnClose;
  decltype(&g_dbus_connection_is_closed) isClosed;
  decltype(&g_dbus_connection_call_sync) callSync;
  decltype(&g_variant_new) variantNew;
  decltype(&g_variant_unref) variantUnref;
  decltype(&g_dbus_is_name) isBusName;
  decltype(&g_variant_is_object_path) isObjectPath;
};

/// Sets XDG_DATA_DIRS for GIO, which reads it once; at start-up, before any other thread.
void prepareGio();
/// GIO, loaded at the first call and kept; null where it is missing, which only the
/// first call logs.
const Gio* gio();

}  // namespace agent

#pragma once
// libwayland-client, loaded at run time so that the agent starts on a desktop without it:
// the calls the agent's own Wayland connections make.
#include <wayland-client-core.h>

#include "base/error.h"

namespace agent {

struct WaylandLib {
  decltype(&wl_display_connect) connect;
  decltype(&wl_display_disconnect) disconnect;
  decltype(&wl_display_roundtrip) roundtrip;
  decltype(&wl_display_dispatch) dispatch;
  decltype(&wl_display_flush) flush;
  decltype(&wl_display_get_error) getError;
  decltype(&wl_display_get_fd) getFd;
  decltype(&wl_proxy_marshal_flags) marshalFlags;
  decltype(&wl_proxy_add_listener) addListener;
  decltype(&wl_proxy_destroy) destroy;
  decltype(&wl_proxy_get_version) getVersion;
};

/// Loads the library once; later calls copy what was loaded.
base::Error loadWayland(WaylandLib* w);

}  // namespace agent

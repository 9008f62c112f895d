#include "agent/keys/wayland_client_linux.h"

#include <mutex>

#include "base/library.h"

namespace agent {

base::Error loadWayland(WaylandLib* w) {
  static std::mutex mu;
  static WaylandLib loaded{};
  static bool done = false;
  std::lock_guard<std::mutex> l(mu);
  if (!done) {
    base::Library lib;
    if (auto err = base::Library::open("libwayland-client.so.0", &lib)) return err;
    WaylandLib f{};
    bool ok =
        lib.get("wl_display_connect", &f.connect) &&
        lib.get("wl_display_disconnect", &f.disconnect) &&
        lib.get("wl_display_roundtrip", &f.roundtrip) &&
        lib.get("wl_display_dispatch", &f.dispatch) && lib.get("wl_display_flush", &f.flush) &&
        lib.get("wl_display_get_error", &f.getError) && lib.get("wl_display_get_fd", &f.getFd) &&
        lib.get("wl_proxy_add_listener", &f.addListener) &&
        lib.get("wl_proxy_destroy", &f.destroy) && lib.get("wl_proxy_get_version", &f.getVersion);
    if (!ok) return base::Error("libwayland-client.so.0 lacks the calls this agent needs");
    if (!lib.get("wl_proxy_marshal_flags", &f.marshalFlags))
      return base::Error("libwayland-client.so.0 is older than 1.20");
    loaded = f;
    done = true;
  }
  *w = loaded;
  return {};
}

}  // namespace agent

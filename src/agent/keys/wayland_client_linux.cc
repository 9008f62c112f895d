#include "agent/keys/wayland_client_linux.h"

#include "base/library.h"

namespace agent {
namespace {

base::Error fill(WaylandLib* w) {
  // wl_proxy_marshal_flags came with libwayland 1.20.
  return base::loadLibrary("libwayland-client.so.0", "libwayland-client0",
                           {{"wl_display_connect", &w->connect},
                            {"wl_display_disconnect", &w->disconnect},
                            {"wl_display_roundtrip", &w->roundtrip},
                            {"wl_display_dispatch", &w->dispatch},
                            {"wl_display_flush", &w->flush},
                            {"wl_display_get_error", &w->getError},
                            {"wl_display_get_fd", &w->getFd},
                            {"wl_proxy_add_listener", &w->addListener},
                            {"wl_proxy_destroy", &w->destroy},
                            {"wl_proxy_get_version", &w->getVersion},
                            {"wl_proxy_marshal_flags", &w->marshalFlags}});
}

}  // namespace

base::Error loadWayland(const WaylandLib** w) {
  static const base::LibraryTable<WaylandLib> table(fill);
  return table.get(w);
}

}  // namespace agent

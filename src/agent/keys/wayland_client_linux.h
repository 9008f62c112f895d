#pragma once
// libwayland-client, loaded at run time so that the agent starts on a desktop without it:
// the calls the agent's own Wayland connections make.
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <chrono>

#include "base/error.h"

namespace agent {

struct WaylandLib {
  decltype(&wl_display_connect) connect;
  decltype(&wl_display_disconnect) disconnect;
  decltype(&wl_display_dispatch) dispatch;
  decltype(&wl_display_flush) flush;
  decltype(&wl_display_get_error) getError;
  decltype(&wl_display_get_fd) getFd;
  decltype(&wl_display_prepare_read) prepareRead;
  decltype(&wl_display_read_events) readEvents;
  decltype(&wl_display_cancel_read) cancelRead;
  decltype(&wl_display_dispatch_pending) dispatchPending;
  decltype(&wl_proxy_marshal_flags) marshalFlags;
  decltype(&wl_proxy_add_listener) addListener;
  decltype(&wl_proxy_destroy) destroy;
  decltype(&wl_proxy_get_version) getVersion;
};

/// Adds a table of callbacks to p. libwayland only reads the table, though its C
/// signature takes it as non-const; so the tables are not declared const.
template <class Listener>
void listen(const WaylandLib& w, wl_proxy* p, Listener* l, void* data) {
  w.addListener(p, reinterpret_cast<void (**)(void)>(l), data);
}

/// The callbacks of a wl_keyboard that is heard only for its keymap: its other events
/// are let go.
wl_keyboard_listener keymapOnlyListener(decltype(wl_keyboard_listener::keymap) onKeymap);

/// How long a compositor has to answer a round trip: one that does not is taken for
/// stopped, as a lost one is.
constexpr std::chrono::milliseconds kCompositorWait{2000};

/// Sends what is queued and waits for the compositor to have handled it, dispatching
/// its events meanwhile; at most `limit`, and cut short when the agent is stopping. The
/// error says which: closed, no answer, or stopping.
base::Error roundtrip(const WaylandLib& w, wl_display* dpy,
                      std::chrono::milliseconds limit = kCompositorWait);

/// The library's calls, loaded at the first call and shared by every later one.
base::Error loadWayland(const WaylandLib** w);

}  // namespace agent

#include "agent/keys/wayland_client_linux.h"

#include <errno.h>
#include <poll.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "agent/keys/key_backend_linux.h"
#include "base/library.h"

namespace agent {
namespace {

base::Error fill(WaylandLib* w) {
  // wl_proxy_marshal_flags came with libwayland 1.20.
  return base::loadLibrary("libwayland-client.so.0", "libwayland-client0",
                           {{"wl_display_connect", &w->connect},
                            {"wl_display_disconnect", &w->disconnect},
                            {"wl_display_dispatch", &w->dispatch},
                            {"wl_display_flush", &w->flush},
                            {"wl_display_get_error", &w->getError},
                            {"wl_display_get_fd", &w->getFd},
                            {"wl_display_prepare_read", &w->prepareRead},
                            {"wl_display_read_events", &w->readEvents},
                            {"wl_display_cancel_read", &w->cancelRead},
                            {"wl_display_dispatch_pending", &w->dispatchPending},
                            {"wl_proxy_add_listener", &w->addListener},
                            {"wl_proxy_destroy", &w->destroy},
                            {"wl_proxy_get_version", &w->getVersion},
                            {"wl_proxy_marshal_flags", &w->marshalFlags}});
}

void onDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
wl_callback_listener kDoneListener = {onDone};

void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// How often a wait looks whether the agent is stopping, and how long it may go on then.
constexpr std::chrono::milliseconds kStopLook{100};
constexpr std::chrono::milliseconds kStoppingWait{250};

}  // namespace

wl_keyboard_listener keymapOnlyListener(decltype(wl_keyboard_listener::keymap) onKeymap) {
  return {onKeymap, onEnter, onLeave, onKey, onModifiers, nullptr};
}

base::Error roundtrip(const WaylandLib& w, wl_display* dpy, std::chrono::milliseconds limit) {
  auto closed = [&] {
    int code = w.getError(dpy);
    return base::Error("the Wayland compositor closed the connection" +
                       (code ? std::string(" (") + std::strerror(code) + ")" : std::string()));
  };
  if (w.getError(dpy)) return closed();
  auto* display = reinterpret_cast<wl_proxy*>(dpy);
  wl_proxy* cb = w.marshalFlags(display, WL_DISPLAY_SYNC, &wl_callback_interface,
                                w.getVersion(display), 0, nullptr);
  if (!cb) return closed();
  bool done = false;
  listen(w, cb, &kDoneListener, &done);
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopping = false;
  base::Error err;
  while (!done) {
    if (w.getError(dpy)) {
      err = closed();
      break;
    }
    if (keyboardStopping() && !stopping) {
      // What is under way still goes, so keys held are released, but not for long.
      stopping = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kStoppingWait);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = base::Error("the Wayland compositor did not answer within " +
                            std::to_string((limit.count() + 999) / 1000) + " s",
                        base::Error::Kind::kTimeout);
      break;
    }
    // What a full socket did not take waits for room.
    bool unsent = w.flush(dpy) < 0 && errno == EAGAIN;
    if (w.prepareRead(dpy) != 0) {
      // Events already read wait for their dispatch first.
      if (w.dispatchPending(dpy) < 0) err = closed();
      if (err) break;
      continue;
    }
    pollfd p = {w.getFd(dpy), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, static_cast<int>(std::min(left, kStopLook).count()));
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      if (w.readEvents(dpy) < 0) {
        err = closed();
        break;
      }
    } else {
      w.cancelRead(dpy);
    }
    if (w.dispatchPending(dpy) < 0) {
      err = closed();
      break;
    }
  }
  // A late answer goes to a proxy already gone, which libwayland drops.
  w.destroy(cb);
  return err;
}

base::Error loadWayland(const WaylandLib** w) {
  static const base::LibraryTable<WaylandLib> table(fill);
  return table.get(w);
}

}  // namespace agent

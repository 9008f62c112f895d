#include "agent/keys/wayland_keymap_linux.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <cstring>

#include "agent/keys/wayland_client_linux.h"

namespace agent {
namespace {

struct Reading {
  const WaylandLib* w;
  wl_proxy* registry = nullptr;
  wl_proxy* seat = nullptr;
  std::string text;
  std::string why;
  uint32_t caps = 0;
  bool got = false;
};

void onCapabilities(void* data, wl_seat*, uint32_t caps) {
  static_cast<Reading*>(data)->caps = caps;
}
wl_seat_listener kSeatListener = {onCapabilities, nullptr};

void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* r = static_cast<Reading*>(data);
  if (r->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  r->seat = r->w->marshalFlags(r->registry, WL_REGISTRY_BIND, &wl_seat_interface, 1, 0, name,
                               wl_seat_interface.name, 1u, nullptr);
  listen(*r->w, r->seat, &kSeatListener, r);
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* r = static_cast<Reading*>(data);
  r->got = true;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    r->why = "the compositor's keymap is not in XKB's form";
  } else if (void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0); p != MAP_FAILED) {
    // Sent as a C string: the text ends at its zero.
    r->text.assign(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), size));
    munmap(p, size);
  } else {
    r->why = std::string("can't read the compositor's keymap: ") + std::strerror(errno);
  }
  close(fd);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, nullptr};

}  // namespace

base::Error readCompositorKeymap(std::string* text, std::chrono::milliseconds wait) {
  const WaylandLib* lib;
  if (auto err = loadWayland(&lib)) return err;
  const WaylandLib& w = *lib;
  wl_display* dpy = w.connect(nullptr);
  if (!dpy) return base::Error("can't connect to the Wayland display");
  auto* display = reinterpret_cast<wl_proxy*>(dpy);
  Reading r;
  r.w = &w;
  r.registry = w.marshalFlags(display, WL_DISPLAY_GET_REGISTRY, &wl_registry_interface,
                              w.getVersion(display), 0, nullptr);
  listen(w, r.registry, &kRegistryListener, &r);
  wl_proxy* keyboard = nullptr;
  // The seat says what it has in answer to the binding; mutter ends on a keyboard asked of
  // a seat that has none.
  if (w.roundtrip(dpy) >= 0 && r.seat) w.roundtrip(dpy);
  // The seat says when it gains a keyboard.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (r.seat && !(r.caps & WL_SEAT_CAPABILITY_KEYBOARD) && w.flush(dpy) >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {w.getFd(dpy), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0 || w.dispatch(dpy) < 0) break;
  }
  if (r.seat && (r.caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
    keyboard = w.marshalFlags(r.seat, WL_SEAT_GET_KEYBOARD, &wl_keyboard_interface, 1, 0, nullptr);
    listen(w, keyboard, &kKeyboardListener, &r);
    // The keymap comes with the keyboard, before the answer to the next round trip.
    if (w.roundtrip(dpy) < 0) r.why = "the Wayland compositor closed the connection";
  }
  bool seat = r.seat != nullptr;
  if (keyboard) w.destroy(keyboard);
  if (r.seat) w.destroy(r.seat);
  w.destroy(r.registry);
  w.disconnect(dpy);
  if (!seat) return base::Error("the Wayland compositor has no seat");
  if (!(r.caps & WL_SEAT_CAPABILITY_KEYBOARD)) return base::Error(kNoKeyboardYet);
  if (!r.why.empty()) return base::Error(r.why);
  if (!r.got || r.text.empty()) return base::Error("the Wayland compositor sent no keymap");
  *text = std::move(r.text);
  return {};
}

}  // namespace agent

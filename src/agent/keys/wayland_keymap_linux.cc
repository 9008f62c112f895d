#include "agent/keys/wayland_keymap_linux.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/keys/key_backend_linux.h"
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

void onSeatGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* r = static_cast<Reading*>(data);
  if (r->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  r->seat = r->w->marshalFlags(r->registry, WL_REGISTRY_BIND, &wl_seat_interface, 1, 0, name,
                               wl_seat_interface.name, 1u, nullptr);
  listen(*r->w, r->seat, &kSeatListener, r);
}
void onSeatGlobalRemove(void*, wl_registry*, uint32_t) {}
wl_registry_listener kSeatRegistryListener = {onSeatGlobal, onSeatGlobalRemove};

void onSeatKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* r = static_cast<Reading*>(data);
  r->got = true;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    r->why = "the compositor's keymap is not in XKB's form";
  } else if (auto err = readKeymapFile(fd, size, &r->text)) {
    r->why = err.text();
  }
  close(fd);
}
wl_keyboard_listener kSeatKeyboardListener = keymapOnlyListener(onSeatKeymap);

}  // namespace

base::Error readKeymapFile(int fd, uint32_t size, std::string* text) {
  auto cantRead = [](const std::string& why) {
    return base::Error("can't read the compositor's keymap: " + why);
  };
  if (size > kMaxKeymapBytes)
    return cantRead("it says it is " + std::to_string(size) + " bytes, over the " +
                    std::to_string(kMaxKeymapBytes) + " taken");
  // Read, not mapped: a file shorter than it was said to be, or cut short meanwhile, ends
  // the text early instead of the process.
  struct stat st;
  if (fstat(fd, &st) != 0) return cantRead(std::strerror(errno));
  if (st.st_size < static_cast<off_t>(size))
    return cantRead("it says it is " + std::to_string(size) + " bytes, and its file holds " +
                    std::to_string(st.st_size));
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, buf.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cantRead(std::strerror(errno));
    if (n == 0) return cantRead("its file ended after " + std::to_string(got) + " bytes");
    got += static_cast<size_t>(n);
  }
  // Sent as a C string: the text ends at its zero.
  buf.resize(strnlen(buf.data(), buf.size()));
  if (auto err = checkKeycodes(buf)) return err;
  *text = std::move(buf);
  return {};
}

base::Error checkKeycodes(std::string_view text) {
  // A key code is given as "<NAME> = 123;" (decimal or hex), with spaces and comments
  // (// or # to the line's end) between. libxkbcommon makes room for every code up to
  // the highest and its users go through them all, so one far code costs gigabytes.
  auto skipBlank = [&](size_t i) {
    while (i < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[i]))) {
        i++;
      } else if (text[i] == '#' || text.substr(i, 2) == "//") {
        while (i < text.size() && text[i] != '\n') i++;
      } else {
        break;
      }
    }
    return i;
  };
  for (size_t at = text.find('>'); at != std::string_view::npos; at = text.find('>', at + 1)) {
    size_t i = skipBlank(at + 1);
    if (i >= text.size() || text[i] != '=') continue;
    i = skipBlank(i + 1);
    int base = 10;
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") {
      base = 16;
      i += 2;
    }
    uint64_t code = 0;
    bool digits = false;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i++) {
      int d = std::isdigit(static_cast<unsigned char>(text[i]))
                  ? text[i] - '0'
                  : std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10;
      if (d >= base) break;
      digits = true;
      code = std::min<uint64_t>(code * base + d, uint64_t{1} << 40);
    }
    if (digits && code > kMaxWaylandKeycode)
      return base::Error(
          "can't read the compositor's keymap: it has a key at code " +
          (code >= (uint64_t{1} << 40) ? std::string("past 2^40") : std::to_string(code)) +
          ", past the " + std::to_string(kMaxWaylandKeycode) + " a keyboard has");
  }
  return {};
}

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
  listen(w, r.registry, &kSeatRegistryListener, &r);
  wl_proxy* keyboard = nullptr;
  // The seat says what it has in answer to the binding; mutter ends on a keyboard asked of
  // a seat that has none.
  base::Error answer = roundtrip(w, dpy);
  if (!answer && r.seat) answer = roundtrip(w, dpy);
  // The seat says when it gains a keyboard.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!answer && r.seat && !(r.caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboardStopping() &&
         w.flush(dpy) >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {w.getFd(dpy), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(100)).count()));
    if (n < 0 || (n > 0 && w.dispatch(dpy) < 0)) break;
  }
  if (!answer && r.seat && (r.caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
    keyboard = w.marshalFlags(r.seat, WL_SEAT_GET_KEYBOARD, &wl_keyboard_interface, 1, 0, nullptr);
    listen(w, keyboard, &kSeatKeyboardListener, &r);
    // The keymap comes with the keyboard, before the answer to the next round trip.
    answer = roundtrip(w, dpy);
  }
  bool seat = r.seat != nullptr;
  if (keyboard) w.destroy(keyboard);
  if (r.seat) w.destroy(r.seat);
  w.destroy(r.registry);
  w.disconnect(dpy);
  if (answer) return answer;
  if (!seat) return base::Error("the Wayland compositor has no seat");
  if (!(r.caps & WL_SEAT_CAPABILITY_KEYBOARD)) return base::Error(kNoKeyboardYet);
  if (!r.why.empty()) return base::Error(r.why);
  if (!r.got || r.text.empty()) return base::Error("the Wayland compositor sent no keymap");
  *text = std::move(r.text);
  return {};
}

}  // namespace agent

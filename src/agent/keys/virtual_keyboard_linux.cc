// Keys on a Wayland compositor through its virtual keyboard (zwp_virtual_keyboard_v1, on
// sway and the other wlroots compositors). The keyboard is ours, so is its keymap: the
// standard PC keys at their places, and for a text, every character on a key of its own.
// A new keymap is followed by a round trip before its keys.
//
// The compositor passes each keymap on to its clients in order with the keys, but an X
// client under Xwayland reads the keymap back from the X server only when it gets to the
// MappingNotify, by which time a newer one may stand: a key pressed under one keymap is
// then read with the next. So a new keymap keeps the characters of the one before at
// their keys, gives up the keys unused longest first, and a key is given another
// character only once its last press is kReuse old.
//
// The compositor may put the user's keymap on every keyboard of the seat, ours too (sway
// does on a reload or a layout change). So ours is uploaded again at each request, and
// during a text the keymap the seat hands our own wl_keyboard is watched: one that is not
// ours is replaced before the next batch. The compositor reads a batch with the round trip
// after it in one go, so a keymap that came before that round trip's answer came before
// the batch's keys, or not at all: those keys went out under the user's layout and the
// text stops there.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/keys/client_backlog_linux.h"
#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/wayland_client_linux.h"
#include "agent/keys/xkb_keymap_linux.h"
#include "base/log.h"
#include "base/text.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace agent {
namespace {

wl_proxy* asProxy(void* p) { return static_cast<wl_proxy*>(p); }

// What the registry offers that we bind.
struct Globals {
  const WaylandLib* w;
  wl_proxy* registry = nullptr;
  wl_proxy* seat = nullptr;
  wl_proxy* manager = nullptr;
};

void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  auto bind = [&](const wl_interface* iface) {
    return g->w->marshalFlags(g->registry, WL_REGISTRY_BIND, iface, 1, 0, name, iface->name, 1u,
                              nullptr);
  };
  if (!g->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    g->seat = bind(&wl_seat_interface);
  } else if (!g->manager &&
             std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->manager = bind(&zwp_virtual_keyboard_manager_v1_interface);
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

// The seat's keymaps as every client gets them, ours among them once the seat's keyboard
// is ours: the compositor writes our keymap out again with the section names it had.
struct SeatKeymaps {
  bool foreign = false;  // the last one was not ours
  bool changed = false;  // one not ours came since it was last looked at
};

bool isOurKeymap(int fd, uint32_t size) {
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  bool ours = std::string_view(static_cast<const char*>(p), size).find(kDeckKeycodes) !=
              std::string_view::npos;
  munmap(p, size);
  return ours;
}

void onKeymap(void* data, wl_keyboard*, uint32_t, int32_t fd, uint32_t size) {
  auto* k = static_cast<SeatKeymaps*>(data);
  k->foreign = !isOurKeymap(fd, size);
  if (k->foreign) k->changed = true;
  close(fd);
}
wl_keyboard_listener kKeyboardListener = keymapOnlyListener(onKeymap);

// A batch is 32 characters at most: about 4000 characters a second.
constexpr std::chrono::milliseconds kBatchGap{8};
// How long an X client under Xwayland may take to read a keymap back, from a key's last
// press. Under headless sway, with the keys sent before each new keymap: a whole new
// keymap each time lost keys at no wait and none at 60 ms; keys kept, none at no wait.
constexpr std::chrono::milliseconds kReuse{60};

using Clock = std::chrono::steady_clock;

uint32_t nowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class VirtualKeyboard : public KeyBackend {
 public:
  VirtualKeyboard(const WaylandLib& w, wl_display* dpy, std::unique_ptr<Globals> g, wl_proxy* kb)
      : w_(w), dpy_(dpy), g_(std::move(g)), kb_(kb) {}
  ~VirtualKeyboard() override {
    if (seatKeyboard_) w_.destroy(seatKeyboard_);
    w_.marshalFlags(kb_, ZWP_VIRTUAL_KEYBOARD_V1_DESTROY, nullptr, w_.getVersion(kb_),
                    WL_MARSHAL_FLAG_DESTROY);
    w_.destroy(g_->manager);
    w_.destroy(g_->seat);
    w_.destroy(g_->registry);
    if (!stalled_) roundtrip(w_, dpy_);
    w_.disconnect(dpy_);
  }

  /// Uploads the keymap of the standard keys, so combinations work from the start.
  base::Error start() {
    std::vector<char32_t> none;
    makeKeymap(none, 0, &keymap_);
    if (auto err = upload()) return err;
    // The seat has a keyboard now, ours: its keymaps are watched from here on.
    seatKeyboard_ =
        w_.marshalFlags(g_->seat, WL_SEAT_GET_KEYBOARD, &wl_keyboard_interface, 1, 0, nullptr);
    listen(w_, seatKeyboard_, &kKeyboardListener, &seatKeymaps_);
    if (auto err = answered()) return err;
    return {};
  }

  base::Error prepare(const KeyEvents& events) override {
    chars_ = typedChars(events);
    next_ = 0;
    mods_ = 0;
    backlog_.start();
    // What the seat sent while we were idle is overtaken by the keymap uploaded below.
    if (auto err = answered()) return err;
    seatKeymaps_ = {};
    for (char32_t c : chars_) {
      if (!keymap_.charKeys.count(c)) return nextKeymap();
    }
    // Put back whatever the compositor gave our keyboard since the last request; it need
    // not have said so (our keyboard was not the seat's).
    return upload();
  }

  void finish() override {}
  bool alive() override {
    return !stalled_ && w_.getError(dpy_) == 0 && !connectionClosed(w_.getFd(dpy_));
  }

 protected:
  void beginBatch() override { batchStart_ = true; }

  base::Error endBatch() override {
    // The round trip bounds what waits in the socket and tells a lost compositor.
    if (auto err = answered()) return err;
    return keysWentOurs();
  }

  base::Error sendEvent(const KeyEvent& a) override {
    if (batchStart_) {
      batchStart_ = false;
      if (auto err = beforeBatch()) return err;
    }
    uint32_t code;
    bool isChar = a.kind == KeyEvent::Kind::kChar;
    if (isChar) {
      if (a.down) {
        next_++;
        if (!keymap_.charKeys.count(a.ch)) {
          // The text has more characters than one keymap holds: the next part's keymap.
          if (auto err = nextKeymapFrom(next_ - 1)) return err;
        }
      }
      auto k = keymap_.charKeys.find(a.ch);
      if (k == keymap_.charKeys.end()) return {};  // a release after its keymap went
      code = k->second;
      lastUse_[code] = std::chrono::steady_clock::now();
    } else {
      code = evdevCode(a.key);
      if (code == 0) return base::Error("no key " + base::quote(nameOf(a.key)));
    }
    w_.marshalFlags(kb_, ZWP_VIRTUAL_KEYBOARD_V1_KEY, nullptr, w_.getVersion(kb_), 0, nowMs(), code,
                    a.down ? 1u : 0u);
    if (uint32_t mask = isChar ? 0 : modifierMask(a.key)) {
      // A virtual keyboard's own keys do not move the modifier state; we tell it.
      mods_ = a.down ? (mods_ | mask) : (mods_ & ~mask);
      w_.marshalFlags(kb_, ZWP_VIRTUAL_KEYBOARD_V1_MODIFIERS, nullptr, w_.getVersion(kb_), 0, mods_,
                      0u, 0u, 0u);
    }
    return {};
  }

 private:
  // The compositor passes keys on at once and a client that falls behind by a socket's
  // worth loses them (or its connection): a long text goes at a pace an application keeps
  // up with, and waits for one that has fallen behind. The wait comes before the look at
  // the keymap, so that a change has the least time to come between the look and the keys.
  base::Error beforeBatch() {
    std::this_thread::sleep_until(lastBatch_ + kBatchGap);
    base::Error behind = backlog_.waitForRoom(keyboardStopping);
    lastBatch_ = std::chrono::steady_clock::now();
    if (behind) return behind;
    if (auto err = answered()) return err;
    if (!seatKeymaps_.foreign) return {};
    base::logLine("the desktop gave the agent's keyboard another keymap; the agent's put back");
    return upload();
  }

  /// After a round trip that followed keys: whether they went out under our keymap.
  base::Error keysWentOurs() {
    bool wrong = seatKeymaps_.changed && seatKeymaps_.foreign;
    seatKeymaps_.changed = false;
    if (wrong) {
      return base::Error(
          "the desktop changed the keyboard's layout as keys went out, so some may have typed "
          "other characters; the rest of the text was not typed");
    }
    return {};
  }

  base::Error nextKeymap() { return nextKeymapFrom(next_); }
  base::Error nextKeymapFrom(size_t from) {
    // The keys unused longest are given up first; keys never pressed before all others.
    std::vector<uint32_t> reuse;
    for (const auto& [c, code] : keymap_.charKeys) reuse.push_back(code);
    auto used = [&](uint32_t code) {
      auto u = lastUse_.find(code);
      return u == lastUse_.end() ? Clock::time_point{} : u->second;
    };
    std::stable_sort(reuse.begin(), reuse.end(),
                     [&](uint32_t a, uint32_t b) { return used(a) < used(b); });
    XkbKeymap next;
    agent::nextKeymap(chars_, from, keymap_, reuse, &next);
    // A key that now types another character waits until its last press is old enough.
    Clock::time_point wait{};
    for (const auto& [c, code] : keymap_.charKeys) {
      auto n = next.charKeys.find(c);
      if (n == next.charKeys.end() || n->second != code) wait = std::max(wait, used(code) + kReuse);
    }
    // The keys sent so far leave first: Xwayland applies a keymap as it reads it but hands
    // the keys it read with it on afterwards, so keys that reach it with a new keymap are
    // read with that one.
    // The keys so far are checked before a keymap of ours hides what they went under.
    if (auto err = answered()) return err;
    if (auto err = keysWentOurs()) return err;
    std::this_thread::sleep_until(wait);
    keymap_ = std::move(next);
    return upload();
  }

  base::Error upload() {
    int fd = memfd_create("deck-keymap", MFD_CLOEXEC);
    if (fd < 0) return base::Error(std::string("can't make a keymap: ") + std::strerror(errno));
    const std::string& t = keymap_.text;
    size_t size = t.size() + 1;  // read as a C string, so with its terminating zero
    bool written = write(fd, t.c_str(), size) == static_cast<ssize_t>(size);
    if (written) {
      w_.marshalFlags(kb_, ZWP_VIRTUAL_KEYBOARD_V1_KEYMAP, nullptr, w_.getVersion(kb_), 0,
                      WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    }
    close(fd);
    if (!written) return base::Error("can't make a keymap: the memory file is short");
    // The compositor has the keymap before any key that needs it; a keymap it sent before
    // this round trip's answer went before ours.
    if (auto err = answered()) return err;
    seatKeymaps_ = {};
    return {};
  }

  // A round trip; a compositor that failed one is taken for gone.
  base::Error answered() {
    base::Error err = roundtrip(w_, dpy_);
    if (err && !keyboardStopping()) stalled_ = true;
    return err;
  }

  const WaylandLib& w_;
  wl_display* dpy_;
  std::unique_ptr<Globals> g_;  // where the registry's listener writes, so it stays put
  wl_proxy* kb_;
  wl_proxy* seatKeyboard_ = nullptr;  // the seat's keyboard as a client sees it
  SeatKeymaps seatKeymaps_;
  bool batchStart_ = false;
  XkbKeymap keymap_;
  std::vector<char32_t> chars_;
  size_t next_ = 0;  // the index in chars_ of the next character to press
  uint32_t mods_ = 0;
  std::chrono::steady_clock::time_point lastBatch_{};
  std::map<uint32_t, std::chrono::steady_clock::time_point> lastUse_;  // by evdev code
  ClientBacklog backlog_{compositorSocketPath()};
  bool stalled_ = false;  // a round trip failed: closed, or no answer in time
};

}  // namespace

base::Error openVirtualKeyboard(std::unique_ptr<KeyBackend>* out) {
  const WaylandLib* lib;
  if (auto err = loadWayland(&lib)) return err;
  const WaylandLib& w = *lib;
  wl_display* dpy = w.connect(nullptr);
  if (!dpy) return base::Error("can't connect to the Wayland display");
  auto g = std::make_unique<Globals>();
  g->w = &w;
  g->registry = w.marshalFlags(asProxy(dpy), WL_DISPLAY_GET_REGISTRY, &wl_registry_interface,
                               w.getVersion(asProxy(dpy)), 0, nullptr);
  listen(w, g->registry, &kRegistryListener, g.get());
  base::Error answer = roundtrip(w, dpy);
  if (answer || !g->seat || !g->manager) {
    bool offered = g->manager != nullptr;
    if (g->manager) w.destroy(g->manager);
    if (g->seat) w.destroy(g->seat);
    w.destroy(g->registry);
    w.disconnect(dpy);
    if (answer) return answer;
    return base::Error(offered ? "the Wayland compositor has no seat"
                               : "the Wayland compositor offers no virtual keyboard");
  }
  wl_proxy* kb = w.marshalFlags(g->manager, ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_CREATE_VIRTUAL_KEYBOARD,
                                &zwp_virtual_keyboard_v1_interface, w.getVersion(g->manager), 0,
                                g->seat, nullptr);
  auto vk = std::make_unique<VirtualKeyboard>(w, dpy, std::move(g), kb);
  if (auto err = vk->start()) return err;
  *out = std::move(vk);
  return {};
}

}  // namespace agent

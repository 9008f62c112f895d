// Keys on an X server through XTest. Characters on the user's layout go through their
// key, with shift where the layout puts them on the second level. Others are bound for a
// while to spare keycodes (ones without symbols) at both levels, then pressed.
//
// A client learns of a binding from a MappingNotify and reads it back later, so bindings
// need settle times (Xlib clients under Xvfb read a stale keymap otherwise, seen here):
// before they are made, so the client has dealt with the keys already sent; after, before
// their keys are pressed; and after a binding's last press, before it is bound to
// something else or cleared. Bindings are therefore made for the characters ahead,
// several spare keycodes at a time, with one settle time for all of them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "base/env.h"
#include "base/text.h"

// Last: Xlib's macros (None, Bool, True) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
// How long a client may take to read a binding: after it is made, and after its last
// press. A client that falls further behind than kReuse reads a newer binding.
constexpr std::chrono::milliseconds kSettle{20};
constexpr std::chrono::milliseconds kReuse{60};

struct Xlib {
  decltype(&XOpenDisplay) openDisplay;
  decltype(&XCloseDisplay) closeDisplay;
  decltype(&XConnectionNumber) connectionNumber;
  decltype(&XDisplayKeycodes) displayKeycodes;
  decltype(&XGetKeyboardMapping) getKeyboardMapping;
  decltype(&XChangeKeyboardMapping) changeKeyboardMapping;
  decltype(&XFree) free;
  decltype(&XSync) sync;
  decltype(&XPending) pending;
  decltype(&XNextEvent) nextEvent;
  decltype(&XSetErrorHandler) setErrorHandler;
  decltype(&XSetIOErrorHandler) setIOErrorHandler;
  decltype(&XSetIOErrorExitHandler) setIOErrorExitHandler;
  decltype(&XTestQueryExtension) testQueryExtension;
  decltype(&XTestFakeKeyEvent) testFakeKeyEvent;
};

// Xlib reports through process-wide handlers; there is one display here at a time.
std::atomic<int> lastXError{0};
std::atomic<bool> displayLost{false};

int onXError(Display*, XErrorEvent* e) {
  lastXError.store(e->error_code);
  return 0;
}
int onIOError(Display*) { return 0; }
// Without this handler Xlib ends the process when the server goes away; with it the
// display is only marked unusable.
void onIOErrorExit(Display*, void*) { displayLost.store(true); }

base::Error loadXlib(Xlib* x) {
  static std::mutex mu;
  static Xlib loaded{};
  static bool done = false;
  std::lock_guard<std::mutex> l(mu);
  if (done) {
    *x = loaded;
    return {};
  }
  base::Library x11, xtst;
  if (auto err = base::Library::open("libX11.so.6", &x11)) return err;
  if (auto err = base::Library::open("libXtst.so.6", &xtst)) return err;
  Xlib f{};
  bool ok = x11.get("XOpenDisplay", &f.openDisplay) && x11.get("XCloseDisplay", &f.closeDisplay) &&
            x11.get("XConnectionNumber", &f.connectionNumber) &&
            x11.get("XDisplayKeycodes", &f.displayKeycodes) &&
            x11.get("XGetKeyboardMapping", &f.getKeyboardMapping) &&
            x11.get("XChangeKeyboardMapping", &f.changeKeyboardMapping) &&
            x11.get("XFree", &f.free) && x11.get("XSync", &f.sync) &&
            x11.get("XPending", &f.pending) && x11.get("XNextEvent", &f.nextEvent) &&
            x11.get("XSetErrorHandler", &f.setErrorHandler) &&
            x11.get("XSetIOErrorHandler", &f.setIOErrorHandler);
  if (!ok) return base::Error("libX11.so.6 lacks the calls this agent needs");
  // Older than libX11 1.7 there is no way to outlive a lost server.
  if (!x11.get("XSetIOErrorExitHandler", &f.setIOErrorExitHandler))
    return base::Error("libX11.so.6 is older than 1.7");
  if (!xtst.get("XTestQueryExtension", &f.testQueryExtension) ||
      !xtst.get("XTestFakeKeyEvent", &f.testFakeKeyEvent))
    return base::Error("libXtst.so.6 lacks the calls this agent needs");
  f.setErrorHandler(onXError);
  f.setIOErrorHandler(onIOError);
  loaded = f;
  done = true;
  *x = f;
  return {};
}

class XTestKeys : public KeyBackend {
 public:
  XTestKeys(const Xlib& x, Display* dpy) : x_(x), dpy_(dpy) {}
  ~XTestKeys() override {
    int fd = x_.connectionNumber(dpy_);
    if (!displayLost.load() && !connectionClosed(fd)) {
      finish();
      x_.closeDisplay(dpy_);
      return;
    }
    // Any call on a lost connection goes through Xlib's fatal-error path, whose locking
    // is not fit to be returned from; the Display is left, its socket closed.
    displayLost.store(true);
    close(fd);
  }

  base::Error prepare(const KeyEvents& events) override {
    held_.clear();
    chars_ = typedChars(events);
    next_ = 0;
    if (displayLost.load()) return base::Error("the X server went away");
    if (auto err = readMapping()) return err;
    for (char32_t c : chars_) {
      int code;
      bool shift;
      if (!onLayout(charKeysym(c), &code, &shift) && spares_.empty())
        return base::Error("no spare key codes on this X server to type characters off the layout");
    }
    return {};
  }

  bool alive() const override {
    return !displayLost.load() && !connectionClosed(x_.connectionNumber(dpy_));
  }

  void finish() override {
    if (displayLost.load() || flush()) return;
    // Every binding goes back to no symbol once its last press has settled.
    for (Spare& s : spares_) {
      if (s.sym == 0) continue;
      std::this_thread::sleep_until(s.used + kReuse);
      bind(s, 0);
    }
    std::string why;
    synced(&why);
  }

 protected:
  void beginBatch() override { lastXError.store(0); }

  base::Error sendEvent(const KeyEvent& e) override {
    return e.kind == KeyEvent::Kind::kChar ? sendChar(e) : sendKey(e);
  }

  base::Error endBatch() override {
    std::string why;
    return synced(&why) ? base::Error() : base::Error(why);
  }

 private:
  struct Spare {
    KeyCode code;
    uint32_t sym = 0;          // what it is bound to now; 0 for nothing
    Clock::time_point used{};  // when its last press reached the server
    bool unsent = false;       // a press of it still waits in Xlib's buffer
  };
  struct Held {
    char32_t ch;
    KeyCode code;
    bool shift;
  };

  base::Error readMapping() {
    x_.displayKeycodes(dpy_, &min_, &max_);
    int per = 0;
    KeySym* syms = x_.getKeyboardMapping(dpy_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per);
    if (!syms || per <= 0) return base::Error("can't read the X server's keyboard mapping");
    per_ = per;
    map_.assign(syms, syms + (max_ - min_ + 1) * per);
    x_.free(syms);
    // A keycode we bound and have not cleared yet stays ours.
    std::vector<Spare> spares;
    for (int code = min_; code <= max_; code++) {
      auto mine = std::find_if(spares_.begin(), spares_.end(),
                               [&](const Spare& s) { return s.code == code; });
      if (mine != spares_.end() && mine->sym != 0) {
        spares.push_back(*mine);
        continue;
      }
      const KeySym* row = &map_[(code - min_) * per_];
      // The place of a standard key stays free for that key, even where the keymap
      // gives it no symbol (Xvfb's F24).
      if (!isStandardKey(code) &&
          std::all_of(row, row + per_, [](KeySym s) { return s == NoSymbol; }))
        spares.push_back({static_cast<KeyCode>(code)});
    }
    spares_ = std::move(spares);
    shiftCode_ = 0;
    int code;
    bool shifted;
    if (onLayout(kShiftKeysym, &code, &shifted)) shiftCode_ = static_cast<KeyCode>(code);
    return {};
  }

  // The lowest keycode that gives sym at the first or second level of the first group.
  bool onLayout(uint32_t sym, int* code, bool* shift) const {
    for (int level = 0; level < 2 && level < per_; level++) {
      for (int c = min_; c <= max_; c++) {
        if (isSpare(static_cast<KeyCode>(c))) continue;
        if (map_[(c - min_) * per_ + level] == sym) {
          *code = c;
          *shift = level == 1;
          return true;
        }
      }
    }
    return false;
  }

  static bool isStandardKey(int xcode) {
    for (int i = 1; i < kKeyCount; i++) {
      if (evdevCode(static_cast<Key>(i)) + 8 == xcode) return true;
    }
    return false;
  }

  bool isSpare(KeyCode c) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == c; });
  }

  void bind(Spare& s, uint32_t sym) {
    KeySym both[2] = {sym, sym};
    x_.changeKeyboardMapping(dpy_, s.code, 2, both, 1);
    s.sym = sym;
  }

  Spare* boundTo(uint32_t sym) {
    for (Spare& s : spares_)
      if (s.sym == sym) return &s;
    return nullptr;
  }

  bool offLayout(char32_t c) const {
    int code;
    bool shift;
    return !onLayout(charKeysym(c), &code, &shift) || (shift && shiftCode_ == 0);
  }

  // Binds the off-layout characters from chars_[from] on, as many different ones as
  // there are spare keycodes, keeping the bindings among them that already stand.
  base::Error bindAhead(size_t from) {
    // The settle time runs from when the presses reach the server, not from when Xlib
    // buffered them.
    if (auto err = flush()) return err;
    std::this_thread::sleep_for(kSettle);  // the keys sent so far handled first
    std::vector<uint32_t> ahead;
    for (size_t i = from; i < chars_.size() && ahead.size() < spares_.size(); i++) {
      uint32_t sym = charKeysym(chars_[i]);
      if (offLayout(chars_[i]) && std::find(ahead.begin(), ahead.end(), sym) == ahead.end())
        ahead.push_back(sym);
    }
    std::vector<Spare*> free;
    for (Spare& s : spares_)
      if (std::find(ahead.begin(), ahead.end(), s.sym) == ahead.end()) free.push_back(&s);
    std::sort(free.begin(), free.end(),
              [](const Spare* a, const Spare* b) { return a->used < b->used; });
    size_t taken = 0;
    for (uint32_t sym : ahead) {
      if (boundTo(sym)) continue;
      if (taken == free.size()) break;
      Spare* s = free[taken++];
      std::this_thread::sleep_until(s->used + kReuse);
      bind(*s, sym);
    }
    x_.sync(dpy_, False);
    if (displayLost.load()) return base::Error("the X server went away");
    std::this_thread::sleep_for(kSettle);
    return {};
  }

  base::Error spareFor(uint32_t sym, KeyCode* code) {
    Spare* s = boundTo(sym);
    if (!s) {
      if (auto err = bindAhead(next_ - 1)) return err;
      s = boundTo(sym);
    }
    if (!s) return base::Error("no spare key codes on this X server");
    s->used = Clock::now();
    s->unsent = true;
    *code = s->code;
    return {};
  }

  base::Error flush() {
    x_.sync(dpy_, False);
    if (displayLost.load()) return base::Error("the X server went away");
    auto now = Clock::now();
    for (Spare& s : spares_) {
      if (s.unsent) s.used = now;
      s.unsent = false;
    }
    return {};
  }

  base::Error sendChar(const KeyEvent& a) {
    if (!a.down) {
      auto h =
          std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.ch == a.ch; });
      if (h == held_.end()) return {};
      fake(h->code, false);
      if (h->shift) fake(shiftCode_, false);
      held_.erase(h);
      return {};
    }
    next_++;
    uint32_t sym = charKeysym(a.ch);
    int code;
    bool shift = false;
    KeyCode kc;
    if (onLayout(sym, &code, &shift) && (!shift || shiftCode_ != 0)) {
      kc = static_cast<KeyCode>(code);
    } else {
      shift = false;
      if (auto err = spareFor(sym, &kc)) return err;
    }
    if (shift) fake(shiftCode_, true);
    fake(kc, true);
    held_.push_back({a.ch, kc, shift});
    return {};
  }

  base::Error sendKey(const KeyEvent& a) {
    int code = 0;
    bool shift;
    // A character key is the one that types it on this layout (ctrl+z is undo on every
    // layout); the others, and characters the layout lacks, by their place.
    if (!isCharacterKey(a.key) || !onLayout(keysymOf(a.key), &code, &shift) || shift) {
      uint16_t evdev = evdevCode(a.key);
      if (evdev == 0) return base::Error("no key " + base::quote(nameOf(a.key)));
      code = evdev + 8;
    }
    if (code < min_ || code > max_)
      return base::Error("the X server has no key code " + std::to_string(code));
    fake(static_cast<KeyCode>(code), a.down);
    return {};
  }

  void fake(KeyCode code, bool down) {
    x_.testFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
  }

  bool synced(std::string* why) {
    x_.sync(dpy_, False);
    // Every client gets the mapping changes; ours are read and dropped.
    XEvent ev;
    while (!displayLost.load() && x_.pending(dpy_) > 0) x_.nextEvent(dpy_, &ev);
    if (displayLost.load()) {
      *why = "the X server went away";
      return false;
    }
    if (int code = lastXError.load()) {
      *why = "the X server refused a key event (error " + std::to_string(code) + ")";
      return false;
    }
    return true;
  }

  Xlib x_;
  Display* dpy_;
  int min_ = 0, max_ = 0, per_ = 0;
  std::vector<KeySym> map_;
  std::vector<Spare> spares_;
  KeyCode shiftCode_ = 0;
  std::vector<Held> held_;
  std::vector<char32_t> chars_;  // the characters of the list being sent
  size_t next_ = 0;              // the index in chars_ of the next character to press
};

}  // namespace

base::Error openXTest(std::unique_ptr<KeyBackend>* out) {
  Xlib x;
  if (auto err = loadXlib(&x)) return err;
  Display* dpy = x.openDisplay(nullptr);
  if (!dpy) return base::Error("can't open the X display " + base::getEnv("DISPLAY"));
  int event, error, major, minor;
  if (!x.testQueryExtension(dpy, &event, &error, &major, &minor)) {
    x.closeDisplay(dpy);
    return base::Error("the X server has no XTest extension");
  }
  displayLost.store(false);
  x.setIOErrorExitHandler(dpy, onIOErrorExit, nullptr);
  *out = std::make_unique<XTestKeys>(x, dpy);
  return {};
}

}  // namespace agent

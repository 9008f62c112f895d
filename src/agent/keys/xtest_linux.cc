// Keys on an X server through XTest, over XCB: a server that goes away is an error on the
// connection, which is then freed. The live keymap (libxkbcommon-x11) decides: a character
// goes by its key on the active group, with the modifiers its level needs; others are
// bound for a while to spare keycodes (ones without symbols) at both levels, then pressed.
//
// For a text, the locks (Caps Lock, Num Lock) are cleared and the modifier keys others
// hold released while it is typed, then put back: the text arrives as sent and the state
// is as it was.
//
// A client learns of a binding from a MappingNotify and reads it back later, so bindings
// need settle times (Xlib clients under Xvfb read a stale keymap otherwise, seen here):
// before they are made, so the client has dealt with the keys already sent; after, before
// their keys are pressed; and after a binding's last press, before it is bound to
// something else or cleared. Bindings are therefore made for the characters ahead,
// several spare keycodes at a time, with one settle time for all of them.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/xkbcommon_linux.h"
#include "base/env.h"
#include "base/library.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr uint16_t kCoreKeyboard = 0x100;  // XCB_XKB_ID_USE_CORE_KBD

using Clock = std::chrono::steady_clock;
// How long a client may take to read a binding: after it is made, and after its last
// press. A client that falls further behind than kReuse reads a newer binding.
constexpr std::chrono::milliseconds kSettle{20};
constexpr std::chrono::milliseconds kReuse{60};

struct Xcb {
  decltype(&xcb_connect) connect;
  decltype(&xcb_disconnect) disconnect;
  decltype(&xcb_connection_has_error) hasError;
  decltype(&xcb_get_file_descriptor) fd;
  decltype(&xcb_get_setup) setup;
  decltype(&xcb_flush) flush;
  decltype(&xcb_poll_for_event) pollEvent;
  decltype(&xcb_get_extension_data) extensionData;
  decltype(&xcb_get_input_focus) getFocus;
  decltype(&xcb_get_input_focus_reply) getFocusReply;
  decltype(&xcb_query_keymap) queryKeymap;
  decltype(&xcb_query_keymap_reply) queryKeymapReply;
  decltype(&xcb_change_keyboard_mapping) changeMapping;
  decltype(&xcb_test_fake_input) fakeInput;
  xcb_extension_t* testId;
  // xcb/xkb.h is not C++ (a member named "explicit"): the one call, declared here.
  xcb_void_cookie_t (*latchLock)(xcb_connection_t*, uint16_t device, uint8_t affectModLocks,
                                 uint8_t modLocks, uint8_t lockGroup, uint8_t groupLock,
                                 uint8_t affectModLatches, uint8_t latchGroup, uint16_t groupLatch);
};

base::Error fillXcb(Xcb* x) {
  if (auto err = base::loadLibrary("libxcb.so.1", "libxcb1",
                                   {{"xcb_connect", &x->connect},
                                    {"xcb_disconnect", &x->disconnect},
                                    {"xcb_connection_has_error", &x->hasError},
                                    {"xcb_get_file_descriptor", &x->fd},
                                    {"xcb_get_setup", &x->setup},
                                    {"xcb_flush", &x->flush},
                                    {"xcb_poll_for_event", &x->pollEvent},
                                    {"xcb_get_extension_data", &x->extensionData},
                                    {"xcb_get_input_focus", &x->getFocus},
                                    {"xcb_get_input_focus_reply", &x->getFocusReply},
                                    {"xcb_query_keymap", &x->queryKeymap},
                                    {"xcb_query_keymap_reply", &x->queryKeymapReply},
                                    {"xcb_change_keyboard_mapping", &x->changeMapping}}))
    return err;
  if (auto err =
          base::loadLibrary("libxcb-xtest.so.0", "libxcb-xtest0",
                            {{"xcb_test_fake_input", &x->fakeInput}, {"xcb_test_id", &x->testId}}))
    return err;
  return base::loadLibrary("libxcb-xkb.so.1", "libxcb-xkb1",
                           {{"xcb_xkb_latch_lock_state", &x->latchLock}});
}

base::Error loadXcb(Xcb* x) {
  static const base::LibraryTable<Xcb> table(fillXcb);
  const Xcb* loaded;
  if (auto err = table.get(&loaded)) return err;
  *x = *loaded;
  return {};
}

bool isStandardKey(uint32_t xcode) {
  for (int i = 1; i < kKeyCount; i++)
    if (xKeycode(evdevCode(static_cast<Key>(i))) == xcode) return true;
  return false;
}

class XTestKeys : public KeyBackend {
 public:
  XTestKeys(const Xcb& x, xcb_connection_t* c) : x_(x), c_(c) {}
  ~XTestKeys() override {
    if (!lost()) finish();
    x_.disconnect(c_);  // frees it, whether the server is there or not
  }

  base::Error prepare(const KeyEvents& events) override {
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
    chars_ = typedChars(events);
    next_ = 0;
    if (lost()) return base::Error("the X server went away");
    places_.clear();
    if (auto err = readKeymap(&keymap_)) return err;
    spares_ = sparesOf(*keymap_);
    if (auto err = typeable(*keymap_, spares_.size(), chars_)) return err;
    if (!chars_.empty()) clearModifiers();
    return {};
  }

  base::Error canType(const std::vector<char32_t>& chars) override {
    std::lock_guard<std::mutex> l(mu_);
    if (lost()) return base::Error("the X server went away");
    std::unique_ptr<LiveKeymap> km;
    if (auto err = readKeymap(&km)) return err;
    return typeable(*km, sparesOf(*km).size(), chars);
  }

  bool alive() override { return !lost() && !connectionClosed(x_.fd(c_)); }

  void finish() override {
    std::lock_guard<std::mutex> l(mu_);
    if (lost() || flush()) return;
    // Every binding goes back to no symbol once its last press has settled.
    for (Spare& s : spares_) {
      if (s.sym == 0) continue;
      std::this_thread::sleep_until(s.used + kReuse);
      bind(s, 0);
    }
    restore();
    std::string why;
    synced(&why);
  }

 protected:
  base::Error sendEvent(const KeyEvent& e) override {
    std::lock_guard<std::mutex> l(mu_);
    if (e.kind == KeyEvent::Kind::kKey) return sendKey(e);
    if (e.down && keyboardStopping()) return base::Error("the agent is stopping");
    return sendChar(e);
  }

  base::Error endBatch() override {
    std::lock_guard<std::mutex> l(mu_);
    std::string why;
    return synced(&why) ? base::Error() : base::Error(why);
  }

 private:
  struct Spare {
    uint8_t code;
    uint32_t sym = 0;          // what it is bound to now; 0 for nothing
    Clock::time_point used{};  // when its last press reached the server
    bool unsent = false;       // a press of it still waits in XCB's buffer
  };
  struct Held {
    char32_t ch;
    uint8_t code;
    std::vector<uint8_t> mods;  // the modifier keys pressed for it, in order
  };

  bool lost() const { return x_.hasError(c_) != 0; }

  base::Error readKeymap(std::unique_ptr<LiveKeymap>* out) const {
    if (auto err = LiveKeymap::fromX11(c_, out)) return lost() ? base::Error("the X server went away") : err;
    return {};
  }

  // Keycodes with no symbol, and those we bound and have not cleared yet. The place of
  // a standard key stays free for that key, even where the keymap gives it no symbol
  // (Xvfb's F24).
  std::vector<Spare> sparesOf(const LiveKeymap& km) const {
    std::vector<Spare> out;
    for (uint32_t code = km.minKeycode(); code <= km.maxKeycode() && code <= kMaxXKeycode; code++) {
      auto mine = std::find_if(spares_.begin(), spares_.end(),
                               [&](const Spare& s) { return s.code == code; });
      if (mine != spares_.end() && mine->sym != 0)
        out.push_back(*mine);
      else if (!isStandardKey(code) && !km.hasSymbols(code))
        out.push_back({static_cast<uint8_t>(code)});
    }
    return out;
  }

  // The state a text is typed in: the active group, nothing locked, nothing held.
  static ModState typingState(const ModState& s) {
    return ModState{.depressedGroup = s.depressedGroup, .latchedGroup = s.latchedGroup,
                    .lockedGroup = s.lockedGroup};
  }

  // Where c is on the active group, checked against what the key then types.
  bool onLayout(const LiveKeymap& km, char32_t c, KeyPlace* p) const {
    if (!km.findChar(c, p, 8) || p->dead) return false;
    ModState s = typingState(km.state());
    s.depressed = p->mods;
    return LiveKeymap::keysymChar(km.typedKeysym(p->keycode, s)) == (c == U'\n' ? U'\r' : c);
  }

  base::Error typeable(const LiveKeymap& km, size_t spares, const std::vector<char32_t>& chars) const {
    if (spares > 0) return {};
    std::string off;
    for (char32_t c : chars) {
      KeyPlace p;
      std::string ch;
      base::appendUtf8(&ch, c);
      if (onLayout(km, c, &p) || off.find(ch) != std::string::npos) continue;
      off += ch;
    }
    if (off.empty()) return {};
    return base::Error("no spare key codes on this X server to type \"" + off +
                       "\", which the layout lacks");
  }

  // Clears the locks and releases the modifier keys down now (someone else's), so that
  // each key types what the keymap says at the level chosen for it.
  void clearModifiers() {
    ModState s = keymap_->state();
    saved_ = s;
    released_.clear();
    if (s.depressed) {
      auto reply = x_.queryKeymapReply(c_, x_.queryKeymap(c_), nullptr);
      if (reply) {
        for (uint32_t code = kMinXKeycode; code <= kMaxXKeycode; code++)
          if ((reply->keys[code / 8] >> (code % 8)) & 1)
            if (keymap_->heldMods(code)) released_.push_back(static_cast<uint8_t>(code));
        std::free(reply);
      }
      for (uint8_t code : released_) fake(code, false);
    }
    if (s.locked || s.latched)
      x_.latchLock(c_, kCoreKeyboard, static_cast<uint8_t>(s.locked), 0, 0, 0,
                   static_cast<uint8_t>(s.latched), 0, 0);
    keymap_->setState(typingState(s));
  }

  // Puts back what clearModifiers() changed.
  void restore() {
    for (uint8_t code : released_) fake(code, true);
    released_.clear();
    if (saved_.locked)
      x_.latchLock(c_, kCoreKeyboard, static_cast<uint8_t>(saved_.locked),
                   static_cast<uint8_t>(saved_.locked), 0, 0, 0, 0, 0);
    saved_ = {};
  }

  void bind(Spare& s, uint32_t sym) {
    xcb_keysym_t both[2] = {sym, sym};
    x_.changeMapping(c_, 1, s.code, 2, both);
    s.sym = sym;
  }

  Spare* boundTo(uint32_t sym) {
    for (Spare& s : spares_)
      if (s.sym == sym) return &s;
    return nullptr;
  }

  // The place of each character of the list, found once.
  const KeyPlace* placeOf(char32_t c) {
    auto it = places_.find(c);
    if (it == places_.end()) {
      KeyPlace p;
      it = places_.emplace(c, onLayout(*keymap_, c, &p) ? std::optional(p) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  bool offLayout(char32_t c) { return placeOf(c) == nullptr; }

  // Binds the off-layout characters from chars_[from] on, as many different ones as
  // there are spare keycodes, keeping the bindings among them that already stand.
  base::Error bindAhead(size_t from) {
    // The settle time runs from when the presses reach the server, not from when XCB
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
    if (!roundTrip()) return base::Error("the X server went away");
    std::this_thread::sleep_for(kSettle);
    return {};
  }

  base::Error spareFor(uint32_t sym, uint8_t* code) {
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

  bool roundTrip() {
    auto reply = x_.getFocusReply(c_, x_.getFocus(c_), nullptr);
    std::free(reply);
    return reply != nullptr && !lost();
  }

  base::Error flush() {
    if (!roundTrip()) return base::Error("the X server went away");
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
      for (auto m = h->mods.rbegin(); m != h->mods.rend(); ++m) fake(*m, false);
      held_.erase(h);
      return {};
    }
    next_++;
    Held h{a.ch, 0, {}};
    if (const KeyPlace* p = placeOf(a.ch)) {
      h.code = static_cast<uint8_t>(p->keycode);
      for (int bit = 0; bit < 8; bit++)
        if (p->mods & (1u << bit)) h.mods.push_back(static_cast<uint8_t>(keymap_->modifierKey(1u << bit)));
    } else if (auto err = spareFor(charKeysym(a.ch), &h.code)) {
      return err;
    }
    for (uint8_t m : h.mods) fake(m, true);
    fake(h.code, true);
    held_.push_back(std::move(h));
    return {};
  }

  base::Error sendKey(const KeyEvent& a) {
    uint16_t evdev = evdevCode(a.key);
    if (evdev == 0) return base::Error("no key " + base::quote(nameOf(a.key)));
    uint32_t code = xKeycode(evdev);
    // A character key is the one that types it on the active group (ctrl+z is undo on
    // every layout); the others, and characters the group lacks, by their place.
    if (isCharacterKey(a.key)) code = keymap_->comboKey(keysymOf(a.key), code);
    if (code < keymap_->minKeycode() || code > keymap_->maxKeycode() || code > kMaxXKeycode)
      return base::Error("the X server has no key code " + std::to_string(code));
    fake(static_cast<uint8_t>(code), a.down);
    return {};
  }

  void fake(uint8_t code, bool down) {
    x_.fakeInput(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // Waits until the server has handled everything sent; the errors it reported and the
  // events every client gets (mapping changes) are read and dropped.
  bool synced(std::string* why) {
    bool ok = roundTrip();
    int refused = 0;
    while (xcb_generic_event_t* ev = x_.pollEvent(c_)) {
      if (ev->response_type == 0) refused = reinterpret_cast<xcb_generic_error_t*>(ev)->error_code;
      std::free(ev);
    }
    if (!ok) {
      *why = "the X server went away";
      return false;
    }
    if (refused) {
      *why = "the X server refused a key event (error " + std::to_string(refused) + ")";
      return false;
    }
    return true;
  }

  Xcb x_;
  xcb_connection_t* c_;
  mutable std::mutex mu_;
  std::unique_ptr<LiveKeymap> keymap_;
  std::vector<Spare> spares_;
  std::map<char32_t, std::optional<KeyPlace>> places_;
  ModState saved_;                 // the state before a text, put back after it
  std::vector<uint8_t> released_;  // modifier keys others held, released for a text
  std::vector<Held> held_;
  std::vector<char32_t> chars_;  // the characters of the list being sent
  size_t next_ = 0;              // the index in chars_ of the next character to press
};

}  // namespace

base::Error openXTest(std::unique_ptr<KeyBackend>* out) {
  Xcb x;
  if (auto err = loadXcb(&x)) return err;
  xcb_connection_t* c = x.connect(nullptr, nullptr);
  if (x.hasError(c)) {
    x.disconnect(c);
    return base::Error("can't open the X display " + base::getEnv("DISPLAY"));
  }
  const xcb_query_extension_reply_t* test = x.extensionData(c, x.testId);
  if (!test || !test->present) {
    x.disconnect(c);
    return base::Error("the X server has no XTest extension");
  }
  std::unique_ptr<LiveKeymap> km;
  if (auto err = LiveKeymap::fromX11(c, &km)) {
    x.disconnect(c);
    return err;
  }
  *out = std::make_unique<XTestKeys>(x, c);
  return {};
}

}  // namespace agent

// Keys on an X server through XTest, over XCB: a server that goes away is an error on the
// connection, which is then freed, and every reply is waited for with a time limit, so a
// server that stopped answering is one that went away. The live keymap
// (libxkbcommon-x11) decides: a character goes by its key on the active group, with the
// modifiers its level needs; others are bound to spare keycodes (ones without symbols),
// each of which holds eight: four groups of two levels. A key event carries its group and
// modifiers, so these reach a client however late it reads them.
//
// For a text, the locks (Caps Lock, Num Lock) are cleared and the modifier keys others
// hold released while it is typed, then put back: the text arrives as sent and the state
// is as it was.
//
// A client learns of a binding from a MappingNotify and reads the mapping back later,
// perhaps much later when it lags, and then gets the mapping of that moment. So a text's
// off-layout characters are all bound before its first key, and bindings stay after the
// text, for the next one, until the agent ends: nothing a client may still read changes
// under it. Only a text with more distinct characters than the slots hold has to take
// back slots, after a settle time since their last press. The slots bound are recorded
// on the root window with the locks a text cleared, so that the next start puts back
// what a killed agent left.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/xkbcommon_linux.h"
#include "base/env.h"
#include "base/library.h"
#include "base/log.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr uint16_t kCoreKeyboard = 0x100;   // XCB_XKB_ID_USE_CORE_KBD
constexpr uint32_t kVoidSymbol = 0xffffff;  // a symbol that types nothing: keeps a group's place
constexpr int kGroups = 4, kLevels = 2;     // what XKB gives a key from its core mapping
// Where the bindings are recorded: the locks cleared (+1 for the group), then the keycodes.
constexpr char kRecordAtom[] = "_DECK_AGENT_SPARE_KEYS";

using Clock = std::chrono::steady_clock;
// How long a client may take to read a binding: after it is made, and after its last
// press before its slot is taken back.
constexpr std::chrono::milliseconds kSettle{20};
constexpr std::chrono::milliseconds kReuse{60};
// How long the server may take to answer; while the agent is stopping, less.
constexpr std::chrono::milliseconds kAnswer{2000};
constexpr std::chrono::milliseconds kAnswerStopping{200};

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
  decltype(&xcb_poll_for_reply) pollReply;
  decltype(&xcb_setup_roots_iterator) roots;
  decltype(&xcb_intern_atom) internAtom;
  decltype(&xcb_change_property) changeProperty;
  decltype(&xcb_delete_property) deleteProperty;
  decltype(&xcb_get_property) getProperty;
  decltype(&xcb_get_property_value) propertyValue;
  decltype(&xcb_get_property_value_length) propertyLength;
  decltype(&xcb_grab_server) grab;
  decltype(&xcb_ungrab_server) ungrab;
  decltype(&xcb_test_fake_input) fakeInput;
  xcb_extension_t* testId;
  xcb_extension_t* xkbId;
  // xcb/xkb.h is not C++ (a member named "explicit"): the one call, declared here.
  xcb_void_cookie_t (*latchLock)(xcb_connection_t*, uint16_t device, uint8_t affectModLocks,
                                 uint8_t modLocks, uint8_t lockGroup, uint8_t groupLock,
                                 uint8_t affectModLatches, uint8_t latchGroup, uint16_t groupLatch);
  xcb_void_cookie_t (*selectEvents)(xcb_connection_t*, uint16_t device, uint16_t affectWhich,
                                    uint16_t clear, uint16_t selectAll, uint16_t affectMap,
                                    uint16_t map, const void* details);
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
                                    {"xcb_change_keyboard_mapping", &x->changeMapping},
                                    {"xcb_poll_for_reply", &x->pollReply},
                                    {"xcb_setup_roots_iterator", &x->roots},
                                    {"xcb_intern_atom", &x->internAtom},
                                    {"xcb_change_property", &x->changeProperty},
                                    {"xcb_delete_property", &x->deleteProperty},
                                    {"xcb_get_property", &x->getProperty},
                                    {"xcb_get_property_value", &x->propertyValue},
                                    {"xcb_get_property_value_length", &x->propertyLength},
                                    {"xcb_grab_server", &x->grab},
                                    {"xcb_ungrab_server", &x->ungrab}}))
    return err;
  if (auto err =
          base::loadLibrary("libxcb-xtest.so.0", "libxcb-xtest0",
                            {{"xcb_test_fake_input", &x->fakeInput}, {"xcb_test_id", &x->testId}}))
    return err;
  return base::loadLibrary("libxcb-xkb.so.1", "libxcb-xkb1",
                           {{"xcb_xkb_latch_lock_state", &x->latchLock},
                            {"xcb_xkb_select_events", &x->selectEvents},
                            {"xcb_xkb_id", &x->xkbId}});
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

// Waits for the reply to a request, no longer than the server may take to answer (less
// once the agent is stopping); nullptr when it did not come.
void* waitReply(const Xcb& x, xcb_connection_t* c, unsigned int sequence, bool* timedOut) {
  x.flush(c);
  auto start = Clock::now();
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    if (x.pollReply(c, sequence, &reply, &err)) {
      std::free(err);
      return reply;
    }
    if (x.hasError(c)) return nullptr;
    auto limit = keyboardStopping() ? kAnswerStopping : kAnswer;
    auto left = start + limit - Clock::now();
    if (left <= Clock::duration::zero()) {
      *timedOut = true;
      return nullptr;
    }
    pollfd p{x.fd(c), POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 1, 50)));
  }
}

xcb_window_t rootOf(const Xcb& x, xcb_connection_t* c) { return x.roots(x.setup(c)).data->root; }

class XTestKeys : public KeyBackend {
 public:
  XTestKeys(const Xcb& x, xcb_connection_t* c, xcb_atom_t record, uint8_t xkbEvent)
      : x_(x), c_(c), record_(record), root_(rootOf(x, c)), xkbEvent_(xkbEvent) {}
  ~XTestKeys() override {
    if (!lost()) {
      finish();
      std::lock_guard<std::mutex> l(mu_);
      release();
    }
    x_.disconnect(c_);  // frees it, whether the server is there or not
  }

  base::Error prepare(const KeyEvents& events) override {
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
    chars_ = typedChars(events);
    next_ = 0;
    if (lost()) return whyGone();
    places_.clear();
    drain();
    changed_ = false;  // read afresh now
    followed_ = false;
    if (auto err = readKeymap(&keymap_)) return err;
    takeSlots(*keymap_);
    if (auto err = typeable(*keymap_, slots_.size(), chars_)) return err;
    if (chars_.empty()) return {};
    clearModifiers();
    // Every off-layout character the slots hold, bound before the first key.
    return bindPart(0);
  }

  base::Error canType(const std::vector<char32_t>& chars) override {
    std::lock_guard<std::mutex> l(mu_);
    if (lost()) return whyGone();
    std::unique_ptr<LiveKeymap> km;
    if (auto err = readKeymap(&km)) return err;
    size_t slots = 0;
    for (uint32_t code = km->minKeycode(); code <= km->maxKeycode() && code <= kMaxXKeycode; code++)
      if (mine(code) || (!isStandardKey(code) && !km->hasSymbols(code))) slots += kGroups * kLevels;
    return typeable(*km, slots, chars);
  }

  bool alive() override {
    std::lock_guard<std::mutex> l(mu_);
    return !lost() && !connectionClosed(x_.fd(c_)) && roundTrip();
  }

  // The bindings stay for the next text; the state is put back.
  void finish() override {
    std::lock_guard<std::mutex> l(mu_);
    ungrab();
    if (lost() || flush()) return;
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

  // During a text the server is grabbed for each batch, after the keymap changes seen so
  // far are followed: no other client can change the layout between the choice of a key
  // and its press.
  void beginBatch() override {
    std::lock_guard<std::mutex> l(mu_);
    if (chars_.empty() || lost()) return;
    grab();
  }

  base::Error endBatch() override {
    std::lock_guard<std::mutex> l(mu_);
    ungrab();
    std::string why;
    return synced(&why) ? base::Error() : base::Error(why);
  }

  base::Error whyLost() const override { return whyGone(); }
  void onLost(const base::Error& why) override { base::logLine("keys: " + why.text()); }

 private:
  // One place for a character: a group and level of a spare keycode.
  struct Slot {
    uint8_t code, group, level;
    uint32_t sym = 0;          // what it is bound to now; 0 for nothing
    Clock::time_point used{};  // when its last press reached the server
    bool unsent = false;       // a press of it still waits in XCB's buffer
  };
  struct Held {
    char32_t ch;
    uint8_t code;
    std::vector<uint8_t> mods;  // the modifier keys pressed for it, in order
  };

  bool lost() const { return stalled_ || x_.hasError(c_) != 0; }

  void grab() {
    if (grabbed_) return;
    x_.grab(c_);
    grabbed_ = true;
    roundTrip();  // the notifications of what came before are in
    drain();
  }

  void ungrab() {
    if (!grabbed_) return;
    x_.ungrab(c_);
    x_.flush(c_);
    grabbed_ = false;
  }

  // Reads the events: the errors the server reported, and the keymap changes other
  // clients made (ours touch only the slots' keycodes).
  void drain() {
    while (xcb_generic_event_t* ev = x_.pollEvent(c_)) {
      const auto* b = reinterpret_cast<const uint8_t*>(ev);
      if (ev->response_type == 0) {
        refused_ = reinterpret_cast<xcb_generic_error_t*>(ev)->error_code;
      } else if (xkbEvent_ && (ev->response_type & 0x7f) == xkbEvent_) {
        if (b[1] == 0) {  // NewKeyboardNotify
          changed_ = true;
        } else if (b[1] == 1) {  // MapNotify: what changed, the keysyms' first key and count
          uint16_t parts = static_cast<uint16_t>(b[10] | b[11] << 8);
          if (parts & 4) changed_ = true;  // the modifier map
          if (parts & 2)
            for (uint32_t k = b[16]; k < uint32_t{b[16]} + b[17]; k++)
              if (!slotCode(k)) changed_ = true;
        }
      }
      std::free(ev);
    }
  }

  bool slotCode(uint32_t code) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.code == code; });
  }

  // Follows a keymap another client set during a text (a layout change), from the next
  // key on: slots it took are dropped, places found again.
  base::Error follow() {
    changed_ = false;
    std::unique_ptr<LiveKeymap> km;
    if (auto err = readKeymap(&km))
      return base::Error("the keyboard layout changed and can't be read again: " + err.text());
    for (Slot& s : slots_) {
      ModState st{.depressed = s.level ? kModShift : 0, .lockedGroup = s.group};
      if (s.sym && km->typedKeysym(s.code, st) != s.sym) s.sym = 0;
    }
    group_ = km->state().lockedGroup;
    keymap_ = std::move(km);
    keymap_->setState(typingState(saved_));
    places_.clear();
    takeSlots(*keymap_);
    record();
    if (!followed_)
      base::logLine("keys: the keyboard layout changed during a text; the rest follows it");
    followed_ = true;
    return {};
  }
  base::Error whyGone() const {
    return base::Error(stalled_ ? "the X server stopped answering" : "the X server went away");
  }

  bool mine(uint32_t code) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const Slot& s) { return s.code == code && s.sym != 0; });
  }

  base::Error readKeymap(std::unique_ptr<LiveKeymap>* out) {
    // libxkbcommon waits for its replies without a limit: the server is asked first.
    if (!roundTrip()) return whyGone();
    if (auto err = LiveKeymap::fromX11(c_, out)) return lost() ? whyGone() : err;
    return {};
  }

  // The slots: those of keycodes with no symbol, and ours. The place of a standard key
  // stays free for that key, even where the keymap gives it no symbol (Xvfb's F24).
  // Group by group, so that a text of few characters binds few groups.
  void takeSlots(const LiveKeymap& km) {
    std::vector<Slot> out;
    std::vector<uint8_t> codes;
    for (uint32_t code = km.minKeycode(); code <= km.maxKeycode() && code <= kMaxXKeycode; code++)
      if (mine(code) || (!isStandardKey(code) && !km.hasSymbols(code)))
        codes.push_back(static_cast<uint8_t>(code));
    for (uint8_t g = 0; g < kGroups; g++)
      for (uint8_t code : codes)
        for (uint8_t level = 0; level < kLevels; level++) {
          auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
            return s.code == code && s.group == g && s.level == level;
          });
          out.push_back(it != slots_.end() ? *it : Slot{code, g, level});
        }
    slots_ = std::move(out);
  }

  // The state a text is typed in: the active group, nothing locked, nothing held.
  static ModState typingState(const ModState& s) {
    return ModState{.depressedGroup = s.depressedGroup,
                    .latchedGroup = s.latchedGroup,
                    .lockedGroup = s.lockedGroup};
  }

  // Where c is on the active group (not on a keycode of ours), checked against what the
  // key then types.
  bool onLayout(const LiveKeymap& km, char32_t c, KeyPlace* p) const {
    if (!km.findChar(c, p, 8) || p->dead || mine(p->keycode)) return false;
    ModState s = typingState(km.state());
    s.depressed = p->mods;
    return LiveKeymap::keysymChar(km.typedKeysym(p->keycode, s)) == (c == U'\n' ? U'\r' : c);
  }

  base::Error typeable(const LiveKeymap& km, size_t slots,
                       const std::vector<char32_t>& chars) const {
    if (slots > 0) return {};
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
    group_ = s.lockedGroup;
    released_.clear();
    if (s.depressed) {
      auto cookie = x_.queryKeymap(c_);
      auto reply =
          static_cast<xcb_query_keymap_reply_t*>(waitReply(x_, c_, cookie.sequence, &stalled_));
      if (reply) {
        for (uint32_t code = kMinXKeycode; code <= kMaxXKeycode; code++)
          if ((reply->keys[code / 8] >> (code % 8)) & 1)
            if (keymap_->heldMods(code)) released_.push_back(static_cast<uint8_t>(code));
        std::free(reply);
      }
      for (uint8_t code : released_) fake(code, false);
    }
    inText_ = true;
    record();  // before the state changes: a killed agent's next start puts it back
    if (s.locked || s.latched) {
      x_.latchLock(c_, kCoreKeyboard, static_cast<uint8_t>(s.locked), 0, 0, 0,
                   static_cast<uint8_t>(s.latched), 0, 0);
    }
    keymap_->setState(typingState(s));
  }

  // Puts back what clearModifiers() changed.
  void restore() {
    if (!inText_) return;
    for (uint8_t code : released_) fake(code, true);
    released_.clear();
    lockGroup(saved_.lockedGroup);
    if (saved_.locked)
      x_.latchLock(c_, kCoreKeyboard, static_cast<uint8_t>(saved_.locked),
                   static_cast<uint8_t>(saved_.locked), 0, 0, 0, 0, 0);
    saved_ = {};
    inText_ = false;
    record();
  }

  // Locks the group keys are typed in; the one the user had is put back after the text.
  void lockGroup(uint32_t g) {
    if (g == group_) return;
    x_.latchLock(c_, kCoreKeyboard, 0, 0, 1, static_cast<uint8_t>(g), 0, 0, 0);
    group_ = g;
  }

  // The locked group that makes a key's effective group g, with the user's own group
  // shifts (a held or latched group key) counted in.
  uint32_t lockedFor(uint32_t g) const {
    uint32_t others = (saved_.depressedGroup + saved_.latchedGroup) % kGroups;
    return (g + kGroups - others) % kGroups;
  }

  // Records on the root window the keycodes bound and, while a text has them cleared,
  // the locks and group to put back.
  void record() {
    if (record_ == XCB_ATOM_NONE) return;
    std::set<uint8_t> codes;
    for (const Slot& s : slots_)
      if (s.sym) codes.insert(s.code);
    if (codes.empty() && !inText_) {
      x_.deleteProperty(c_, root_, record_);
      return;
    }
    std::vector<uint32_t> v{inText_ ? saved_.locked : 0, inText_ ? saved_.lockedGroup + 1 : 0};
    v.insert(v.end(), codes.begin(), codes.end());
    x_.changeProperty(c_, XCB_PROP_MODE_REPLACE, root_, record_, XCB_ATOM_CARDINAL, 32,
                      static_cast<uint32_t>(v.size()), v.data());
  }

  // Writes the mapping of these keycodes from the slots, a request per run of adjacent
  // ones: groups below a key's last bound one keep their place with VoidSymbol, so that
  // XKB sees every group where it was put.
  void writeCodes(const std::set<uint8_t>& codes) {
    auto symAt = [&](uint8_t code, int g, int level) {
      for (const Slot& s : slots_)
        if (s.code == code && s.group == g && s.level == level) return s.sym;
      return 0u;
    };
    auto lastGroup = [&](uint8_t code) {
      int last = -1;
      for (const Slot& s : slots_)
        if (s.code == code && s.sym) last = std::max(last, static_cast<int>(s.group));
      return last;
    };
    for (auto it = codes.begin(); it != codes.end();) {
      auto end = std::next(it);
      uint8_t prev = *it;
      while (end != codes.end() && *end == prev + 1) prev = *end++;
      int width = kLevels;
      for (auto c = it; c != end; ++c) width = std::max(width, kLevels * (lastGroup(*c) + 1));
      std::vector<xcb_keysym_t> syms;
      for (auto c = it; c != end; ++c) {
        int last = lastGroup(*c);
        for (int g = 0; g < width / kLevels; g++)
          for (int level = 0; level < kLevels; level++) {
            uint32_t sym = symAt(*c, g, level);
            syms.push_back(sym ? sym : g <= last ? kVoidSymbol : 0);
          }
      }
      x_.changeMapping(c_, static_cast<uint8_t>(std::distance(it, end)), *it,
                       static_cast<uint8_t>(width), syms.data());
      it = end;
    }
  }

  // Gives every slot back: the keycodes have no symbol again, and the record goes.
  void release() {
    std::set<uint8_t> codes;
    Clock::time_point last{};
    for (Slot& s : slots_)
      if (s.sym) {
        codes.insert(s.code);
        last = std::max(last, s.used);
        s.sym = 0;
      }
    if (!codes.empty()) {
      // A client reads the last of them first.
      if (!keyboardStopping()) std::this_thread::sleep_until(last + kReuse);
      writeCodes(codes);
    }
    if (record_ != XCB_ATOM_NONE) x_.deleteProperty(c_, root_, record_);
    roundTrip();
  }

  Slot* boundTo(uint32_t sym) {
    for (Slot& s : slots_)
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

  // Binds the off-layout characters from chars_[from] on, as many different ones as the
  // slots hold, in one go: those bound already keep their slots; free slots are taken
  // first, then the ones pressed longest ago, once a client has read their last press.
  base::Error bindPart(size_t from) {
    std::vector<uint32_t> part;
    for (size_t i = from; i < chars_.size() && part.size() < slots_.size(); i++) {
      uint32_t sym = charKeysym(chars_[i]);
      if (offLayout(chars_[i]) && std::find(part.begin(), part.end(), sym) == part.end())
        part.push_back(sym);
    }
    std::vector<Slot*> free;
    for (Slot& s : slots_)
      if (std::find(part.begin(), part.end(), s.sym) == part.end()) free.push_back(&s);
    std::stable_sort(free.begin(), free.end(), [](const Slot* a, const Slot* b) {
      return std::make_pair(a->sym != 0, a->used) < std::make_pair(b->sym != 0, b->used);
    });
    std::vector<std::pair<Slot*, uint32_t>> plan;
    size_t taken = 0;
    bool takesBack = false;
    for (uint32_t sym : part) {
      if (boundTo(sym)) continue;
      if (taken == free.size()) break;
      Slot* s = free[taken++];
      takesBack |= s->sym != 0;
      plan.emplace_back(s, sym);
    }
    if (plan.empty()) return {};
    // Not grabbed while it waits: other clients go on; what they changed is seen after.
    bool wasGrabbed = grabbed_;
    ungrab();
    if (takesBack) {
      // The settle time runs from when the presses reach the server, not from when XCB
      // buffered them.
      if (auto err = flush()) return err;
      Clock::time_point last{};
      for (auto& [s, sym] : plan) last = std::max(last, s->used);
      std::this_thread::sleep_until(last + kReuse);
    }
    std::set<uint8_t> codes;
    for (auto& [s, sym] : plan) {
      s->sym = sym;
      codes.insert(s->code);
    }
    record();
    writeCodes(codes);
    // What the server made of them, checked: a key that would type something else is
    // never pressed.
    std::unique_ptr<LiveKeymap> km;
    if (auto err = readKeymap(&km)) return err;
    for (auto& [s, sym] : plan) {
      ModState st{.depressed = s->level ? kModShift : 0, .lockedGroup = s->group};
      if (km->typedKeysym(s->code, st) != sym) {
        s->sym = 0;
        return base::Error("the X server did not take a binding for key code " +
                           std::to_string(s->code));
      }
    }
    std::this_thread::sleep_for(kSettle);
    if (wasGrabbed) grab();
    return {};
  }

  base::Error slotFor(uint32_t sym, Slot** out) {
    Slot* s = boundTo(sym);
    if (!s) {
      if (auto err = bindPart(next_ - 1)) return err;
      s = boundTo(sym);
    }
    if (!s) return base::Error("no spare key codes on this X server");
    s->used = Clock::now();
    s->unsent = true;
    *out = s;
    return {};
  }

  bool roundTrip() {
    if (lost()) return false;
    auto cookie = x_.getFocus(c_);
    void* reply = waitReply(x_, c_, cookie.sequence, &stalled_);
    std::free(reply);
    return reply != nullptr && !lost();
  }

  base::Error flush() {
    if (!roundTrip()) return whyGone();
    auto now = Clock::now();
    for (Slot& s : slots_) {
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
    for (int tries = 0;; tries++) {
      if (tries == 3) return base::Error("the keyboard layout keeps changing");
      if (changed_)
        if (auto err = follow()) return err;
      h.mods.clear();
      if (const KeyPlace* p = placeOf(a.ch)) {
        h.code = static_cast<uint8_t>(p->keycode);
        for (int bit = 0; bit < 8; bit++)
          if (p->mods & (1u << bit))
            h.mods.push_back(static_cast<uint8_t>(keymap_->modifierKey(1u << bit)));
        if (!changed_) {
          lockGroup(saved_.lockedGroup);
          break;
        }
      } else {
        Slot* s;
        if (auto err = slotFor(charKeysym(a.ch), &s)) return err;
        h.code = s->code;
        if (s->level) h.mods.push_back(static_cast<uint8_t>(keymap_->modifierKey(kModShift)));
        if (!changed_) {
          lockGroup(lockedFor(s->group));
          break;
        }
      }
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
    x_.fakeInput(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                 0);
  }

  // Waits until the server has handled everything sent, and reads what it reported.
  bool synced(std::string* why) {
    bool ok = roundTrip();
    drain();
    int refused = refused_;
    refused_ = 0;
    if (!ok) {
      *why = whyGone().text();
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
  const xcb_atom_t record_;
  const xcb_window_t root_;
  mutable std::mutex mu_;
  bool stalled_ = false;    // a reply did not come in time: the server is taken as gone
  const uint8_t xkbEvent_;  // the first event number of XKB on this connection
  bool grabbed_ = false;    // the server, for a batch of a text
  bool changed_ = false;    // another client changed the keymap since it was read
  bool followed_ = false;   // a change was followed during this text
  int refused_ = 0;         // the last error the server reported
  std::unique_ptr<LiveKeymap> keymap_;
  std::vector<Slot> slots_;
  std::map<char32_t, std::optional<KeyPlace>> places_;
  ModState saved_;                 // the state before a text, put back after it
  uint32_t group_ = 0;             // the group locked now, during a text
  bool inText_ = false;            // between clearModifiers() and restore()
  std::vector<uint8_t> released_;  // modifier keys others held, released for a text
  std::vector<Held> held_;
  std::vector<char32_t> chars_;  // the characters of the list being sent
  size_t next_ = 0;              // the index in chars_ of the next character to press
};

// Puts back what an agent killed before its end left on this server: the keycodes it
// bound get no symbol, and the locks and group a text had cleared are set again.
void reclaim(const Xcb& x, xcb_connection_t* c, xcb_atom_t record, bool* timedOut) {
  xcb_window_t root = rootOf(x, c);
  auto cookie = x.getProperty(c, 0, root, record, XCB_ATOM_CARDINAL, 0, 512);
  auto reply = static_cast<xcb_get_property_reply_t*>(waitReply(x, c, cookie.sequence, timedOut));
  if (!reply) return;
  if (reply->format == 32 && x.propertyLength(reply) >= 8) {
    auto* v = static_cast<const uint32_t*>(x.propertyValue(reply));
    size_t n = static_cast<size_t>(x.propertyLength(reply)) / 4;
    xcb_keysym_t none[kGroups * kLevels] = {};
    for (size_t i = 2; i < n; i++)
      if (v[i] >= kMinXKeycode && v[i] <= kMaxXKeycode && !isStandardKey(v[i]))
        x.changeMapping(c, 1, static_cast<uint8_t>(v[i]), kGroups * kLevels, none);
    if (v[0] & 0xff)
      x.latchLock(c, kCoreKeyboard, static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[0]), 0, 0, 0,
                  0, 0);
    if (v[1] >= 1 && v[1] <= kGroups)
      x.latchLock(c, kCoreKeyboard, 0, 0, 1, static_cast<uint8_t>(v[1] - 1), 0, 0, 0);
    x.deleteProperty(c, root, record);
  }
  std::free(reply);
}

// Connects, reads the keymap and puts back what a killed agent left: XCB's set-up and
// libxkbcommon wait without a limit, so this runs on a thread of its own, waited for no
// longer than the server may take to answer.
struct Opening {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false, abandoned = false;
  xcb_connection_t* c = nullptr;
  xcb_atom_t record = XCB_ATOM_NONE;
  uint8_t xkbEvent = 0;
  base::Error err;
};

void connectTo(const Xcb& x, Opening* o) {
  xcb_connection_t* c = x.connect(nullptr, nullptr);
  base::Error err;
  xcb_atom_t record = XCB_ATOM_NONE;
  uint8_t xkbEvent = 0;
  if (x.hasError(c)) {
    err = base::Error("can't open the X display " + base::getEnv("DISPLAY"));
  } else if (const xcb_query_extension_reply_t* test = x.extensionData(c, x.testId);
             !test || !test->present) {
    err = base::Error("the X server has no XTest extension");
  } else {
    bool timedOut = false;
    auto cookie = x.internAtom(c, 0, sizeof kRecordAtom - 1, kRecordAtom);
    auto atom = static_cast<xcb_intern_atom_reply_t*>(waitReply(x, c, cookie.sequence, &timedOut));
    if (atom) record = atom->atom;
    std::free(atom);
    // The keymap first: reading it starts XKB on the connection, which reclaim() needs.
    std::unique_ptr<LiveKeymap> km;
    if (!timedOut) err = LiveKeymap::fromX11(c, &km);
    if (!err && !timedOut && record != XCB_ATOM_NONE) reclaim(x, c, record, &timedOut);
    if (!err) {
      // Keymap changes, told as XKB tells its clients: NewKeyboardNotify and MapNotify.
      if (const xcb_query_extension_reply_t* xkb = x.extensionData(c, x.xkbId); xkb && xkb->present)
        xkbEvent = xkb->first_event;
      x.selectEvents(c, kCoreKeyboard, 3, 0, 3, 0xff, 0xff, nullptr);
    }
    if (timedOut) {
      err = base::Error("the X server does not answer");
    } else if (!err && x.hasError(c)) {
      err = base::Error("the X server went away");
    }
  }
  std::lock_guard<std::mutex> l(o->mu);
  if (err || o->abandoned) {
    x.disconnect(c);
    c = nullptr;
  }
  o->c = c;
  o->record = record;
  o->xkbEvent = xkbEvent;
  o->err = std::move(err);
  o->finished = true;
  o->done.notify_all();
}

}  // namespace

base::Error openXTest(std::unique_ptr<KeyBackend>* out) {
  Xcb x;
  if (auto err = loadXcb(&x)) return err;
  // One at a time: while a server keeps an opening waiting, the next is not started.
  static std::mutex pendingMu;
  static std::shared_ptr<Opening> pending;
  std::shared_ptr<Opening> o;
  {
    std::lock_guard<std::mutex> l(pendingMu);
    if (pending) {
      std::lock_guard<std::mutex> ol(pending->mu);
      if (!pending->finished) return base::Error("the X server does not answer");
    }
    pending = o = std::make_shared<Opening>();
  }
  std::thread([x, o] { connectTo(x, o.get()); }).detach();
  std::unique_lock<std::mutex> l(o->mu);
  auto start = Clock::now();
  while (!o->finished) {
    auto limit = keyboardStopping() ? kAnswerStopping : kAnswer;
    if (Clock::now() >= start + limit) {
      o->abandoned = true;
      return base::Error("the X server does not answer");
    }
    o->done.wait_for(l, std::chrono::milliseconds(50));
  }
  if (o->err) return o->err;
  *out = std::make_unique<XTestKeys>(x, o->c, o->record, o->xkbEvent);
  return {};
}

}  // namespace agent

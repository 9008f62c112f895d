// Keys on an X server through XTest, over XCB. The live keymap (libxkbcommon-x11)
// decides: a character goes by its key on the active group, with the modifiers its level
// needs; others are bound to spare keycodes (ones without symbols), each of which holds
// eight: four groups of two levels. A key event carries its group and modifiers, so these
// reach a client however late it reads them.
//
// A client learns of a binding from a MappingNotify and reads the mapping back later,
// perhaps much later when it lags, and then gets the mapping of that moment. So a text's
// off-layout characters are all bound before its first key, and bindings stay after the
// text, for the next one, until the agent ends: nothing a client may still read changes
// under it. Only a text with more distinct characters than the slots hold has to take
// back slots, after a settle time since their last press. The slots bound are recorded
// on the root window with the locks a text cleared, so that the next start puts back
// what a killed agent left.
#include <xcb/xcb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/x_binding_record_linux.h"
#include "agent/keys/x_connection_linux.h"
#include "agent/keys/x_spare_binding_linux.h"
#include "agent/keys/x_text_modifiers_linux.h"
#include "agent/keys/xcb_linux.h"
#include "agent/keys/xkbcommon_linux.h"
#include "base/log.h"
#include "base/text.h"

namespace agent {
namespace {

class XTestKeys : public KeyBackend {
 public:
  XTestKeys(const Xcb& x, xcb_connection_t* c, xcb_atom_t record, uint8_t xkbEvent)
      : x_(x, c, xkbEvent, [this](uint32_t code) { return spares_.keys().holds(code); }),
        spares_(x_, record),
        mods_(x_) {}
  ~XTestKeys() override {
    if (!x_.lost()) {
      finish();
      std::lock_guard<std::mutex> l(mu_);
      spares_.release();
    }
  }

  base::Error prepare(const KeyEvents& events) override {
    std::lock_guard<std::mutex> l(mu_);
    held_.clear();
    chars_ = typedChars(events);
    next_ = 0;
    if (x_.lost()) return x_.whyGone();
    places_.clear();
    x_.drain();
    x_.keymapRead();  // read afresh now
    followed_ = false;
    if (auto err = x_.readKeymap(&keymap_)) return err;
    takeSlots();
    if (auto err = typeable(*keymap_, spares_.keys().size(), chars_)) return err;
    if (chars_.empty()) return {};
    clearModifiers();
    // Every off-layout character the slots hold, bound before the first key.
    return spares_.bind(offLayoutPart(0), mods_.cleared());
  }

  base::Error canType(const std::vector<char32_t>& chars) override {
    std::lock_guard<std::mutex> l(mu_);
    if (x_.lost()) return x_.whyGone();
    std::unique_ptr<LiveKeymap> km;
    if (auto err = x_.readKeymap(&km)) return err;
    return typeable(*km, spares_.keys().spareCodes(*km).size() * kGroups * kLevels, chars);
  }

  bool alive() override {
    std::lock_guard<std::mutex> l(mu_);
    return x_.alive();
  }

  // The bindings stay for the next text; the state is put back.
  void finish() override {
    std::lock_guard<std::mutex> l(mu_);
    x_.ungrab();
    if (x_.lost() || spares_.flush()) return;
    if (mods_.restore()) spares_.record(mods_.cleared());
    std::string why;
    x_.synced(&why);
  }

 protected:
  base::Error sendEvent(const KeyEvent& e) override {
    std::lock_guard<std::mutex> l(mu_);
    if (e.kind == KeyEvent::Kind::kKey) return sendKey(e);
    if (!e.down) return releaseChar(e.ch);
    if (keyboardStopping()) return base::Error("the agent is stopping");
    return pressChar(e.ch);
  }

  // During a text the server is grabbed for each batch, after the keymap changes seen so
  // far are followed: no other client can change the layout between the choice of a key
  // and its press.
  void beginBatch() override {
    std::lock_guard<std::mutex> l(mu_);
    if (chars_.empty() || x_.lost()) return;
    x_.grab();
  }

  base::Error endBatch() override {
    std::lock_guard<std::mutex> l(mu_);
    x_.ungrab();
    std::string why;
    return x_.synced(&why) ? base::Error() : base::Error(why);
  }

  base::Error whyLost() const override { return x_.whyGone(); }
  void onLost(const base::Error& why) override { base::logLine("keys: " + why.text()); }

 private:
  struct Held {
    char32_t ch;
    uint8_t code;
    std::vector<uint8_t> mods;  // the modifier keys pressed for it, in order
  };

  // The slots: those of keycodes with no symbol, and ours. The place of a standard key
  // stays free for that key, even where the keymap gives it no symbol (Xvfb's F24).
  void takeSlots() { spares_.keys().take(spares_.keys().spareCodes(*keymap_)); }

  // Follows a keymap another client set during a text (a layout change), from the next
  // key on: slots it took are dropped, places found again.
  base::Error follow() {
    x_.keymapRead();
    std::unique_ptr<LiveKeymap> km;
    if (auto err = x_.readKeymap(&km))
      return base::Error("the keyboard layout changed and can't be read again: " + err.text());
    spares_.keys().keepTyped(*km);
    mods_.groupIs(km->state().lockedGroup);
    keymap_ = std::move(km);
    keymap_->setState(typingState(mods_.saved()));
    places_.clear();
    takeSlots();
    spares_.record(mods_.cleared());
    if (!followed_)
      base::logLine("keys: the keyboard layout changed during a text; the rest follows it");
    followed_ = true;
    return {};
  }

  // Where c is on the active group (not on a keycode of ours), checked against what the
  // key then types.
  bool onLayout(const LiveKeymap& km, char32_t c, KeyPlace* p) const {
    if (!km.findChar(c, p, 8) || p->dead || spares_.keys().bound(p->keycode)) return false;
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

  // The place of each character of the list, found once.
  const KeyPlace* placeOf(char32_t c) {
    auto it = places_.find(c);
    if (it == places_.end()) {
      KeyPlace p;
      it = places_.emplace(c, onLayout(*keymap_, c, &p) ? std::optional(p) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Clears the locks and releases the modifier keys down now (someone else's), so that
  // each key types what the keymap says at the level chosen for it.
  void clearModifiers() {
    mods_.releaseHeld(*keymap_);
    // Before the state changes: a killed agent's next start puts it back.
    spares_.record(mods_.cleared());
    mods_.clearLocks(keymap_.get());
  }

  // The off-layout characters from chars_[from] on, as many different ones as the slots
  // hold.
  std::vector<uint32_t> offLayoutPart(size_t from) {
    std::vector<uint32_t> part;
    for (size_t i = from; i < chars_.size() && part.size() < spares_.keys().size(); i++) {
      uint32_t sym = charKeysym(chars_[i]);
      if (!placeOf(chars_[i]) && std::find(part.begin(), part.end(), sym) == part.end())
        part.push_back(sym);
    }
    return part;
  }

  base::Error slotFor(uint32_t sym, SpareKeys::Slot** out) {
    SpareKeys::Slot* s = spares_.keys().boundTo(sym);
    if (!s) {
      if (auto err = spares_.bind(offLayoutPart(next_ - 1), mods_.cleared())) return err;
      s = spares_.keys().boundTo(sym);
    }
    if (!s) return base::Error("no spare key codes on this X server");
    SpareKeys::pressed(s, SpareKeys::Clock::now());
    *out = s;
    return {};
  }

  base::Error releaseChar(char32_t ch) {
    auto h = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.ch == ch; });
    if (h == held_.end()) return {};
    x_.fake(h->code, false);
    for (auto m = h->mods.rbegin(); m != h->mods.rend(); ++m) x_.fake(*m, false);
    held_.erase(h);
    return {};
  }

  // The key for ch and the modifier keys its level needs, with its group locked; *settled
  // false when another client changed the keymap meanwhile, and the choice is to be made
  // again.
  base::Error keyFor(char32_t ch, Held* h, bool* settled) {
    h->mods.clear();
    if (const KeyPlace* p = placeOf(ch)) {
      h->code = static_cast<uint8_t>(p->keycode);
      for (int bit = 0; bit < 8; bit++)
        if (p->mods & (1u << bit))
          h->mods.push_back(static_cast<uint8_t>(keymap_->modifierKey(1u << bit)));
      *settled = !x_.keymapChanged();
      if (*settled) mods_.lockGroup(mods_.saved().lockedGroup);
      return {};
    }
    SpareKeys::Slot* s;
    if (auto err = slotFor(charKeysym(ch), &s)) return err;
    h->code = s->code;
    if (s->level) h->mods.push_back(static_cast<uint8_t>(keymap_->modifierKey(kModShift)));
    *settled = !x_.keymapChanged();
    if (*settled) mods_.lockGroup(mods_.lockedFor(s->group));
    return {};
  }

  base::Error pressChar(char32_t ch) {
    next_++;
    Held h{ch, 0, {}};
    for (int tries = 0;; tries++) {
      if (tries == 3) return base::Error("the keyboard layout keeps changing");
      if (x_.keymapChanged())
        if (auto err = follow()) return err;
      bool settled = false;
      if (auto err = keyFor(ch, &h, &settled)) return err;
      if (settled) break;
    }
    for (uint8_t m : h.mods) x_.fake(m, true);
    x_.fake(h.code, true);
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
    x_.fake(static_cast<uint8_t>(code), a.down);
    return {};
  }

  mutable std::mutex mu_;
  XConnection x_;
  SpareBinding spares_;
  TextModifiers mods_;
  std::unique_ptr<LiveKeymap> keymap_;
  std::map<char32_t, std::optional<KeyPlace>> places_;
  bool followed_ = false;  // a change was followed during this text
  std::vector<Held> held_;
  std::vector<char32_t> chars_;  // the characters of the list being sent
  size_t next_ = 0;              // the index in chars_ of the next character to press
};

// What a new connection is set up with: the record's atom, and XKB's first event number.
struct Found {
  xcb_atom_t record = XCB_ATOM_NONE;
  uint8_t xkbEvent = 0;
};

// Reads the keymap and puts back what a killed agent left, then asks for keymap changes.
base::Error setUp(const Xcb& x, xcb_connection_t* c, bool* timedOut, Found* f) {
  const xcb_query_extension_reply_t* test = x.extensionData(c, x.testId);
  if (!test || !test->present) return base::Error("the X server has no XTest extension");
  f->record = recordAtom(x, c, timedOut);
  // The keymap first: reading it starts XKB on the connection, which reclaim() needs.
  std::unique_ptr<LiveKeymap> km;
  base::Error err;
  if (!*timedOut) err = LiveKeymap::fromX11(c, &km);
  if (!err && !*timedOut && f->record != XCB_ATOM_NONE) reclaim(x, c, f->record, timedOut);
  if (err) return err;
  // Keymap changes, told as XKB tells its clients: NewKeyboardNotify and MapNotify.
  if (const xcb_query_extension_reply_t* xkb = x.extensionData(c, x.xkbId); xkb && xkb->present)
    f->xkbEvent = xkb->first_event;
  x.selectEvents(c, kCoreKeyboard, 3, 0, 3, 0xff, 0xff, nullptr);
  return {};
}

}  // namespace

base::Error openXTest(std::unique_ptr<KeyBackend>* out) {
  Xcb x;
  if (auto err = loadXcb(&x)) return err;
  // Written by the opening's thread, which may outlive this call.
  auto found = std::make_shared<Found>();
  auto ready = [x, found](xcb_connection_t* c, bool* timedOut) {
    return setUp(x, c, timedOut, found.get());
  };
  xcb_connection_t* c;
  if (auto err = openXcb(x, ready, &c)) return err;
  *out = std::make_unique<XTestKeys>(x, c, found->record, found->xkbEvent);
  return {};
}

}  // namespace agent

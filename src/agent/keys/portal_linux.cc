// Keys through the desktop's RemoteDesktop portal. The session is asked for when the
// agent starts, so the consent dialog comes while someone is at the computer. Keys go by
// their PC key codes, characters by keysym; the portal has no way to bind a character
// the layout lacks, and the compositor drops such a keysym silently, so each request is
// checked against the keymap the compositor hands its clients and a text with one fails
// whole, naming them. On KDE, characters go by key code too (kde_keyboard_linux.h). When
// the desktop closes the session, or the bus goes, keys are unavailable until a person
// asks again.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/keys/client_backlog_linux.h"
#include "agent/keys/dbus_linux.h"
#include "agent/keys/gnome_input_sources_linux.h"
#include "agent/keys/kde_keyboard_linux.h"
#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/portal_keymap_linux.h"
#include "agent/keys/portal_session_linux.h"
#include "agent/keys/portal_token_linux.h"
#include "agent/keys/wayland_keymap_linux.h"
#include "base/log.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr const char* kAsking = "waiting for the desktop's permission to press keys";
constexpr const char* kSessionClosed = "the desktop ended the remote desktop session";
// Mutter gives its seat the session's keyboard at the session's first key, and only then
// hands out the keymap: the first request of a session taps Shift when the seat has no
// keyboard yet, and waits this long for it.
constexpr std::chrono::milliseconds kKeymapWait{3000};
// The portal answers each key before the compositor has it, so nothing holds a long text
// back, and mutter cuts off a client that falls a socket's worth behind (a few hundred
// characters). The text waits while the window's socket fills (client_backlog_linux.h);
// the pace bounds what is on its way through the portal, which no look at the socket sees.
// A batch is 32 characters at most: about 2000 a second, and the portal's own round trips
// make it 1500 here (10 000 characters into a pausing GTK3 or GTK4 view in 6.6 s).
constexpr std::chrono::milliseconds kPortalBatchGap{16};

// GNOME Shell hands each key to its input method (IBus) and on to the window only once
// that answers, while a modifier takes effect at once: a Shift that went down or up
// before the answer for the key before it would count for that key ("Hello, World!" as
// "hello< world1"). Under an input method a character whose level needs modifiers goes
// by its key code, with them pressed by the agent (the compositor's own, for a keysym,
// still overtake it), and a modifier goes this long after the last other key.
constexpr std::chrono::milliseconds kImeSettle{25};
constexpr const char* kIbus = "org.freedesktop.IBus";

// Without the compositor's keymap, what every layout types alike: ASCII letters and
// digits, space and tab.
bool sameOnEveryLayout(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U' ' || c == U'\t';
}

base::Error checkChars(const PortalKeymap* layout, const std::vector<char32_t>& chars) {
  std::string off;
  bool elsewhere = layout != nullptr;  // every one of them on another of the user's layouts
  bool unsure = layout != nullptr;     // every one of them on some layout, but which is on?
  for (char32_t c : chars) {
    if (layout ? layout->typeable(c) : sameOnEveryLayout(c)) continue;
    if (layout && !layout->onOtherGroup(c)) elsewhere = false;
    if (layout && !layout->groupUnknownFor(c)) unsure = false;
    std::string ch;
    base::appendUtf8(&ch, c);
    if (off.find(ch) == std::string::npos) off += (off.empty() ? "" : " ") + ch;
  }
  if (!off.empty())
    return base::Error("can't type " + off + " through the desktop portal: " +
                       (!layout  ? "the keyboard layout could not be read"
                        : unsure ? "this desktop does not tell which of its keyboard layouts "
                                   "is in use"
                        : elsewhere
                            ? "not on the keyboard layout in use (switch layouts to type them)"
                            : "not on the keyboard layout"));
  return {};
}

class PortalKeys : public KeyBackend {
 public:
  explicit PortalKeys(const base::Folder& agentDir)
      : KeyBackend(base::Error(kAsking)), tokens_(agentDir), backlog_(compositorSocketPath()) {}
  ~PortalKeys() override {
    session_.abandon();
    if (thread_.joinable()) thread_.join();
  }

  /// Asks for the session in the background: the answer may wait for a person.
  void startAsking() {
    thread_ = std::thread([this] {
      base::Error err = session_.ask(tokens_);
      if (!err) {
        kde_ = KdeKeys::open();
        onKde_.store(kde_ != nullptr);
        if (kde_)
          base::logLine("keys: KDE's portal, keys go by their key codes on the active layout");
        std::lock_guard<std::mutex> l(layoutMu_);
        waitForKeymap_ = true;
      }
      settle(err);
    });
  }

  bool alive() override { return !session_.ended(); }

  base::Error prepare(const KeyEvents& events) override {
    if (auto err = why()) return err;
    backlog_.start();
    ime_ = !kde_ && session_.hasOwner(kIbus);
    requestLayout_ = currentLayout();
    {
      std::lock_guard<std::mutex> l(layoutMu_);
      requestGroup_ = layoutGroup_;
    }
    if (kde_ && requestLayout_) return kdeCheck(typedChars(events));
    return checkChars(requestLayout_.get(), typedChars(events));
  }

  base::Error canType(const std::vector<char32_t>& chars) override {
    auto layout = currentLayout();
    // Asked while the session may still be asked for: kde_ only once it is set.
    if (onKde_.load() && layout) return kdeCheck(chars);
    return checkChars(layout.get(), chars);
  }

  std::string note() const override {
    // KDE's portal asks nothing for keys alone.
    return session_.remembers() || onKde_.load()
               ? std::string()
               : "this desktop's portal cannot remember the consent: it asks at every start";
  }

  void finish() override {
    if (!kde_) return;
    std::lock_guard<std::mutex> k(kdeMu_);
    if (auto err = kde_->switchTo(kde_->userGroup()))
      base::logLine("keys: the user's keyboard layout could not be put back: " + err.text());
  }

 protected:
  base::Error sendEvent(const KeyEvent& e) override {
    if (roomErr_) return std::exchange(roomErr_, {});
    return kde_ && requestLayout_ ? notifyKde(e) : notify(e);
  }
  void beginBatch() override {
    // A long text goes at a pace an application that pauses now and then keeps up with,
    // and waits for one that has fallen behind. The wait comes before the look at the
    // layout, so that a change has the least time to come between the look and the keys.
    std::this_thread::sleep_until(lastBatch_ + kPortalBatchGap);
    roomErr_ = backlog_.waitForRoom(keyboardStopping);
    lastBatch_ = std::chrono::steady_clock::now();
    // The user may switch layouts during a long text: the next keys go by the new one
    // (KDE's keys follow its own layout service).
    if (kde_) return;
    int group = gnomeActiveGroup();
    if (!requestLayout_ || group == requestGroup_) return;
    std::string text;
    {
      std::lock_guard<std::mutex> l(layoutMu_);
      text = layoutText_;
    }
    requestLayout_ = keepLayout({}, text, group);
    requestGroup_ = group;
  }
  base::Error whyLost() const override { return base::Error(kSessionClosed); }
  void onLost(const base::Error& why) override { base::logLine("keys: " + why.text()); }

 private:
  std::shared_ptr<const PortalKeymap> currentLayout();
  std::shared_ptr<const PortalKeymap> keepLayout(base::Error err, const std::string& text,
                                                 int group);
  base::Error notify(const KeyEvent& a);
  /// Under an input method, the key of a character whose level needs modifiers, which the
  /// agent then presses itself. One that needs none goes by keysym all the same: a key code
  /// would type by whatever layout is on, where a keysym the layout lacks types nothing.
  bool shiftedStroke(char32_t c, PortalKeymap::Stroke* stroke) const {
    return requestLayout_->charStroke(c, stroke) && stroke->mods != 0;
  }
  base::Error kdeUpdate();
  base::Error kdeCheck(const std::vector<char32_t>& chars);
  base::Error notifyKde(const KeyEvent& a);
  /// What a key event does to the modifiers: an input method needs the keys before a
  /// change through first.
  enum class Moves { kKey, kModifiers, kBoth };
  base::Error press(PortalSession::KeyBy by, uint32_t value, bool down, Moves moves = Moves::kKey);
  base::Error pressStrokes(const std::vector<PortalKeymap::Stroke>& strokes);

  PortalTokenStore tokens_;
  ClientBacklog backlog_;  // the compositor's clients, on a Wayland desktop
  PortalSession session_;
  std::thread thread_;
  std::mutex layoutMu_;  // the compositor's keymap as last read, and whether it was read
  std::shared_ptr<const PortalKeymap> layout_;
  std::string layoutText_;
  int layoutGroup_ = -1;                   // the active group it was made for; -1 for not known
  std::unique_ptr<ComposeTable> compose_;  // read with the first keymap
  bool composeRead_ = false;
  bool waitForKeymap_ = false;  // the first request of a session
  bool unread_ = false;         // logged once until a keymap is read again
  bool slow_ = false;           // the last read went unanswered: logged once until one is answered
  std::shared_ptr<const PortalKeymap> requestLayout_;  // the layout of the request being sent
  int requestGroup_ = -1;
  std::chrono::steady_clock::time_point lastBatch_{};
  bool ime_ = false;  // an input method takes the keys on their way (GNOME Shell's IBus)
  std::chrono::steady_clock::time_point lastKey_{};  // of the last key event not a modifier
  base::Error roomErr_;           // the window in front stopped reading: the batch goes no further
  std::unique_ptr<KdeKeys> kde_;  // on KDE, set before the session is ready
  std::atomic<bool> onKde_{false};  // set once kde_ is
  std::mutex kdeMu_;                // kde_'s use: a request and a check meet
  std::vector<uint16_t> kdeHeld_;   // the keys of the character down
};

// The compositor's keymap as it is now, compiled again only when it changed; null when it
// can't be read.
std::shared_ptr<const PortalKeymap> PortalKeys::currentLayout() {
  bool first;
  {
    std::lock_guard<std::mutex> l(layoutMu_);
    first = waitForKeymap_;
    waitForKeymap_ = false;
  }
  std::string text;
  base::Error err = readCompositorKeymap(&text);
  if (first && err && err.text() == kNoKeyboardYet) {
    // A lone Shift, which types nothing.
    uint16_t shift = evdevCode(Key::kShift);
    if (press(PortalSession::KeyBy::kKeycode, shift, true).ok() &&
        press(PortalSession::KeyBy::kKeycode, shift, false).ok())
      err = readCompositorKeymap(&text, kKeymapWait);
  }
  return keepLayout(std::move(err), text, gnomeActiveGroup());
}

std::shared_ptr<const PortalKeymap> PortalKeys::keepLayout(base::Error err, const std::string& text,
                                                           int group) {
  std::lock_guard<std::mutex> l(layoutMu_);
  if (layout_ && err.ok() && text == layoutText_ && group == layoutGroup_) return layout_;
  // A compositor too busy to answer now has the keymap it had: the one read before goes on.
  if (layout_ && err.kind() == base::Error::Kind::kTimeout && group == layoutGroup_) {
    if (!slow_) base::logLine("keys: " + err.text() + "; its keymap as read before is kept");
    slow_ = true;
    return layout_;
  }
  slow_ = false;
  std::unique_ptr<LiveKeymap> km;
  if (err.ok()) err = LiveKeymap::fromString(text, &km);
  if (err) {
    if (!unread_)
      base::logLine("keys: the compositor's keymap could not be read (" + err.text() +
                    "): only ASCII letters, digits, space and tab are typed");
    unread_ = true;
    layout_.reset();
    layoutText_.clear();
    return nullptr;
  }
  unread_ = false;
  if (!composeRead_) {
    composeRead_ = true;
    if (auto why = ComposeTable::forLocale(&compose_))
      base::logLine("keys: characters behind a dead key are not typed (" + why.text() + ")");
  }
  layout_ = std::make_shared<const PortalKeymap>(std::move(km), compose_.get(), group);
  layoutText_ = text;
  layoutGroup_ = group;
  return layout_;
}

base::Error PortalKeys::notify(const KeyEvent& a) {
  using KeyBy = PortalSession::KeyBy;
  if (a.kind == KeyEvent::Kind::kChar) {
    uint32_t sym;
    std::vector<PortalKeymap::Stroke> strokes(1);
    if (!requestLayout_) {
      sym = charKeysym(a.ch);  // one of the characters every layout types alike
    } else if (requestLayout_->charStrokes(a.ch, &strokes) ||
               (ime_ && shiftedStroke(a.ch, &strokes[0]))) {
      // Its keys go down and up with the press; the release has nothing left to do.
      return a.down ? pressStrokes(strokes) : base::Error();
    } else if (!requestLayout_->charKeysym(a.ch, &sym)) {
      return base::Error("the keyboard layout changed");
    }
    // The compositor holds the modifiers a keysym's level needs around its key.
    bool shifted =
        requestLayout_ ? !requestLayout_->onFirstLevel(sym) : a.ch >= U'A' && a.ch <= U'Z';
    return press(KeyBy::kKeysym, sym, a.down, shifted ? Moves::kBoth : Moves::kKey);
  }
  if (isCharacterKey(a.key) && (!requestLayout_ || requestLayout_->onFirstLevel(keysymOf(a.key)))) {
    // A letter in a combination by what it types, so ctrl+z is undo on every layout;
    // one the layout lacks by its place, so ctrl+c is copy under any layout.
    return press(KeyBy::kKeysym, keysymOf(a.key), a.down);
  }
  if (uint16_t evdev = evdevCode(a.key))
    return press(KeyBy::kKeycode, evdev, a.down,
                 modifierMask(a.key) ? Moves::kModifiers : Moves::kKey);
  return base::Error("no key " + base::quote(nameOf(a.key)));
}

// Each key with the modifiers its level needs held around it, by their key codes.
base::Error PortalKeys::pressStrokes(const std::vector<PortalKeymap::Stroke>& strokes) {
  const LiveKeymap& km = requestLayout_->keymap();
  for (const auto& st : strokes) {
    std::vector<uint32_t> mods;
    for (uint32_t bit = 0; bit < 8; bit++)
      if (st.mods & (1u << bit)) mods.push_back(km.modifierKey(1u << bit));
    std::vector<uint32_t> keys = mods;
    keys.push_back(st.keycode);
    auto moves = [&](size_t i) { return i < mods.size() ? Moves::kModifiers : Moves::kKey; };
    size_t down = 0;
    base::Error err;
    for (; down < keys.size() && err.ok(); down++)
      err = press(PortalSession::KeyBy::kKeycode, evdevOfXKeycode(keys[down]), true, moves(down));
    // Released last pressed first, also after a failure.
    while (down > 0) {
      down--;
      base::Error up =
          press(PortalSession::KeyBy::kKeycode, evdevOfXKeycode(keys[down]), false, moves(down));
      if (err.ok()) err = up;
    }
    if (err) return err;
  }
  return {};
}

base::Error PortalKeys::kdeUpdate() {
  std::lock_guard<std::mutex> k(kdeMu_);
  std::string text;
  const ComposeTable* compose;
  {
    std::lock_guard<std::mutex> l(layoutMu_);
    text = layoutText_;
    compose = compose_.get();
  }
  if (auto err = kde_->update(text, compose))
    return base::Error("can't read the keyboard layout: " + err.text());
  return {};
}

base::Error PortalKeys::kdeCheck(const std::vector<char32_t>& chars) {
  if (auto err = kdeUpdate()) return err;
  std::lock_guard<std::mutex> k(kdeMu_);
  std::string off;
  std::vector<uint16_t> codes;
  std::vector<PortalKeymap::Stroke> strokes;
  for (char32_t c : chars) {
    uint32_t group;
    if (kde_->charKeys(c, &codes, &group) || kde_->charStrokes(c, &strokes, &group)) continue;
    std::string ch;
    base::appendUtf8(&ch, c);
    if (off.find(ch) == std::string::npos) off += (off.empty() ? "" : " ") + ch;
  }
  if (!off.empty())
    return base::Error("can't type " + off +
                       " through the desktop portal: not on the keyboard layout");
  return {};
}

base::Error PortalKeys::notifyKde(const KeyEvent& a) {
  using KeyBy = PortalSession::KeyBy;
  if (a.kind == KeyEvent::Kind::kChar) {
    if (!a.down) {
      for (auto k = kdeHeld_.rbegin(); k != kdeHeld_.rend(); k++)
        if (auto err = press(KeyBy::kKeycode, *k, false)) return err;
      kdeHeld_.clear();
      return {};
    }
    std::vector<PortalKeymap::Stroke> strokes;
    {
      std::lock_guard<std::mutex> k(kdeMu_);
      // A layout the user switched to during the text counts from here on.
      if (auto err = kde_->follow()) return err;
      uint32_t group;
      if (!kde_->charKeys(a.ch, &kdeHeld_, &group) && !kde_->charStrokes(a.ch, &strokes, &group))
        return base::Error("the keyboard layout changed");
      // A character of another layout, with that one switched on.
      if (auto err = kde_->switchTo(group)) return err;
    }
    // A dead key and the next: their keys go down and up with the press.
    if (!strokes.empty()) {
      kdeHeld_.clear();  // what the search for one key left
      return pressStrokes(strokes);
    }
    for (uint16_t k : kdeHeld_)
      if (auto err = press(KeyBy::kKeycode, k, true)) return err;
    return {};
  }
  uint16_t evdev = evdevCode(a.key);
  if (evdev == 0) return base::Error("no key " + base::quote(nameOf(a.key)));
  // A letter in a combination by the key that types it on the active layout.
  if (isCharacterKey(a.key)) {
    std::lock_guard<std::mutex> k(kdeMu_);
    evdev = kde_->comboKey(keysymOf(a.key), evdev);
  }
  return press(KeyBy::kKeycode, evdev, a.down);
}

base::Error PortalKeys::press(PortalSession::KeyBy by, uint32_t value, bool down, Moves moves) {
  if (ime_ && moves != Moves::kKey) std::this_thread::sleep_until(lastKey_ + kImeSettle);
  base::Error err = session_.notify(by, static_cast<int32_t>(value), down);
  if (moves != Moves::kModifiers) lastKey_ = std::chrono::steady_clock::now();
  // The session ended (closed by the user, or the portal went): ask again next time.
  if (err) lose(base::Error(kSessionClosed));
  return err;
}

}  // namespace

base::Error openPortal(const base::Folder& agentDir, std::unique_ptr<KeyBackend>* out) {
  if (auto err = loadDBus()) return err;
  auto p = std::make_unique<PortalKeys>(agentDir);
  p->startAsking();
  *out = std::move(p);
  return {};
}

}  // namespace agent

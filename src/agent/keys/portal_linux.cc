// Keys through the desktop's RemoteDesktop portal (GNOME, KDE), over D-Bus. The session
// is asked for when the agent starts, so the consent dialog comes while someone is at the
// computer; a portal of version 2 or later hands out a restore token, kept in the agent
// folder, owner-only, so later starts need no dialog (version 1 asks at every start). Keys
// go by their PC key codes, characters by keysym; the portal has no way to bind a
// character the layout lacks, and the compositor drops such a keysym silently, so each
// request is checked against the keymap the compositor hands its clients and a text with
// one fails whole, naming them. The session is watched: when the desktop closes it, or the
// bus goes, keys are unavailable until a person asks again.
#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/portal_keymap_linux.h"
#include "agent/keys/wayland_keymap_linux.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace agent {
namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
// Long enough for someone to read the dialog; a portal that never answers is given up.
constexpr int kConsentMs = 5 * 60 * 1000;
constexpr int kCallMs = 5000;
// After a refusal the dialog comes back only when a person asks for keys again, and not
// sooner than this: a deck button pressed in a row must not bring up dialog after dialog.
constexpr std::chrono::seconds kAskAgainAfter{60};
constexpr const char* kSessionClosed = "the desktop ended the remote desktop session";
// Mutter gives its seat the session's keyboard at the session's first key, and only then
// hands out the keymap: the first request of a session taps Shift when the seat has no
// keyboard yet, and waits this long for it.
constexpr std::chrono::milliseconds kKeymapWait{3000};
// A restore token is a UUID; anything near this size is not one.
constexpr size_t kMaxTokenBytes = 256;

#define DECK_DBUS_CALLS(X)                                                                  \
  X(dbus_error_init)                                                                        \
  X(dbus_error_free)                                                                        \
  X(dbus_bus_get_private)                                                                   \
  X(dbus_connection_set_exit_on_disconnect)                                                 \
  X(dbus_connection_close)                                                                  \
  X(dbus_connection_unref)                                                                  \
  X(dbus_bus_get_unique_name)                                                               \
  X(dbus_bus_add_match)                                                                     \
  X(dbus_message_new_method_call) X(dbus_message_unref) X(dbus_message_iter_init_append)    \
      X(dbus_message_iter_append_basic) X(dbus_message_iter_open_container)                 \
          X(dbus_message_iter_close_container) X(dbus_connection_send_with_reply_and_block) \
              X(dbus_message_iter_init) X(dbus_message_iter_get_arg_type)                   \
                  X(dbus_message_iter_get_basic) X(dbus_message_iter_next)                  \
                      X(dbus_message_iter_recurse) X(dbus_connection_read_write)            \
                          X(dbus_connection_pop_message) X(dbus_message_is_signal)          \
                              X(dbus_message_get_path) X(dbus_connection_get_is_connected)  \
                                  X(dbus_message_get_type) X(dbus_message_get_sender)       \
                                      X(dbus_validate_path)

struct DBus {
#define DECK_FIELD(name) decltype(&::name) name;
  DECK_DBUS_CALLS(DECK_FIELD)
#undef DECK_FIELD
};

base::Error loadDBus(DBus* d) {
  static std::mutex mu;
  static DBus loaded{};
  static bool done = false;
  std::lock_guard<std::mutex> l(mu);
  if (!done) {
    base::Library lib;
    if (auto err = base::Library::open("libdbus-1.so.3", &lib)) return err;
    DBus f{};
#define DECK_GET(name) \
  if (!lib.get(#name, &f.name)) return base::Error("libdbus-1.so.3 lacks " #name);
    DECK_DBUS_CALLS(DECK_GET)
#undef DECK_GET
    loaded = f;
    done = true;
  }
  *d = loaded;
  return {};
}

// One "a{sv}" entry of a string, an unsigned or nothing else: all the options sent here.
struct Option {
  const char* key;
  const char* str = nullptr;
  uint32_t u = 0;
};

// Whether a portal backend's bus name serves remote desktops, by the portal files that
// xdg-desktop-portal chooses its backends from.
bool servesRemoteDesktop(std::string_view name) {
  std::string dirs = base::getEnv("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = std::min(dirs.find(':', at), dirs.size());
    std::filesystem::path dir =
        std::filesystem::path(dirs.substr(at, end - at)) / "xdg-desktop-portal" / "portals";
    at = end + 1;
    std::error_code ec;
    for (auto& f : std::filesystem::directory_iterator(dir, ec)) {
      std::string text;
      if (f.path().extension() != ".portal" || base::readFile(f.path(), &text)) continue;
      if (text.find("DBusName=" + std::string(name) + "\n") != std::string::npos &&
          text.find("org.freedesktop.impl.portal.RemoteDesktop") != std::string::npos)
        return true;
    }
  }
  return false;
}

class PortalKeys : public KeyBackend {
 public:
  PortalKeys(const DBus& d, const base::Folder& dir) : d_(d), dir_(dir) {}
  ~PortalKeys() override {
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      d_.dbus_connection_close(conn_);
      d_.dbus_connection_unref(conn_);
    }
  }

  /// Asks for the session in the background: the answer may wait for a person.
  void startAsking() {
    thread_ = std::thread([this] {
      base::Error err = ask();
      std::lock_guard<std::mutex> l(mu_);
      state_ = err ? State::kRefused : State::kReady;
      why_ = err;
      if (!err) {
        std::lock_guard<std::mutex> k(layoutMu_);
        waitForKeymap_ = true;
      }
      settledAt_ = std::chrono::steady_clock::now();
    });
  }

  base::Error ready() const override {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ == State::kAsking)
      return base::Error("waiting for the desktop's permission to press keys");
    return why_;
  }

  bool alive() const override {
    watch();
    std::lock_guard<std::mutex> l(mu_);
    return state_ != State::kLost;
  }

  base::Error prepare(const KeyEvents& events) override {
    if (auto err = ready()) return err;
    plan_ = currentLayout();
    return checkChars(plan_.get(), typedChars(events));
  }

  base::Error canType(const std::vector<char32_t>& chars) const override {
    return checkChars(currentLayout().get(), chars);
  }

  std::string note() const override {
    std::lock_guard<std::mutex> l(mu_);
    return remembers_ ? std::string()
                      : "this desktop's portal cannot remember the consent: it asks at every start";
  }

  void finish() override {}
  bool refused() const override {
    std::lock_guard<std::mutex> l(mu_);
    return state_ == State::kRefused;
  }
  bool askAgain() const override {
    std::lock_guard<std::mutex> l(mu_);
    return (state_ == State::kRefused || state_ == State::kLost) &&
           std::chrono::steady_clock::now() - settledAt_ >= kAskAgainAfter;
  }
  bool needsConsent() const override { return true; }

 protected:
  base::Error sendEvent(const KeyEvent& e) override { return notify(e); }

 private:
  enum class State { kAsking, kReady, kRefused, kLost };

  // Without the compositor's keymap, what every layout types alike: ASCII letters and
  // digits, space and tab.
  static bool typedAlike(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U' ' || c == U'\t';
  }

  static base::Error checkChars(const PortalKeymap* layout, const std::vector<char32_t>& chars) {
    std::string off;
    for (char32_t c : chars) {
      uint32_t sym;
      if (layout ? layout->charKeysym(c, &sym) : typedAlike(c)) continue;
      std::string ch;
      base::appendUtf8(&ch, c);
      if (off.find(ch) == std::string::npos) off += (off.empty() ? "" : " ") + ch;
    }
    if (!off.empty())
      return base::Error(
          "can't type " + off + " through the desktop portal: " +
          (layout ? "not on the keyboard layout" : "the keyboard layout could not be read"));
    return {};
  }

  // The compositor's keymap as it is now, compiled again only when it changed; null when it
  // can't be read.
  std::shared_ptr<const PortalKeymap> currentLayout() const {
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
      auto* self = const_cast<PortalKeys*>(this);
      if (self->notify({KeyEvent::Kind::kKey, true, Key::kShift}).ok() &&
          self->notify({KeyEvent::Kind::kKey, false, Key::kShift}).ok())
        err = readCompositorKeymap(&text, kKeymapWait);
    }
    std::lock_guard<std::mutex> l(layoutMu_);
    if (layout_ && err.ok() && text == layoutText_) return layout_;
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
    layout_ = std::make_shared<const PortalKeymap>(std::move(km));
    layoutText_ = text;
    return layout_;
  }

  // Reads what the bus sent since the last look: the session's Closed signal, or the bus
  // itself gone, ends the keys.
  void watch() const {
    std::lock_guard<std::mutex> c(connMu_);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kReady) return;
    }
    bool closed =
        !d_.dbus_connection_read_write(conn_, 0) || !d_.dbus_connection_get_is_connected(conn_);
    while (DBusMessage* m = d_.dbus_connection_pop_message(conn_)) {
      const char* path = d_.dbus_message_get_path(m);
      const char* from = d_.dbus_message_get_sender(m);
      if (d_.dbus_message_is_signal(m, "org.freedesktop.portal.Session", "Closed") && path &&
          session_ == path && from && portal_ == from)
        closed = true;
      if (d_.dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged") && from &&
          std::string_view(from) == "org.freedesktop.DBus" && gone(m))
        closed = true;
      d_.dbus_message_unref(m);
    }
    if (!closed) return;
    std::lock_guard<std::mutex> l(mu_);
    lose();
  }

  // Whether a NameOwnerChanged says the portal, or a backend that serves its remote
  // desktops, has gone: the session went with it. The portal itself does not always say
  // so (xdg-desktop-portal 1.16 sends no Closed when its backend ends).
  bool gone(DBusMessage* m) const {
    DBusMessageIter it;
    const char* v[3] = {};
    if (!d_.dbus_message_iter_init(m, &it)) return false;
    for (int i = 0; i < 3; i++) {
      if (d_.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return false;
      d_.dbus_message_iter_get_basic(&it, &v[i]);
      d_.dbus_message_iter_next(&it);
    }
    if (*v[2] != '\0') return false;  // a new owner
    return std::string_view(v[0]) == kBus || servesRemoteDesktop(v[0]);
  }

  void lose() const {
    if (state_ == State::kLost) return;
    state_ = State::kLost;
    why_ = base::Error(kSessionClosed);
    settledAt_ = std::chrono::steady_clock::now() - kAskAgainAfter;  // a person may ask at once
    base::logLine(std::string("keys: ") + kSessionClosed);
  }

  // The interface's version: 1 has no restore token.
  uint32_t portalVersion() {
    DBusMessage* m =
        d_.dbus_message_new_method_call(kBus, kPath, "org.freedesktop.DBus.Properties", "Get");
    DBusMessageIter it;
    d_.dbus_message_iter_init_append(m, &it);
    appendString(&it, kRemoteDesktop);
    appendString(&it, "version");
    DBusError e;
    d_.dbus_error_init(&e);
    DBusMessage* reply = d_.dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    d_.dbus_message_unref(m);
    uint32_t version = 1;
    if (!reply) {
      d_.dbus_error_free(&e);
      return version;
    }
    DBusMessageIter r, v;
    if (d_.dbus_message_iter_init(reply, &r) &&
        d_.dbus_message_iter_get_arg_type(&r) == DBUS_TYPE_VARIANT) {
      d_.dbus_message_iter_recurse(&r, &v);
      if (d_.dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_UINT32)
        d_.dbus_message_iter_get_basic(&v, &version);
    }
    d_.dbus_message_unref(reply);
    return version;
  }

  base::Error ask() {
    DBusError e;
    d_.dbus_error_init(&e);
    conn_ = d_.dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (!conn_) return takeError(&e, "no session bus");
    // A private connection would end the process when the bus goes.
    d_.dbus_connection_set_exit_on_disconnect(conn_, false);
    std::string sender = d_.dbus_bus_get_unique_name(conn_);
    sender = sender.substr(1);
    for (char& ch : sender)
      if (ch == '.') ch = '_';
    requestBase_ = std::string(kPath) + "/request/" + sender + "/";
    if (auto err = findPortal()) return err;

    std::string session;
    std::vector<std::pair<std::string, std::string>> results;
    if (auto err = request("CreateSession", {}, {{"session_handle_token", "deck"}}, &results))
      return err;
    for (auto& [k, v] : results)
      if (k == "session_handle") session = v;
    // Sent back as an object path, which libdbus would abort on were it not one.
    if (session.empty() || !d_.dbus_validate_path(session.c_str(), nullptr))
      return base::Error("the desktop portal made no session");
    session_ = session;
    std::string closed = "type='signal',sender='" + portal_ +
                         "',interface='org.freedesktop.portal.Session',member='Closed',path='" +
                         session_ + "'";
    d_.dbus_bus_add_match(conn_, closed.c_str(), &e);
    if (e.name) return takeError(&e, "can't watch the session");
    // The portal and its backends going away are seen by their names.
    for (const char* rule :
         {"type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.freedesktop.portal.Desktop'",
          "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0namespace='org.freedesktop.impl.portal.desktop'"}) {
      d_.dbus_bus_add_match(conn_, rule, &e);
      if (e.name) return takeError(&e, "can't watch the portal");
    }
    bool remembers = portalVersion() >= 2;
    {
      std::lock_guard<std::mutex> l(mu_);
      remembers_ = remembers;
    }
    if (!remembers)
      base::logLine(
          "keys: this desktop's portal (RemoteDesktop version 1) cannot remember the "
          "consent: it asks at every start");

    std::string token = remembers ? storedToken() : std::string();
    std::vector<Option> opts = {{"types", nullptr, kKeyboard}};
    if (remembers) {
      opts.push_back({"persist_mode", nullptr, kPersistUntilRevoked});
      if (!token.empty()) opts.push_back({"restore_token", token.c_str()});
    }
    if (auto err = request("SelectDevices", session_, opts, &results)) return err;
    if (auto err = request("Start", session_, {}, &results, true)) return err;
    for (auto& [k, v] : results) {
      // Each token is good for one restore; the new one replaces it.
      if (k == "restore_token" && tokenProblem(v).empty()) keepToken(v);
    }
    return {};
  }

  // Why a restore token is not one to hand to the bus, or nothing. The portal's are
  // UUIDs; the file is the user's, and libdbus aborts on a string that is not UTF-8.
  static std::string tokenProblem(std::string_view t) {
    if (t.empty()) return "it is empty";
    if (t.size() > kMaxTokenBytes) return "it is over " + std::to_string(kMaxTokenBytes) + " bytes";
    if (base::validUtf8(t) != t) return "it is not UTF-8";
    for (size_t i = 0; i < t.size();) {
      size_t n;
      if (!base::isGraphic(base::decodeRune(t, i, &n)))
        return "it has a character that is not printable";
      i += n;
    }
    return {};
  }

  // The token kept from the last start, or nothing: none there, or one that is no good,
  // which is dropped so the desktop asks again and its answer replaces it.
  std::string storedToken() {
    std::string token;
    bool tooBig = false;
    base::Error err = dir_.read(kPortalTokenFile, &token, 16 * kMaxTokenBytes, &tooBig);
    std::filesystem::file_time_type at;
    if (err && dir_.lastWriteTime(kPortalTokenFile, &at)) return {};  // none there
    std::string where = (dir_ / kPortalTokenFile).native();
    if (tooBig) {
      base::logLine("the desktop portal's token in " + where + " is dropped (it is over " +
                    std::to_string(kMaxTokenBytes) + " bytes); asking the desktop again");
      return {};
    }
    if (err) {
      base::logLine("the desktop portal's token: " + err.text() + "; asking the desktop again");
      return {};
    }
    std::string why = tokenProblem(base::trimSpace(token));
    if (why.empty()) return std::string(base::trimSpace(token));
    base::logLine("the desktop portal's token in " + where + " is dropped (" + why +
                  "); asking the desktop again");
    return {};
  }

  void keepToken(const std::string& token) {
    if (auto err = dir_.write(kPortalTokenFile, token, base::WriteHow::kPrivate))
      base::logLine("the desktop portal's token is not kept (" + err.text() +
                    "): the desktop will ask again at the next start");
  }

  // The portal's unique name on the bus, started first when the bus starts it on demand:
  // its answers are signals, which any client could send in its place.
  base::Error findPortal() {
    const char* name = kBus;
    uint32_t flags = 0;
    DBusMessage* start = busCall("StartServiceByName");
    DBusMessageIter it;
    d_.dbus_message_iter_init_append(start, &it);
    d_.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    d_.dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &flags);
    std::string ignored;
    if (auto err = callForString(start, DBUS_TYPE_INVALID, &ignored)) return err;
    DBusMessage* owner = busCall("GetNameOwner");
    d_.dbus_message_iter_init_append(owner, &it);
    d_.dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    if (auto err = callForString(owner, DBUS_TYPE_STRING, &portal_)) return err;
    if (portal_.empty()) return base::Error("the desktop portal: it has no name on the bus");
    return {};
  }

  DBusMessage* busCall(const char* method) {
    return d_.dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method);
  }

  // Sends m (and drops it); a first reply argument of the type given goes in *out.
  base::Error callForString(DBusMessage* m, int type, std::string* out) {
    DBusError e;
    d_.dbus_error_init(&e);
    DBusMessage* reply = d_.dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    d_.dbus_message_unref(m);
    if (!reply) return takeError(&e, "the bus did not answer");
    DBusMessageIter it;
    if (type != DBUS_TYPE_INVALID && d_.dbus_message_iter_init(reply, &it) &&
        d_.dbus_message_iter_get_arg_type(&it) == type) {
      const char* v = nullptr;
      d_.dbus_message_iter_get_basic(&it, &v);
      *out = v ? v : "";
    }
    d_.dbus_message_unref(reply);
    return {};
  }

  base::Error takeError(DBusError* e, const char* what) {
    std::string text = e->message ? e->message : what;
    d_.dbus_error_free(e);
    return base::Error("the desktop portal: " + text);
  }

  // Calls a portal method that answers through a Request object's Response signal, and
  // waits for that answer. The string results come back in *results.
  base::Error request(const char* method, const std::string& session, std::vector<Option> opts,
                      std::vector<std::pair<std::string, std::string>>* results,
                      bool start = false) {
    std::string handle = "deck" + std::to_string(++requests_);
    std::string path = requestBase_ + handle;
    std::string match = "type='signal',sender='" + portal_ +
                        "',interface='org.freedesktop.portal.Request',member='Response',path='" +
                        path + "'";
    DBusError e;
    d_.dbus_error_init(&e);
    d_.dbus_bus_add_match(conn_, match.c_str(), &e);
    if (e.name) return takeError(&e, "can't watch for the answer");
    opts.push_back({"handle_token", handle.c_str()});

    DBusMessage* m = d_.dbus_message_new_method_call(kBus, kPath, kRemoteDesktop, method);
    DBusMessageIter it;
    d_.dbus_message_iter_init_append(m, &it);
    if (!session.empty()) appendPath(&it, session);
    if (start) appendString(&it, "");  // no parent window
    appendOptions(&it, opts);
    DBusMessage* reply = d_.dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    d_.dbus_message_unref(m);
    if (!reply) return takeError(&e, method);
    d_.dbus_message_unref(reply);
    return awaitResponse(path, results);
  }

  base::Error awaitResponse(const std::string& path,
                            std::vector<std::pair<std::string, std::string>>* results) {
    results->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConsentMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!d_.dbus_connection_read_write(conn_, 200))
        return base::Error("the desktop portal: the bus went away");
      while (DBusMessage* m = d_.dbus_connection_pop_message(conn_)) {
        const char* at = d_.dbus_message_get_path(m);
        const char* from = d_.dbus_message_get_sender(m);
        bool mine = d_.dbus_message_is_signal(m, "org.freedesktop.portal.Request", "Response") &&
                    at && path == at && from && portal_ == from;
        uint32_t code = 2;
        if (mine) readResponse(m, &code, results);
        d_.dbus_message_unref(m);
        if (!mine) continue;
        if (code == 0) return {};
        return base::Error(code == 1
                               ? "the desktop refused permission to press keys"
                               : "the desktop portal could not start a remote desktop session");
      }
    }
    return base::Error("the desktop portal did not answer");
  }

  // (u code, a{sv} results): the string and object-path results are kept. Every type is
  // checked before it is read: libdbus aborts on a read of the wrong one.
  void readResponse(DBusMessage* m, uint32_t* code,
                    std::vector<std::pair<std::string, std::string>>* out) {
    DBusMessageIter it, dict;
    if (!d_.dbus_message_iter_init(m, &it) ||
        d_.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
      return;
    d_.dbus_message_iter_get_basic(&it, code);
    if (!d_.dbus_message_iter_next(&it) ||
        d_.dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
      return;
    d_.dbus_message_iter_recurse(&it, &dict);
    while (d_.dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry, value;
      d_.dbus_message_iter_recurse(&dict, &entry);
      const char* key = nullptr;
      if (d_.dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING)
        d_.dbus_message_iter_get_basic(&entry, &key);
      if (key && d_.dbus_message_iter_next(&entry) &&
          d_.dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        d_.dbus_message_iter_recurse(&entry, &value);
        int t = d_.dbus_message_iter_get_arg_type(&value);
        if (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH) {
          const char* v = nullptr;
          d_.dbus_message_iter_get_basic(&value, &v);
          out->emplace_back(key, v ? v : "");
        }
      }
      d_.dbus_message_iter_next(&dict);
    }
  }

  void appendString(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    d_.dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
  }
  void appendPath(DBusMessageIter* it, const std::string& s) {
    const char* p = s.c_str();
    d_.dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
  }
  void appendOptions(DBusMessageIter* it, const std::vector<Option>& opts) {
    DBusMessageIter dict, entry, value;
    d_.dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const Option& o : opts) {
      d_.dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      d_.dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &o.key);
      d_.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, o.str ? "s" : "u", &value);
      if (o.str) {
        d_.dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &o.str);
      } else {
        d_.dbus_message_iter_append_basic(&value, DBUS_TYPE_UINT32, &o.u);
      }
      d_.dbus_message_iter_close_container(&entry, &value);
      d_.dbus_message_iter_close_container(&dict, &entry);
    }
    d_.dbus_message_iter_close_container(it, &dict);
  }

  base::Error notify(const KeyEvent& a) {
    const char* method;
    int32_t value;
    uint32_t sym;
    if (a.kind == KeyEvent::Kind::kChar) {
      if (!plan_) {
        sym = charKeysym(a.ch);  // one of the characters every layout types alike
      } else if (!plan_->charKeysym(a.ch, &sym)) {
        return base::Error("the keyboard layout changed");
      }
      method = "NotifyKeyboardKeysym";
      value = static_cast<int32_t>(sym);
    } else if (isCharacterKey(a.key) && (!plan_ || plan_->onFirstLevel(keysymOf(a.key)))) {
      // A letter in a combination by what it types, so ctrl+z is undo on every layout;
      // one the layout lacks by its place, so ctrl+c is copy under any layout.
      method = "NotifyKeyboardKeysym";
      value = static_cast<int32_t>(keysymOf(a.key));
    } else if (uint16_t evdev = evdevCode(a.key)) {
      method = "NotifyKeyboardKeycode";
      value = evdev;
    } else {
      return base::Error("no key " + base::quote(nameOf(a.key)));
    }
    uint32_t state = a.down ? 1 : 0;
    DBusMessage* m = d_.dbus_message_new_method_call(kBus, kPath, kRemoteDesktop, method);
    DBusMessageIter it;
    d_.dbus_message_iter_init_append(m, &it);
    appendPath(&it, session_);
    appendOptions(&it, {});
    d_.dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &value);
    d_.dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &state);
    DBusError e;
    d_.dbus_error_init(&e);
    std::unique_lock<std::mutex> c(connMu_);
    DBusMessage* reply = d_.dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    c.unlock();
    d_.dbus_message_unref(m);
    if (!reply) {
      // The session ended (closed by the user, or the portal went): ask again next time.
      std::lock_guard<std::mutex> l(mu_);
      lose();
      return takeError(&e, method);
    }
    d_.dbus_message_unref(reply);
    return {};
  }

  DBus d_;
  const base::Folder& dir_;
  DBusConnection* conn_ = nullptr;
  std::string requestBase_, session_;
  std::string portal_;  ///< the portal's unique name, the only sender of its answers
  int requests_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable State state_ = State::kAsking;
  mutable std::chrono::steady_clock::time_point settledAt_;
  mutable base::Error why_;
  bool remembers_ = true;
  mutable std::mutex connMu_;  // the connection, once the session is asked for
  mutable std::mutex layoutMu_;
  mutable std::shared_ptr<const PortalKeymap> layout_;
  mutable std::string layoutText_;
  mutable bool waitForKeymap_ = false;        // the first request of a session
  mutable bool unread_ = false;               // logged once until a keymap is read again
  std::shared_ptr<const PortalKeymap> plan_;  // the layout of the request being sent
};

}  // namespace

base::Error openPortal(const base::Folder& agentDir, std::unique_ptr<KeyBackend>* out) {
  DBus d;
  if (auto err = loadDBus(&d)) return err;
  auto p = std::make_unique<PortalKeys>(d, agentDir);
  p->startAsking();
  *out = std::move(p);
  return {};
}

}  // namespace agent

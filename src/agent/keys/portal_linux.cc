// Keys through the desktop's RemoteDesktop portal (GNOME, KDE), over D-Bus. The session
// is asked for when the agent starts, so the consent dialog comes while someone is at the
// computer; the portal's restore token is kept in the agent folder, owner-only, so later
// starts need no dialog. Keys go by their PC key codes, characters by keysym; the portal
// has no way to bind a character the layout lacks, and the compositor drops such a keysym
// silently, so a text with one fails whole, naming them.
#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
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
// A refusal stands for a moment, so that the banner and the request right after it do
// not bring the dialog straight back.
constexpr std::chrono::seconds kAskAgainAfter{5};
// A restore token is a UUID; anything near this size is not one.
constexpr size_t kMaxTokenBytes = 256;

#define DECK_DBUS_CALLS(X)                                                                     \
  X(dbus_error_init)                                                                           \
  X(dbus_error_free) X(dbus_bus_get_private) X(dbus_connection_set_exit_on_disconnect)         \
      X(dbus_connection_close) X(dbus_connection_unref) X(dbus_bus_get_unique_name)            \
          X(dbus_bus_add_match) X(dbus_message_new_method_call) X(dbus_message_unref)          \
              X(dbus_message_iter_init_append) X(dbus_message_iter_append_basic)               \
                  X(dbus_message_iter_open_container) X(dbus_message_iter_close_container)     \
                      X(dbus_connection_send_with_reply_and_block) X(dbus_message_iter_init)   \
                          X(dbus_message_iter_get_arg_type) X(dbus_message_iter_get_basic)     \
                              X(dbus_message_iter_next) X(dbus_message_iter_recurse)           \
                                  X(dbus_connection_read_write) X(dbus_connection_pop_message) \
                                      X(dbus_message_is_signal) X(dbus_message_get_path)       \
                                          X(dbus_connection_get_is_connected)          \
                                              X(dbus_message_get_sender) X(dbus_validate_path)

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

class PortalKeys : public KeyBackend {
 public:
  PortalKeys(const DBus& d, std::filesystem::path tokenPath)
      : d_(d), tokenPath_(std::move(tokenPath)) {}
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
    std::lock_guard<std::mutex> l(mu_);
    return state_ != State::kLost;
  }

  base::Error prepare(const KeyEvents& events) override {
    if (auto err = ready()) return err;
    return canType(typedChars(events));
  }

  base::Error canType(const std::vector<char32_t>& chars) const override {
    std::string off;
    for (char32_t c : chars) {
      if (onLayout(c)) continue;
      std::string ch;
      base::appendUtf8(&ch, c);
      if (off.find(ch) == std::string::npos) off += (off.empty() ? "" : " ") + ch;
    }
    if (!off.empty())
      return base::Error("can't type " + off +
                         " through the desktop portal: not on the keyboard layout");
    return {};
  }

  void finish() override {}
  bool refused() const override {
    std::lock_guard<std::mutex> l(mu_);
    return state_ == State::kRefused;
  }
  bool askAgain() const override {
    std::lock_guard<std::mutex> l(mu_);
    return state_ == State::kRefused &&
           std::chrono::steady_clock::now() - settledAt_ >= kAskAgainAfter;
  }

 protected:
  base::Error sendEvent(const KeyEvent& e) override { return notify(e); }

 private:
  enum class State { kAsking, kReady, kRefused, kLost };

  // What the portal can type by keysym: the compositor finds the key on the current
  // layout, and only ASCII is on every Latin layout.
  static bool onLayout(char32_t c) { return c == U'\t' || (c >= 0x20 && c <= 0x7e); }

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

    std::string token = storedToken();
    std::vector<Option> opts = {{"types", nullptr, kKeyboard},
                                {"persist_mode", nullptr, kPersistUntilRevoked}};
    if (!token.empty()) opts.push_back({"restore_token", token.c_str()});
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
      if (!base::isGraphic(base::decodeRune(t, i, &n))) return "it has a character that is not printable";
      i += n;
    }
    return {};
  }

  // The token kept from the last start, or nothing: none there, or one that is no good,
  // which is dropped so the desktop asks again and its answer replaces it.
  std::string storedToken() {
    std::string token;
    base::Error err = base::readFile(tokenPath_, &token);
    std::error_code ec;
    if (err && !std::filesystem::exists(std::filesystem::symlink_status(tokenPath_, ec))) return {};
    if (err) {
      base::logLine("the desktop portal's token: " + err.text() + "; asking the desktop again");
      return {};
    }
    std::string why = tokenProblem(base::trimSpace(token));
    if (why.empty()) return std::string(base::trimSpace(token));
    base::logLine("the desktop portal's token in " + tokenPath_.native() + " is dropped (" + why +
                  "); asking the desktop again");
    return {};
  }

  void keepToken(const std::string& token) {
    if (auto err = base::writeFile(tokenPath_, token, base::WriteHow::kPrivate))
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
    if (a.kind == KeyEvent::Kind::kChar) {
      method = "NotifyKeyboardKeysym";
      value = static_cast<int32_t>(charKeysym(a.ch));
    } else if (isCharacterKey(a.key)) {
      // A letter in a combination by what it types, so ctrl+z is undo on every layout.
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
    DBusMessage* reply = d_.dbus_connection_send_with_reply_and_block(conn_, m, kCallMs, &e);
    d_.dbus_message_unref(m);
    if (!reply) {
      // The session ended (closed by the user, or the portal went): ask again next time.
      std::lock_guard<std::mutex> l(mu_);
      state_ = State::kLost;
      return takeError(&e, method);
    }
    d_.dbus_message_unref(reply);
    return {};
  }

  DBus d_;
  std::filesystem::path tokenPath_;
  DBusConnection* conn_ = nullptr;
  std::string requestBase_, session_;
  std::string portal_;  ///< the portal's unique name, the only sender of its answers
  int requests_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  State state_ = State::kAsking;
  std::chrono::steady_clock::time_point settledAt_;
  base::Error why_;
};

}  // namespace

base::Error openPortal(const std::filesystem::path& tokenPath, std::unique_ptr<KeyBackend>* out) {
  DBus d;
  if (auto err = loadDBus(&d)) return err;
  auto p = std::make_unique<PortalKeys>(d, tokenPath);
  p->startAsking();
  *out = std::move(p);
  return {};
}

}  // namespace agent

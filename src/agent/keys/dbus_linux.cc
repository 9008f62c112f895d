#include "agent/keys/dbus_linux.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/keys/key_backend_linux.h"
#include "base/env.h"
#include "base/library.h"

namespace agent {
namespace {

// How long the bus has to take the connection and a match rule; how often a wait looks
// whether it is to stop.
constexpr int kRegisterMs = 5000;
constexpr int64_t kStopLookMs = 100;

#define DECK_DBUS_CALLS(X)                  \
  X(dbus_error_init)                        \
  X(dbus_error_free)                        \
  X(dbus_connection_open_private)           \
  X(dbus_connection_set_exit_on_disconnect) \
  X(dbus_connection_add_filter)             \
  X(dbus_connection_close)                  \
  X(dbus_connection_unref)                  \
  X(dbus_message_new_method_call)           \
  X(dbus_message_ref)                       \
  X(dbus_message_unref)                     \
  X(dbus_message_get_type)                  \
  X(dbus_message_iter_init_append)          \
  X(dbus_message_iter_append_basic)         \
  X(dbus_message_iter_open_container)       \
  X(dbus_message_iter_close_container)      \
  X(dbus_connection_send_with_reply)        \
  X(dbus_pending_call_get_completed)        \
  X(dbus_pending_call_steal_reply)          \
  X(dbus_pending_call_cancel)               \
  X(dbus_pending_call_unref)                \
  X(dbus_set_error_from_message)            \
  X(dbus_message_iter_init)                 \
  X(dbus_message_iter_get_arg_type)         \
  X(dbus_message_iter_get_basic)            \
  X(dbus_message_iter_next)                 \
  X(dbus_message_iter_recurse)              \
  X(dbus_connection_read_write_dispatch)    \
  X(dbus_connection_get_dispatch_status)    \
  X(dbus_connection_dispatch)               \
  X(dbus_message_is_signal)                 \
  X(dbus_message_get_path)                  \
  X(dbus_connection_get_is_connected)       \
  X(dbus_message_get_sender)                \
  X(dbus_validate_path)                     \
  X(dbus_threads_init_default)

struct DBusCalls {
#define DECK_FIELD(name) decltype(&::name) name;
  DECK_DBUS_CALLS(DECK_FIELD)
#undef DECK_FIELD
};

base::Error fill(DBusCalls* d) {
#define DECK_SYMBOL(name) {#name, &d->name},
  base::Error err =
      base::loadLibrary("libdbus-1.so.3", "libdbus-1-3", {DECK_DBUS_CALLS(DECK_SYMBOL)});
#undef DECK_SYMBOL
  // libdbus makes its global locks at its first use, unguarded: made here, on the thread
  // that loads it, before the portal's thread and Avahi's client use it at once.
  if (!err) d->dbus_threads_init_default();
  return err;
}

const base::LibraryTable<DBusCalls>& table() {
  static const base::LibraryTable<DBusCalls> t(fill);
  return t;
}

// Only reached once loadDBus() succeeded: every message and connection comes after it.
const DBusCalls& dbus() {
  const DBusCalls* d = nullptr;
  table().get(&d);
  return *d;
}

// The bus's own text, or what when it gave none.
base::Error takeError(DBusError* e, const char* what) {
  std::string text = e->message ? e->message : what;
  dbus().dbus_error_free(e);
  return base::Error(text);
}

}  // namespace

base::Error loadDBus() {
  const DBusCalls* d;
  return table().get(&d);
}

int BusReader::type() {
  if (!valid_) return DBUS_TYPE_INVALID;
  return dbus().dbus_message_iter_get_arg_type(&it_);
}

bool BusReader::readBasic(int type, void* out) {
  if (this->type() != type) return false;
  dbus().dbus_message_iter_get_basic(&it_, out);
  skip();
  return true;
}

bool BusReader::readString(std::string* out) {
  const char* v = nullptr;
  if (!readBasic(DBUS_TYPE_STRING, &v)) return false;
  *out = v ? v : "";
  return true;
}

bool BusReader::readText(std::string* out) {
  const char* v = nullptr;
  if (!readBasic(DBUS_TYPE_STRING, &v) && !readBasic(DBUS_TYPE_OBJECT_PATH, &v)) return false;
  *out = v ? v : "";
  return true;
}

bool BusReader::readUint32(uint32_t* out) { return readBasic(DBUS_TYPE_UINT32, out); }

bool BusReader::enter(int containerType, BusReader* inside) {
  if (type() != containerType) return false;
  dbus().dbus_message_iter_recurse(&it_, &inside->it_);
  inside->valid_ = true;
  skip();
  return true;
}

bool BusReader::skip() {
  if (type() == DBUS_TYPE_INVALID) return false;
  if (!dbus().dbus_message_iter_next(&it_)) valid_ = false;
  return true;
}

void BusWriter::basic(DBusMessageIter* it, int type, const void* value) {
  dbus().dbus_message_iter_append_basic(it, type, value);
}

void BusWriter::string(const std::string& s) {
  const char* p = s.c_str();
  basic(&it_, DBUS_TYPE_STRING, &p);
}

void BusWriter::objectPath(const std::string& s) {
  const char* p = s.c_str();
  basic(&it_, DBUS_TYPE_OBJECT_PATH, &p);
}

void BusWriter::uint32(uint32_t u) { basic(&it_, DBUS_TYPE_UINT32, &u); }

void BusWriter::int32(int32_t i) { basic(&it_, DBUS_TYPE_INT32, &i); }

void BusWriter::options(const std::vector<BusOption>& opts) {
  const DBusCalls& d = dbus();
  DBusMessageIter dict, entry, value;
  d.dbus_message_iter_open_container(&it_, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const BusOption& o : opts) {
    d.dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    basic(&entry, DBUS_TYPE_STRING, &o.key);
    d.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, o.str ? "s" : "u", &value);
    if (o.str) {
      basic(&value, DBUS_TYPE_STRING, &o.str);
    } else {
      basic(&value, DBUS_TYPE_UINT32, &o.u);
    }
    d.dbus_message_iter_close_container(&entry, &value);
    d.dbus_message_iter_close_container(&dict, &entry);
  }
  d.dbus_message_iter_close_container(&it_, &dict);
}

BusMessage BusMessage::methodCall(const char* bus, const char* path, const char* interface,
                                  const char* method) {
  return BusMessage(dbus().dbus_message_new_method_call(bus, path, interface, method));
}

BusMessage& BusMessage::operator=(BusMessage&& o) noexcept {
  if (this != &o) {
    if (m_) dbus().dbus_message_unref(m_);
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

BusMessage::~BusMessage() {
  if (m_) dbus().dbus_message_unref(m_);
}

bool BusMessage::isSignal(const char* interface, const char* name) const {
  return dbus().dbus_message_is_signal(m_, interface, name);
}

std::string_view BusMessage::path() const {
  const char* p = dbus().dbus_message_get_path(m_);
  return p ? p : "";
}

std::string_view BusMessage::sender() const {
  const char* s = dbus().dbus_message_get_sender(m_);
  return s ? s : "";
}

BusReader BusMessage::read() const {
  BusReader r;
  r.valid_ = dbus().dbus_message_iter_init(m_, &r.it_);
  return r;
}

BusWriter BusMessage::write() {
  BusWriter w;
  dbus().dbus_message_iter_init_append(m_, &w.it_);
  return w;
}

base::Error BusConnection::openSession(std::unique_ptr<BusConnection>* out,
                                       const std::atomic<bool>* abandoned) {
  if (auto err = loadDBus()) return err;
  const DBusCalls& d = dbus();
  // Where libdbus looks, without its autolaunch, which starts a bus of its own.
  std::string address = base::getEnv("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) {
    std::string runtime = base::getEnv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime.empty() && std::filesystem::exists(runtime + "/bus", ec))
      address = "unix:path=" + runtime + "/bus";
  }
  if (address.empty()) return base::Error("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  DBusError e;
  d.dbus_error_init(&e);
  // Opened and registered here rather than by dbus_bus_get_private, whose registration
  // waits for the bus without a limit, holding a lock every other bus user of the process
  // (Avahi's client) needs.
  DBusConnection* c = d.dbus_connection_open_private(address.c_str(), &e);
  if (!c) return takeError(&e, "no session bus");
  // A private connection would end the process when the bus goes.
  d.dbus_connection_set_exit_on_disconnect(c, false);
  std::unique_ptr<BusConnection> bus(new BusConnection(c, abandoned));
  d.dbus_connection_add_filter(c, &BusConnection::keepSignal, bus.get(), nullptr);
  BusMessage hello = BusMessage::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "Hello"),
             reply;
  if (auto err = bus->call(hello, kRegisterMs, "the session bus did not answer", &reply))
    return err;
  // Kept here, not in libdbus's table of bus names, whose lock its registration holds
  // while it waits (Avahi's client on the system bus, say).
  if (!reply.read().readString(&bus->name_) || bus->name_.empty())
    return base::Error("the session bus gave the connection no name");
  *out = std::move(bus);
  return {};
}

BusConnection::~BusConnection() {
  dbus().dbus_connection_close(c_);
  dbus().dbus_connection_unref(c_);
}

DBusHandlerResult BusConnection::keepSignal(DBusConnection*, DBusMessage* m, void* data) {
  if (dbus().dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  auto* bus = static_cast<BusConnection*>(data);
  // A bus flooding us with signals unread is not let grow the queue without end.
  if (bus->signals_.size() < kMaxQueued)
    bus->signals_.push_back(BusMessage(dbus().dbus_message_ref(m)));
  return DBUS_HANDLER_RESULT_HANDLED;
}

bool BusConnection::stopping() const {
  return (abandoned_ && abandoned_->load()) || keyboardStopping();
}

base::Error BusConnection::addMatch(const std::string& rule, const char* what) {
  BusMessage m = BusMessage::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "AddMatch");
  m.write().string(rule);
  return call(m, kRegisterMs, what);
}

base::Error BusConnection::call(const BusMessage& m, int ms, const char* what, BusMessage* reply) {
  const DBusCalls& d = dbus();
  DBusPendingCall* pending = nullptr;
  if (!d.dbus_connection_send_with_reply(c_, m.m_, &pending, ms) || !pending)
    return base::Error("the bus went away");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  base::Error err;
  while (!d.dbus_pending_call_get_completed(pending)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (stopping()) {
      err = base::Error("the agent is stopping");
    } else if (left.count() <= 0) {
      err = base::Error(what);
    } else if (!readWrite(static_cast<int>(std::min<int64_t>(left.count(), kStopLookMs))) &&
               !d.dbus_pending_call_get_completed(pending)) {
      err = base::Error("the bus went away");
    }
    if (err) {
      d.dbus_pending_call_cancel(pending);
      d.dbus_pending_call_unref(pending);
      return err;
    }
  }
  BusMessage r(d.dbus_pending_call_steal_reply(pending));
  d.dbus_pending_call_unref(pending);
  if (!r) return base::Error(what);
  DBusError e;
  d.dbus_error_init(&e);
  if (d.dbus_set_error_from_message(&e, r.m_)) return takeError(&e, what);
  if (reply) *reply = std::move(r);
  return {};
}

bool BusConnection::hasOwner(const char* name, int ms) {
  auto m = BusMessage::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner");
  m.write().string(name);
  return call(m, ms, "the session bus").ok();
}

bool BusConnection::readWrite(int ms) {
  const DBusCalls& d = dbus();
  bool open = d.dbus_connection_read_write_dispatch(c_, ms);
  while (d.dbus_connection_get_dispatch_status(c_) == DBUS_DISPATCH_DATA_REMAINS)
    d.dbus_connection_dispatch(c_);
  return open;
}

bool BusConnection::connected() const { return dbus().dbus_connection_get_is_connected(c_); }

BusMessage BusConnection::pop() {
  if (signals_.empty()) return BusMessage();
  BusMessage m = std::move(signals_.front());
  signals_.pop_front();
  return m;
}

bool isObjectPath(const std::string& s) { return dbus().dbus_validate_path(s.c_str(), nullptr); }

}  // namespace agent

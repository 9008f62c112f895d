#include "agent/keys/dbus_linux.h"

#include "base/library.h"

namespace agent {
namespace {

#define DECK_DBUS_CALLS(X)                     \
  X(dbus_error_init)                           \
  X(dbus_error_free)                           \
  X(dbus_bus_get_private)                      \
  X(dbus_connection_set_exit_on_disconnect)    \
  X(dbus_connection_close)                     \
  X(dbus_connection_unref)                     \
  X(dbus_bus_get_unique_name)                  \
  X(dbus_bus_add_match)                        \
  X(dbus_message_new_method_call)              \
  X(dbus_message_unref)                        \
  X(dbus_message_iter_init_append)             \
  X(dbus_message_iter_append_basic)            \
  X(dbus_message_iter_open_container)          \
  X(dbus_message_iter_close_container)         \
  X(dbus_connection_send_with_reply_and_block) \
  X(dbus_message_iter_init)                    \
  X(dbus_message_iter_get_arg_type)            \
  X(dbus_message_iter_get_basic)               \
  X(dbus_message_iter_next)                    \
  X(dbus_message_iter_recurse)                 \
  X(dbus_connection_read_write)                \
  X(dbus_connection_pop_message)               \
  X(dbus_message_is_signal)                    \
  X(dbus_message_get_path)                     \
  X(dbus_connection_get_is_connected)          \
  X(dbus_message_get_sender)                   \
  X(dbus_validate_path)

struct DBusCalls {
#define DECK_FIELD(name) decltype(&::name) name;
  DECK_DBUS_CALLS(DECK_FIELD)
#undef DECK_FIELD
};

base::Error fill(DBusCalls* d) {
#define DECK_SYMBOL(name) {#name, &d->name},
  return base::loadLibrary("libdbus-1.so.3", "libdbus-1-3", {DECK_DBUS_CALLS(DECK_SYMBOL)});
#undef DECK_SYMBOL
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

base::Error BusConnection::openSession(std::unique_ptr<BusConnection>* out) {
  if (auto err = loadDBus()) return err;
  const DBusCalls& d = dbus();
  DBusError e;
  d.dbus_error_init(&e);
  DBusConnection* c = d.dbus_bus_get_private(DBUS_BUS_SESSION, &e);
  if (!c) return takeError(&e, "no session bus");
  // A private connection would end the process when the bus goes.
  d.dbus_connection_set_exit_on_disconnect(c, false);
  out->reset(new BusConnection(c));
  return {};
}

BusConnection::~BusConnection() {
  dbus().dbus_connection_close(c_);
  dbus().dbus_connection_unref(c_);
}

std::string BusConnection::uniqueName() const {
  const char* name = dbus().dbus_bus_get_unique_name(c_);
  return name ? name : "";
}

base::Error BusConnection::addMatch(const std::string& rule, const char* what) {
  DBusError e;
  dbus().dbus_error_init(&e);
  dbus().dbus_bus_add_match(c_, rule.c_str(), &e);
  if (e.name) return takeError(&e, what);
  return {};
}

base::Error BusConnection::call(const BusMessage& m, int ms, const char* what, BusMessage* reply) {
  DBusError e;
  dbus().dbus_error_init(&e);
  BusMessage r(dbus().dbus_connection_send_with_reply_and_block(c_, m.m_, ms, &e));
  if (!r) return takeError(&e, what);
  if (reply) *reply = std::move(r);
  return {};
}

bool BusConnection::readWrite(int ms) { return dbus().dbus_connection_read_write(c_, ms); }

bool BusConnection::connected() const { return dbus().dbus_connection_get_is_connected(c_); }

BusMessage BusConnection::pop() { return BusMessage(dbus().dbus_connection_pop_message(c_)); }

bool isObjectPath(const std::string& s) { return dbus().dbus_validate_path(s.c_str(), nullptr); }

}  // namespace agent

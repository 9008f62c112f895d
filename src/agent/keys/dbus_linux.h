#pragma once
// libdbus, loaded at run time, in the few shapes the agent uses: a private connection to
// the session bus, messages owned by whoever holds them, and readers that check each
// argument's type before they read it, since libdbus aborts on a read of the wrong one.
#include <dbus/dbus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

/// Loads libdbus, once; messages and connections exist only after this succeeded.
base::Error loadDBus();

/// One "a{sv}" entry of a string or, without one, an unsigned.
struct BusOption {
  const char* key;
  const char* str = nullptr;
  uint32_t u = 0;
};

/// Reads a message's arguments in order, or those inside a container. Each read checks
/// the argument's type first: one of another type is refused (false), nothing read and
/// the reader where it was; a read that succeeds moves on to the next argument.
class BusReader {
 public:
  /// The current argument's type: DBUS_TYPE_INVALID past the last.
  int type();
  bool readString(std::string* out);
  /// A string or an object path.
  bool readText(std::string* out);
  bool readUint32(uint32_t* out);
  /// Enters a container of this type (a variant, an array, a dictionary entry).
  bool enter(int containerType, BusReader* inside);
  /// Moves past the current argument, whatever its type; false past the last.
  bool skip();

 private:
  friend class BusMessage;
  bool readBasic(int type, void* out);
  DBusMessageIter it_{};
  bool valid_ = false;
};

/// Appends arguments to a message, in order.
class BusWriter {
 public:
  void string(const std::string& s);
  void objectPath(const std::string& s);
  void uint32(uint32_t u);
  void int32(int32_t i);
  /// An "a{sv}" of strings and unsigneds.
  void options(const std::vector<BusOption>& opts);

 private:
  friend class BusMessage;
  void basic(DBusMessageIter* it, int type, const void* value);
  DBusMessageIter it_{};
};

/// A message, owned: dropped with its holder.
class BusMessage {
 public:
  BusMessage() = default;
  static BusMessage methodCall(const char* bus, const char* path, const char* interface,
                               const char* method);
  BusMessage(BusMessage&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  BusMessage& operator=(BusMessage&& o) noexcept;
  BusMessage(const BusMessage&) = delete;
  BusMessage& operator=(const BusMessage&) = delete;
  ~BusMessage();

  explicit operator bool() const { return m_ != nullptr; }
  bool isSignal(const char* interface, const char* name) const;
  /// Its object path and its sender; empty for none.
  std::string_view path() const;
  std::string_view sender() const;
  /// A reader at the first argument.
  BusReader read() const;
  /// A writer after the last argument.
  BusWriter write();

 private:
  friend class BusConnection;
  explicit BusMessage(DBusMessage* m) : m_(m) {}
  DBusMessage* m_ = nullptr;
};

/// A private connection to the session bus, closed with its holder. One thread at a time.
/// Every wait on the bus has a limit, and ends early once the agent is stopping or the
/// holder has abandoned it.
class BusConnection {
 public:
  /// Connects and registers, once libdbus is loaded; the error is the bus's own, or says
  /// there is none or it did not answer. abandoned, when given, ends every wait once set.
  static base::Error openSession(std::unique_ptr<BusConnection>* out,
                                 const std::atomic<bool>* abandoned = nullptr);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  /// The connection's unique name, ":1.42".
  std::string uniqueName() const { return name_; }
  /// Asks the bus for the messages a match rule names; the error is the bus's or what.
  base::Error addMatch(const std::string& rule, const char* what);
  /// Sends a call and waits up to ms for its reply, which goes in *reply when one is
  /// wanted; what is the error when none came.
  base::Error call(const BusMessage& m, int ms, const char* what, BusMessage* reply = nullptr);
  /// Whether a program has this name on the bus; false also when the bus did not answer
  /// within ms.
  bool hasOwner(const char* name, int ms);
  /// Sends and reads what is waiting, waiting up to ms for something to read; false once
  /// the connection is gone. The signals read wait for pop().
  bool readWrite(int ms);
  bool connected() const;
  /// The next signal read, or an empty message.
  BusMessage pop();

 private:
  static constexpr size_t kMaxQueued = 4096;
  BusConnection(DBusConnection* c, const std::atomic<bool>* abandoned)
      : c_(c), abandoned_(abandoned) {}
  static DBusHandlerResult keepSignal(DBusConnection*, DBusMessage* m, void* data);
  bool stopping() const;
  DBusConnection* c_;
  const std::atomic<bool>* abandoned_;
  std::deque<BusMessage> signals_;
  std::string name_;
};

/// Whether s is an object path, which libdbus would abort on appending were it not one.
bool isObjectPath(const std::string& s);

}  // namespace agent

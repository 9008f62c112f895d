#include "agent/keys/portal_session_linux.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/keys/key_backend_linux.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"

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
// What the user is told when no portal can be reached: the bus's own words (libdbus's
// "Unable to autolaunch a dbus-daemon without a $DISPLAY for X11") say nothing to them.
constexpr const char* kNoPortal = "no desktop portal for remote input is running";

base::Error portalError(const base::Error& err) {
  return base::Error("the desktop portal: " + err.text());
}

BusMessage busCall(const char* method) {
  return BusMessage::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", method);
}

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

// (u code, a{sv} results): the string and object-path results are kept.
void readResponse(const BusMessage& m, uint32_t* code,
                  std::vector<std::pair<std::string, std::string>>* out) {
  BusReader args = m.read(), dict;
  if (!args.readUint32(code) || !args.enter(DBUS_TYPE_ARRAY, &dict)) return;
  BusReader entry, value;
  while (dict.enter(DBUS_TYPE_DICT_ENTRY, &entry)) {
    std::string key, v;
    if (entry.readString(&key) && entry.enter(DBUS_TYPE_VARIANT, &value) && value.readText(&v))
      out->emplace_back(key, v);
  }
}

}  // namespace

base::Error PortalSession::ask(const PortalTokenStore& tokens) {
  if (auto err = connect()) return err;
  if (auto err = create()) return err;
  if (auto err = watchSession()) return err;
  bool remembers = portalVersion() >= 2;
  remembers_.store(remembers);
  if (!remembers)
    base::logLine(
        "keys: this desktop's portal (RemoteDesktop version 1) cannot remember the "
        "consent: it asks at every start");
  return start(tokens);
}

// The connection, the path the portal's answers come at, and the portal's name.
base::Error PortalSession::connect() {
  if (auto err = BusConnection::openSession(&bus_, &abandoned_)) {
    // A bus that is there and silent, or a missing library, is said as it is; any other
    // failure means no bus to reach a portal through, said in the user's words.
    const std::string& t = err.text();
    if (t.find("did not answer") != std::string::npos || t.find("(package ") != std::string::npos)
      return portalError(err);
    return base::Error(std::string(kNoPortal) + " (there is no session bus)");
  }
  std::string sender = bus_->uniqueName();  // ":1.42" is at ".../request/1_42/"
  if (!sender.empty()) sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  requestBase_ = std::string(kPath) + "/request/" + sender + "/";
  return findPortal();
}

// The portal's unique name on the bus, started first when the bus starts it on demand:
// its answers are signals, which any client could send in its place.
base::Error PortalSession::findPortal() {
  BusMessage start = busCall("StartServiceByName");
  BusWriter w = start.write();
  w.string(kBus);
  w.uint32(0);
  if (bus_->call(start, kCallMs, "the bus did not answer")) return base::Error(kNoPortal);
  BusMessage owner = busCall("GetNameOwner"), reply;
  owner.write().string(kBus);
  if (auto err = bus_->call(owner, kCallMs, "the bus did not answer", &reply))
    return portalError(err);
  reply.read().readString(&portal_);
  if (portal_.empty()) return base::Error("the desktop portal: it has no name on the bus");
  return {};
}

base::Error PortalSession::create() {
  Results results;
  if (auto err = request("CreateSession", {{"session_handle_token", "deck"}}, &results)) return err;
  for (auto& [k, v] : results)
    if (k == "session_handle") session_ = v;
  // Sent back as an object path, which libdbus would abort on were it not one.
  if (session_.empty() || !isObjectPath(session_)) {
    session_.clear();
    return base::Error("the desktop portal made no session");
  }
  return {};
}

// The session's Closed signal, and the portal and its backends going away, seen by their
// names.
base::Error PortalSession::watchSession() {
  std::string closed = "type='signal',sender='" + portal_ +
                       "',interface='org.freedesktop.portal.Session',member='Closed',path='" +
                       session_ + "'";
  if (auto err = bus_->addMatch(closed, "can't watch the session")) return portalError(err);
  for (const char* rule : {"type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.freedesktop.portal.Desktop'",
                           "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0namespace='org.freedesktop.impl.portal.desktop'"}) {
    if (auto err = bus_->addMatch(rule, "can't watch the portal")) return portalError(err);
  }
  return {};
}

// The interface's version: 1 has no restore token.
uint32_t PortalSession::portalVersion() {
  BusMessage m = BusMessage::methodCall(kBus, kPath, "org.freedesktop.DBus.Properties", "Get"),
             reply;
  BusWriter w = m.write();
  w.string(kRemoteDesktop);
  w.string("version");
  uint32_t version = 1;
  BusReader variant;
  if (bus_->call(m, kCallMs, "Get", &reply).ok() && reply.read().enter(DBUS_TYPE_VARIANT, &variant))
    variant.readUint32(&version);
  return version;
}

base::Error PortalSession::start(const PortalTokenStore& tokens) {
  bool remembers = remembers_.load();
  std::string token = remembers ? tokens.read() : std::string();
  std::vector<BusOption> opts = {{"types", nullptr, kKeyboard}};
  if (remembers) {
    opts.push_back({"persist_mode", nullptr, kPersistUntilRevoked});
    if (!token.empty()) opts.push_back({"restore_token", token.c_str()});
  }
  Results results;
  if (auto err = request("SelectDevices", opts, &results)) return err;
  if (auto err = request("Start", {}, &results)) return err;
  for (auto& [k, v] : results)
    if (k == "restore_token") tokens.keep(v);
  return {};
}

// Calls a portal method that answers through a Request object's Response signal, and
// waits for that answer. The string results come back in *results.
base::Error PortalSession::request(const char* method, std::vector<BusOption> opts,
                                   Results* results) {
  std::string handle = "deck" + std::to_string(++requests_);
  std::string path = requestBase_ + handle;
  std::string match = "type='signal',sender='" + portal_ +
                      "',interface='org.freedesktop.portal.Request',member='Response',path='" +
                      path + "'";
  if (auto err = bus_->addMatch(match, "can't watch for the answer")) return portalError(err);
  opts.push_back({"handle_token", handle.c_str()});
  BusMessage m = BusMessage::methodCall(kBus, kPath, kRemoteDesktop, method);
  BusWriter w = m.write();
  if (!session_.empty()) w.objectPath(session_);
  if (std::string_view(method) == "Start") w.string("");  // no parent window
  w.options(opts);
  if (auto err = bus_->call(m, kCallMs, method)) return portalError(err);
  return awaitResponse(path, results);
}

base::Error PortalSession::awaitResponse(const std::string& path, Results* results) {
  results->clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConsentMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (abandoned_.load() || keyboardStopping()) return base::Error("the agent is stopping");
    if (!bus_->readWrite(100)) return base::Error("the desktop portal: the bus went away");
    while (BusMessage m = bus_->pop()) {
      if (!m.isSignal("org.freedesktop.portal.Request", "Response") || m.path() != path ||
          m.sender() != portal_)
        continue;
      uint32_t code = 2;
      readResponse(m, &code, results);
      if (code == 0) return {};
      return base::Error(code == 1 ? "the desktop refused permission to press keys"
                                   : "the desktop portal could not start a remote desktop session");
    }
  }
  return base::Error("the desktop portal did not answer");
}

bool PortalSession::ended() {
  std::lock_guard<std::mutex> l(busMu_);
  bool closed = !bus_->readWrite(0) || !bus_->connected();
  while (BusMessage m = bus_->pop()) {
    if (m.isSignal("org.freedesktop.portal.Session", "Closed") && m.path() == session_ &&
        m.sender() == portal_)
      closed = true;
    if (m.isSignal("org.freedesktop.DBus", "NameOwnerChanged") &&
        m.sender() == "org.freedesktop.DBus" && gone(m))
      closed = true;
  }
  return closed;
}

// Whether a NameOwnerChanged says the portal, or a backend that serves its remote
// desktops, has gone: the session went with it. The portal itself does not always say
// so (xdg-desktop-portal 1.16 sends no Closed when its backend ends).
bool PortalSession::gone(const BusMessage& m) const {
  BusReader args = m.read();
  std::string name, oldOwner, newOwner;
  if (!args.readString(&name) || !args.readString(&oldOwner) || !args.readString(&newOwner))
    return false;
  if (!newOwner.empty()) return false;
  return name == kBus || servesRemoteDesktop(name);
}

bool PortalSession::hasOwner(const char* name) {
  std::lock_guard<std::mutex> l(busMu_);
  return bus_->hasOwner(name, kCallMs);
}

base::Error PortalSession::notify(KeyBy by, int32_t value, bool down) {
  const char* method = by == KeyBy::kKeysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode";
  BusMessage m = BusMessage::methodCall(kBus, kPath, kRemoteDesktop, method);
  BusWriter w = m.write();
  w.objectPath(session_);
  w.options({});
  w.int32(value);
  w.uint32(down ? 1 : 0);
  std::lock_guard<std::mutex> l(busMu_);
  if (auto err = bus_->call(m, kCallMs, method)) return portalError(err);
  return {};
}

}  // namespace agent

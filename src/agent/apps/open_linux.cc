// Opening apps and web addresses, and running scripts. Everything started here is
// detached from the agent: a session of its own, the null device for its standard
// streams, none of the agent's other descriptors (its sockets above all), and a task
// of the agent's that reaps it.
#include "agent/apps/open.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/apps/gio_linux.h"
#include "agent/apps/weburl.h"
#include "base/on_exit.h"
#include "base/text.h"

extern char** environ;

namespace agent {

namespace {

// A child prepared to start: its program, its arguments and whether the search path
// finds the program.
struct Child {
  std::string program;
  std::vector<std::string> args;
  bool search = false;
};

// Children whose waiting task could not be made (no thread to be had): the child is
// already running, so the request stands, and they are reaped at the next start instead.
std::mutex unreapedMu;
std::vector<pid_t> unreaped;

void reapLater(pid_t pid) {
  {
    std::lock_guard<std::mutex> l(unreapedMu);
    std::erase_if(unreaped, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
  }
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(unreapedMu);
    unreaped.push_back(pid);
  }
}

// Starts the child detached; 0, or the errno of the failure.
int spawnDetached(const Child& child) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attrs);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setflags(&attrs,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  // posix_spawn takes the arguments as char*, of a copy here.
  std::vector<std::string> args = child.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = child.search
                ? posix_spawnp(&pid, child.program.c_str(), &actions, &attrs, argv.data(), environ)
                : posix_spawn(&pid, child.program.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (err == 0) reapLater(pid);
  return err;
}

base::Error startError(const std::string& program, int err) {
  return base::Error("starting " + program + ": " + std::strerror(err));
}

// In GIO's child between fork and exec, so only calls that are safe there: the session
// and the signal state that spawnDetached gives its children.
void detachChild(gpointer) {
  setsid();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void onLaunched(GDesktopAppInfo*, GPid pid, gpointer) { reapLater(pid); }

// How long the bus and the app's service have to answer an activation; how long the bus
// has to take the connection, which it does at once when it is there.
constexpr int kActivateMs = 10000;
constexpr std::chrono::seconds kBusWait{5};

// The D-Bus name of an entry: its desktop file id without ".desktop"; the object path
// is the name with dots for slashes and dashes for underscores.
bool busNameOf(const Gio& g, GDesktopAppInfo* app, std::string* name, std::string* path) {
  const char* id = g.getId(reinterpret_cast<GAppInfo*>(app));
  std::string_view s = id ? id : "";
  if (!s.ends_with(".desktop")) return false;
  *name = s.substr(0, s.size() - 8);
  *path = "/" + *name;
  for (char& c : *path) c = c == '.' ? '/' : c == '-' ? '_' : c;
  // GIO refuses a call to a name or path that is none (with a critical message and no
  // reason); it then starts such an entry's program itself, and so do we.
  return !name->empty() && (*name)[0] != ':' && g.isBusName(name->c_str()) &&
         g.isObjectPath(path->c_str());
}

using Clock = std::chrono::steady_clock;

// The session bus as GIO shares it (g_bus_get_sync, which GIO's launching calls too),
// asked for in a thread of its own: GIO waits for the bus without a limit. Once it has
// answered, GIO's later calls find it made; while it has not, every launch waits on the
// same attempt up to its own limit.
enum class SessionBus { kConnected, kNone, kSilent };

struct SharedBus {
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false;
  GDBusConnection* bus = nullptr;  // kept for the life of the process, as GIO keeps it
  uint64_t answers = 0;            // attempts that ended
};

SessionBus sessionBus(const Gio& g, Clock::time_point deadline, GDBusConnection** out) {
  static SharedBus* s = new SharedBus;  // never destroyed: its thread may outlive main
  std::unique_lock<std::mutex> l(s->mu);
  if (s->bus && g.isClosed(s->bus)) {
    // The bus went away since: asked for again.
    g.objectUnref(s->bus);
    s->bus = nullptr;
  }
  if (!s->bus && !s->asking) {
    try {
      std::thread([&g] {
        GError* gerr = nullptr;
        GDBusConnection* bus = g.busGetSync(G_BUS_TYPE_SESSION, nullptr, &gerr);
        if (gerr) g.errorFree(gerr);
        // GIO's shared connection would end the process when the bus goes.
        if (bus) g.setExitOnClose(bus, false);
        std::lock_guard<std::mutex> l(s->mu);
        s->bus = bus;
        s->asking = false;
        s->answers++;
        s->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return SessionBus::kSilent;
    }
    s->asking = true;
  }
  uint64_t seen = s->answers;
  if (!s->cv.wait_until(l, deadline, [&] { return s->bus || s->answers != seen; }))
    return SessionBus::kSilent;
  *out = s->bus;
  return s->bus ? SessionBus::kConnected : SessionBus::kNone;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 1));
}

// A DBusActivatable entry, activated as the desktop does (Activate, or Open with the
// address), waiting for the answer, so that a service that isn't there is an error with
// the bus's reason. Answers false when there is no session bus to ask: then GIO starts
// the entry's program, as it would itself.
bool activate(const Gio& g, GDesktopAppInfo* app, const char* address, GDBusConnection* bus,
              Clock::time_point deadline, base::Error* result) {
  std::string name, path;
  if (!bus || !g.getBoolean(app, "DBusActivatable") || !busNameOf(g, app, &name, &path))
    return false;
  GError* gerr = nullptr;
  const char* uris[] = {address, nullptr};
  GVariant* args =
      address ? g.variantNew("(^asa{sv})", uris, nullptr) : g.variantNew("(a{sv})", nullptr);
  GVariant* reply = g.callSync(bus, name.c_str(), path.c_str(), "org.freedesktop.Application",
                               address ? "Open" : "Activate", args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                               msLeft(deadline), nullptr, &gerr);
  if (reply) {
    g.variantUnref(reply);
    *result = {};
  } else {
    std::string why = gerr ? gerr->message : "no answer";
    if (gerr) g.errorFree(gerr);
    const char* shown = g.getName(reinterpret_cast<GAppInfo*>(app));
    *result = base::Error("can't start " + base::quote(shown ? shown : name) + ": " + why);
  }
  return true;
}

// Launches the app's desktop entry, with the address when there is one. GIO expands the
// entry's command line; it closes every descriptor but the three it is given.
base::Error launch(const Gio& g, GDesktopAppInfo* app, const char* address) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kActivateMs);
  GDBusConnection* bus = nullptr;
  if (sessionBus(g, Clock::now() + kBusWait, &bus) == SessionBus::kSilent) {
    const char* name = g.getName(reinterpret_cast<GAppInfo*>(app));
    return base::Error("can't start " + base::quote(name ? name : "the app") +
                       ": the session bus did not answer within " +
                       std::to_string(kBusWait.count()) + " s");
  }
  base::Error activated;
  if (activate(g, app, address, bus, deadline, &activated)) return activated;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return base::Error(std::string("opening /dev/null: ") + std::strerror(errno));
  base::OnExit closeNull([null] { ::close(null); });
  std::string uri = address ? address : "";  // a GList holds a char*
  GList uris = {uri.data(), nullptr, nullptr};
  GError* gerr = nullptr;
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (g.launch(app, address ? &uris : nullptr, nullptr, flags, detachChild, nullptr, onLaunched,
               nullptr, null, null, null, &gerr)) {
    return {};
  }
  std::string why = gerr ? gerr->message : "unknown failure";
  if (gerr) g.errorFree(gerr);
  const char* name = g.getName(reinterpret_cast<GAppInfo*>(app));
  return base::Error("can't start " + base::quote(name ? name : "the app") + ": " + why);
}

// The catalogue's target: the desktop file, read again now, so that an edit since the
// refresh counts and a removal is noticed.
base::Error launchEntry(const std::string& file) {
  const Gio* g = gio();
  if (!g) return base::Error("apps can't be started here without GIO");
  GDesktopAppInfo* app = g->newFromFilename(file.c_str());
  // GIO takes an entry whose program is missing for no entry at all.
  if (!app) return base::Error("this app is no longer installed; refresh the app list");
  base::Error err = launch(*g, app, nullptr);
  g->objectUnref(app);
  return err;
}

// The desktop's default handler for the scheme, else xdg-open, which knows the ways of
// desktops that GIO does not.
base::Error openAddress(const std::string& address) {
  std::string scheme = base::toLower(address.substr(0, address.find(':')));
  if (const Gio* g = gio()) {
    if (GAppInfo* handler = g->defaultForScheme(scheme.c_str())) {
      base::Error err = launch(*g, reinterpret_cast<GDesktopAppInfo*>(handler), address.c_str());
      g->objectUnref(handler);
      return err;
    }
  }
  // Straight to xdg-open, no shell between: the address is one argument whatever it holds.
  int err = spawnDetached({"xdg-open", {"xdg-open", address}, true});
  if (err == ENOENT) {
    return base::Error("nothing here opens " + scheme +
                       " addresses (no default web browser, and xdg-open is not installed)");
  }
  return err ? startError("xdg-open", err) : base::Error();
}

base::Error invalidArgument() { return base::Error("invalid argument"); }

}  // namespace

base::Error shellOpen(const std::string& target) {
  if (target.find('\0') != std::string::npos) return invalidArgument();
  // The catalogue's targets are desktop files by their full paths, which no web address
  // is; the dispatcher hands over nothing else but web addresses.
  if (!target.empty() && target[0] == '/') return launchEntry(target);
  if (isWebAddress(target)) return openAddress(target);
  return invalidArgument();
}

base::Error runScript(const std::string& command) {
  if (command.find('\0') != std::string::npos) return invalidArgument();
  int err = spawnDetached({"/bin/sh", {"sh", "-c", command}, false});
  return err ? startError("/bin/sh", err) : base::Error();
}

}  // namespace agent

// The agent program: options, then the version, the start-at-sign-in registration or the
// serving path (folder, key, scripts file, listener, advertisement, workers, banner, the
// first catalogue in the background, accept loop).
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "agent/address_watch.h"
#include "agent/advert.h"
#include "agent/agent.h"
#include "agent/apps/apps.h"
#include "agent/desktop.h"
#include "agent/keys/input.h"
#include "agent/options.h"
#include "agent/os.h"
#include "agent/pairing_key.h"
#include "agent/scripts.h"
#include "agent/server.h"
#include "agent/startup.h"
#include "agent/system.h"
#include "base/console.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/version.h"
#include "deckwire/tcp.h"

namespace agent {
namespace {

int startAtSignIn(const Options& opt) {
  // Only "on" registers; the confirmation says what was done, never the word as typed,
  // so "-startup yes" cannot read as a registration.
  bool on = opt.startup == "on";
  if (auto err = setStartup(on, carriedOptions(opt)))
    base::fatal("start at sign-in: " + err.text());
  base::writeOut(std::string("Start at sign-in: ") + (on ? "on" : "off") + ".\n");
  return 0;
}

// Where a Show can reach this computer when it cannot find it by its advertisement, as
// the system has it now.
std::vector<std::string> reachableNow() {
  std::vector<deckwire::Interface> all;
  if (deckwire::interfaces(&all)) return {};
  return addressesToShow(all);
}

// The keyboard as it is now, with the reason when keys can't be pressed.
std::string keysLine(System& sys) {
  if (sys.keysAvailable()) return "can press keys and type";
  base::Error why = sys.keysReady();
  return why ? why.text() : "can't press keys on this system";
}

std::string banner(const std::string& name, const std::string& key, const std::string& listening,
                   const std::string& scriptsPath, size_t scripts, System& sys, bool background) {
  std::string b = std::string("KESTU8 Deck agent ") + base::kVersion + "\n\n";
  b += "  Computer:     " + name + "\n";
  b += "  Pairing key:  " + key + "\n";
  b += "  Listening:    " + listening + "\n";
  b += "  Scripts:      " + scriptsPath + " (" + std::to_string(scripts) + ")\n";
  b += "  Keys:         " + keysLine(sys) + "\n";
  if (std::string note = sys.keysNote(); !note.empty()) b += "                " + note + "\n";
  if (std::string fw = firewallLine(); !fw.empty()) b += "  " + fw + "\n";
  b += "\n";
  b += "On the Show's setup page, Screen -> Deck -> Computers: pick this computer and type the "
       "key.\n";
  if (!background) b += "Leave this window open while you use the deck.\n";
  b += "\n";
  return b;
}

// The agent folder checked and held, with its key and its scripts file.
struct AgentFiles {
  base::Folder folder;
  std::string key;
  std::string scriptsPath;
  std::vector<std::string> warnings;  // logged once the log has its place
};

void openAgentFiles(const std::filesystem::path& dir, bool newKey, AgentFiles* f) {
  // Held from here on: what is read later is what was checked now.
  if (auto err = base::Folder::open(joinClean(dir, ""), &f->folder)) base::fatal(err.text());
  if (auto err = checkAgentFolder(f->folder, newKey, &f->warnings)) base::fatal(err.text());
  if (auto err = loadKey(f->folder, newKey, &f->key)) base::fatal(err.text());
  if (auto err = ensureScriptsFile(f->folder)) base::fatal(err.text());
  f->scriptsPath = base::pathToUtf8(f->folder / kScriptsFile);
}

std::unique_ptr<deckwire::TcpListener> listenOn(int port) {
  std::unique_ptr<deckwire::TcpListener> listener;
  if (auto err = deckwire::TcpListener::listen(port, &listener)) {
    std::string hint;
    if (err.kind() == base::Error::Kind::kInUse) hint = "is another agent running?";
    if (err.kind() == base::Error::Kind::kDenied) hint = portDeniedHint(port);
    base::fatal("listening on port " + std::to_string(port) + ": " + err.text() +
                (hint.empty() ? "" : " (" + hint + ")"));
  }
  return listener;
}

// The advertisement, let go at the end so the Shows learn at once that the agent is gone.
struct Advertised {
  std::mutex mu;
  std::unique_ptr<Advertisement> advert;

  void make(const std::string& name, int port) {
    // Made outside the lock: Avahi's client waits for the system bus, and a signal
    // meanwhile must not wait for it.
    std::unique_ptr<Advertisement> made;
    base::Error err = advertise(name, port, &made);
    std::lock_guard<std::mutex> l(mu);
    advert = std::move(made);
    if (err)
      base::logLine("not advertised on the network (" + err.text() +
                    "); add this computer on the Show by its address");
  }
  void withdraw() {
    std::lock_guard<std::mutex> l(mu);
    advert.reset();
  }
};

// The Listening line's addresses as last shown. They come and go (a Wi-Fi that joins
// after sign-in): each new set is logged.
struct ShownAddresses {
  std::mutex mu;
  std::optional<std::vector<std::string>> shown;

  // Watched before the banner's set is taken, so no change falls between the two.
  std::string watch(int port) {
    watchAddresses([this, port] {
      std::vector<std::string> now = reachableNow();
      std::lock_guard<std::mutex> l(mu);
      if (!shown || now == *shown) return;
      *shown = now;
      base::logLine("the network changed; listening: " + listeningText(port, now));
    });
    std::lock_guard<std::mutex> l(mu);
    shown = reachableNow();
    return listeningText(port, *shown);
  }
};

// From the first thread on: the keyboard, the agent record, the listener, the
// advertisement and the workers, then the banner, and requests until the end.
[[noreturn]] void serve(const Options& opt, const std::filesystem::path& dir, AgentFiles& files) {
  std::string name = opt.name.empty() ? base::hostName() : opt.name;
  // It may set the environment, which no other thread may read meanwhile.
  prepareApps();
  Advertised advertised;
  auto atEnd = [&advertised] {
    stopKeyboard();
    advertised.withdraw();
  };
  endOnSignals(atEnd);
  // First, so a consent dialog for the keyboard comes up while the rest starts.
  startKeyboard(files.folder);
  std::unique_ptr<System> sys = realSystem();
  Agent agent(name, files.folder, *sys);
  // The banner counts the scripts; the app catalogue is built after it.
  agent.loadScripts(true);
  std::unique_ptr<deckwire::TcpListener> listener = listenOn(opt.port);
  advertised.make(name, opt.port);
  std::optional<Workers> workers;
  try {
    workers.emplace();
  } catch (const std::system_error& e) {
    base::fatal(std::string("starting the connection workers: ") + e.what());
  }
  // Last before the banner, where it is seen.
  if (std::string w = fullRightsWarning(); !w.empty()) base::logLine(w);
  ShownAddresses addresses;
  std::string listening = addresses.watch(opt.port);
  Admission admission;
  deckwire::Hello h = agent.hello();
  base::writeOut(banner(name, files.key, listening, files.scriptsPath, h.scripts.size(), *sys,
                        opt.background));
  startDesktop(dir,
               {name, files.key, listening, files.scriptsPath,
                sys->keysAvailable() ? "" : keysLine(*sys), carriedOptions(opt)},
               opt.background, atEnd);
  agent.refreshInBackground();
  acceptLoop(*listener, agent, files.key, admission, *workers);
}

int run(int argc, char** argv) {
  // A reader of the log that went away must not end the agent at its next line.
  base::keepOnBrokenPipes();
  std::string prog;
  std::vector<std::string> args = base::commandLineArgs(argc, argv, &prog);
  Options opt;
  std::string message;
  switch (parseOptions(args, prog, &opt, &message)) {
    case ParseOutcome::kHelp:
      base::writeErr(message);
      return 0;
    case ParseOutcome::kBad:
      base::writeErr(message);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  if (opt.version) {
    base::writeOut(std::string("KESTU8 Deck agent ") + base::kVersion + "\n");
    return 0;
  }
  if (!opt.startup.empty()) return startAtSignIn(opt);
  std::filesystem::path dir;
  if (auto err = agentDir(opt.dir, &dir)) base::fatal(err.text());
  if (showRunning(dir)) {
    base::writeOut("The agent already runs for this folder: its pairing details are shown.\n");
    return 0;
  }
  AgentFiles files;
  openAgentFiles(dir, opt.newKey, &files);
  if (opt.background) {
    bool thisEnds = false;
    if (auto err = enterBackground(dir, &thisEnds)) base::fatal(err.text());
    if (thisEnds) return 0;
  }
  for (const std::string& w : files.warnings) base::logLine(w);
  serve(opt, dir, files);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::run(argc, argv); }

// The agent program: options, then either the start-at-sign-in registration or the
// serving path (folder, key, scripts file, first catalogue, listener, advertisement,
// banner, accept loop).
#include <cstdio>
#include <memory>
#include <string>

#include "agent/advert.h"
#include "agent/agent.h"
#include "agent/keys/input.h"
#include "agent/pairing_key.h"
#include "agent/options.h"
#include "agent/scripts.h"
#include "agent/server.h"
#include "agent/startup.h"
#include "agent/system.h"
#include "agent/version.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "deckwire/tcp.h"

namespace agent {
namespace {

int startAtSignIn(const Options& opt) {
  bool on = opt.startup == "on";
  if (auto err = setStartup(on, carriedOptions(opt)))
    base::fatal("start at sign-in: " + err.text());
  base::writeOut("Start at sign-in: " + opt.startup + ".\n");
  return 0;
}

// The keyboard as it is now, with the reason when keys can't be pressed.
std::string keysLine(System& sys) {
  if (sys.keysAvailable()) return "can press keys and type";
  base::Error why = sys.keysReady();
  return why ? why.text() : "can't press keys on this system";
}

std::string banner(const std::string& name, const std::string& key, int64_t port,
                   const std::string& scriptsPath, size_t scripts, System& sys) {
  std::string b = std::string("KESTU8 Deck agent ") + kVersion + "\n\n";
  b += "  Computer:     " + name + "\n";
  b += "  Pairing key:  " + key + "\n";
  b += "  Listening:    port " + std::to_string(port) + ", your local network only\n";
  b += "  Scripts:      " + scriptsPath + " (" + std::to_string(scripts) + ")\n";
  b += "  Keys:         " + keysLine(sys) + "\n\n";
  b += "On the Show's setup page, Screen -> Deck -> Computers: pick this computer and type the "
       "key.\n";
  b += "Leave this window open while you use the deck.\n\n";
  return b;
}

int run(int argc, char** argv) {
  std::string prog;
  std::vector<std::string> args = base::commandLineArgs(argc, argv, &prog);
  Options opt;
  std::string message;
  switch (parseOptions(args, prog, &opt, &message)) {
    case ParseOutcome::Help:
      base::writeErr(message);
      return 0;
    case ParseOutcome::Bad:
      base::writeErr(message);
      return 2;
    case ParseOutcome::Run:
      break;
  }
  if (!opt.startup.empty()) return startAtSignIn(opt);

  std::filesystem::path dir;
  if (auto err = agentDir(opt.dir, &dir)) base::fatal(err.text());
  std::vector<std::string> warnings;
  if (auto err = checkAgentFolder(dir, opt.newKey, &warnings)) base::fatal(err.text());
  for (const std::string& w : warnings) base::logLine(w);
  std::string key;
  if (auto err = loadKey(joinClean(dir, "key"), opt.newKey, &key)) base::fatal(err.text());
  std::string scriptsPath = base::pathToUtf8(joinClean(dir, "scripts.txt"));
  if (auto err = ensureScriptsFile(scriptsPath)) base::fatal(err.text());
  std::string name = opt.name.empty() ? base::hostName() : opt.name;

  // First, so a consent dialog for the keyboard comes up while the rest starts.
  startKeyboard(dir);
  std::unique_ptr<System> sys = realSystem();
  Agent agent(name, scriptsPath, *sys);
  agent.refresh();

  std::unique_ptr<deckwire::TcpListener> listener;
  base::Error listenErr;
  if (opt.port < 0 || opt.port > 65535)
    listenErr = base::Error("invalid port");
  else
    listenErr = deckwire::TcpListener::listen(static_cast<uint16_t>(opt.port), &listener);
  if (listenErr)
    base::fatal("listening on port " + std::to_string(opt.port) + ": " + listenErr.text() +
                " (is another agent running?)");

  std::unique_ptr<Advertisement> advert;
  if (auto err = advertise(name, static_cast<uint16_t>(opt.port), &advert))
    base::logLine("not advertised on the network (" + err.text() +
                  "); add this computer on the Show by its address");

  deckwire::Hello h = agent.hello();
  base::writeOut(banner(name, key, opt.port, scriptsPath, h.Scripts.size(), *sys));

  Admission admission;
  acceptLoop(*listener, agent, key, admission);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::run(argc, argv); }

// The agent program: options, then either the start-at-sign-in registration or the
// serving path (folder, key, scripts file, first catalogue, listener, advertisement,
// banner, accept loop).
#include <cstdio>
#include <memory>
#include <string>

#include "agent/advert.h"
#include "agent/agent.h"
#include "agent/env.h"
#include "agent/files.h"
#include "agent/keyfile.h"
#include "agent/log.h"
#include "agent/options.h"
#include "agent/scripts.h"
#include "agent/server.h"
#include "agent/startup.h"
#include "agent/system.h"
#include "deckwire/tcp.h"

namespace agent {
namespace {

int startAtSignIn(const Options& opt) {
  bool on = opt.startup == "on";
  if (auto err = setStartup(on, carriedOptions(opt))) fatal("start at sign-in: " + err.text());
  writeOut("Start at sign-in: " + opt.startup + ".\n");
  return 0;
}

std::string banner(const std::string& name, const std::string& key, int64_t port,
                   const std::string& scriptsPath, size_t scripts, bool keys) {
  std::string b = std::string("KESTU8 Deck agent ") + kVersion + "\n\n";
  b += "  Computer:     " + name + "\n";
  b += "  Pairing key:  " + key + "\n";
  b += "  Listening:    port " + std::to_string(port) + ", your local network only\n";
  b += "  Scripts:      " + scriptsPath + " (" + std::to_string(scripts) + ")\n";
  b += std::string("  Keys:         ") +
       (keys ? "can press keys and type" : "can't press keys on this system") + "\n\n";
  b += "On the Show's setup page, Screen -> Deck -> Computers: pick this computer and type the key.\n";
  b += "Leave this window open while you use the deck.\n\n";
  return b;
}

// Tests start the agent with -port 0 and learn the port the system chose from the file
// that DECK_TEST_PORT_FILE names; the banner keeps showing the -port value.
void notePortForTests(uint16_t port) {
  std::string file = getEnv("DECK_TEST_PORT_FILE");
  if (file.empty()) return;
  if (auto err = writeFile(pathFromUtf8(file), std::to_string(port) + "\n", WriteHow::kPrivate))
    fatal("DECK_TEST_PORT_FILE: " + err.text());
}

int run(int argc, char** argv) {
  prepareProcess();
  std::string prog;
  std::vector<std::string> args = commandLineArgs(argc, argv, &prog);
  Options opt;
  std::string message;
  switch (parseOptions(args, prog, &opt, &message)) {
    case ParseOutcome::Help:
      writeErr(message);
      return 0;
    case ParseOutcome::Bad:
      writeErr(message);
      return 2;
    case ParseOutcome::Run:
      break;
  }
  if (!opt.startup.empty()) return startAtSignIn(opt);

  std::filesystem::path dir;
  if (auto err = agentDir(opt.dir, &dir)) fatal(err.text());
  std::string key;
  if (auto err = loadKey(joinClean(dir, "key"), opt.newKey, &key)) fatal(err.text());
  std::string scriptsPath = pathToUtf8(joinClean(dir, "scripts.txt"));
  if (auto err = ensureScriptsFile(scriptsPath)) fatal(err.text());
  std::string name = opt.name.empty() ? hostName() : opt.name;

  std::unique_ptr<System> sys = realSystem();
  Agent agent(name, scriptsPath, *sys);
  agent.refresh();

  std::unique_ptr<deckwire::TcpListener> listener;
  deckwire::Error listenErr;
  if (opt.port < 0 || opt.port > 65535)
    listenErr = deckwire::Error("invalid port");
  else
    listenErr = deckwire::TcpListener::listen(static_cast<uint16_t>(opt.port), &listener);
  if (listenErr)
    fatal("listening on port " + std::to_string(opt.port) + ": " + listenErr.text() +
          " (is another agent running?)");
  notePortForTests(listener->port());

  std::unique_ptr<Advertisement> advert;
  if (auto err = advertise(name, static_cast<uint16_t>(opt.port), &advert))
    logLine("not advertised on the network (" + err.text() +
            "); add this computer on the Show by its address");

  deckwire::Hello h = agent.hello();
  writeOut(banner(name, key, opt.port, scriptsPath, h.Scripts.size(), sys->keysAvailable()));

  Admission admission;
  acceptLoop(*listener, agent, key, admission);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::run(argc, argv); }

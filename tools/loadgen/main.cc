// deck-loadgen: measures a running agent over loopback against the floor of its own
// work, taken in the same run: TCP connect and echo round trips to an echo server in a
// process of its own (as the agent is), and the raw cost of the crypto the channel adds.
//
//   deck-loadgen -port 4470 -key-file DIR/key [-connections 1000] [-requests 1000] 127.0.0.1
//
// Connection set-up is TCP connect, the handshake and the first hello reply; its floor
// is a fresh TCP connection with two echo round trips (for the handshake and the hello)
// to a server that does nothing else, plus both sides of an NNpsk0 handshake written
// straight over libsodium (key pairs, DH, hashing, key derivation, the empty payloads'
// tags) and the seal and open of the hello and its reply. A request round trip is send
// to reply on an open connection; its floor is one echo round trip plus one seal and one
// open. The agent spaces dispatches on one connection 100 ms apart, so every connection
// sends one request per period and round trips are timed one by one. -requests 0 leaves
// the round trips out.
#include <signal.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "deckwire/deckwire.h"
#include "floor.h"
#include "loadgen.h"
#include "measure.h"
#include "report.h"

namespace {

using loadgen::die;
using loadgen::Options;

std::string readKeyFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) die("cannot read " + path);
  std::string k;
  std::getline(f, k);
  return k;
}

void usage() {
  std::cerr
      << "usage: deck-loadgen [-port N] (-key KEY | -key-file PATH) [-connections N] [-requests "
         "N]\n"
         "                    [-period MS] [-stagger] [-sources 127.0.0.2,127.0.0.3,...] [host]\n";
  std::exit(2);
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream ss(list);
  for (std::string s; std::getline(ss, s, ',');) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  bool sourcesGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-port") {
      o.port = uint16_t(std::atoi(value().c_str()));
    } else if (a == "-key") {
      o.key = value();
    } else if (a == "-key-file") {
      o.key = readKeyFile(value());
    } else if (a == "-connections") {
      o.connections = std::atoi(value().c_str());
    } else if (a == "-requests") {
      o.requests = std::atoi(value().c_str());
    } else if (a == "-period") {
      o.period = std::chrono::milliseconds(std::atoi(value().c_str()));
    } else if (a == "-stagger") {
      o.stagger = true;
    } else if (a == "-sources") {
      o.sources = splitList(value());
      sourcesGiven = true;
    } else if (!a.empty() && a[0] != '-') {
      o.host = a;
    } else {
      usage();
    }
  }
  if (o.key.empty() || o.port == 0 || o.connections < 1 || o.requests < 0) usage();
  if (o.period < std::chrono::milliseconds(100))
    die("a period under 100 ms measures the agent's pacing");
  if (!sourcesGiven && o.host.rfind("127.", 0) == 0) {
    o.sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (sodium_init() < 0) die("sodium_init");
  deckwire::netInit();
  loadgen::EchoPorts echo = loadgen::startEchoProcess();

  loadgen::Setup setup;
  loadgen::measureSetup(o, echo.inline_, &setup);
  loadgen::Trips trips;
  if (o.requests > 0) loadgen::measureRequests(o, echo.threaded, &trips);
  kill(echo.pid, SIGKILL);

  loadgen::CryptoFloors crypto = loadgen::measureCrypto(setup, trips);
  loadgen::printReport(o, setup, trips, crypto);
  return 0;
}

#pragma once
// The network front: who may connect, how many at once, and the request loop of one
// connection.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "deckwire/tcp.h"

namespace agent {

constexpr int kPerHostLimit = 4;
constexpr int kConnectionLimit = 8;
constexpr std::chrono::seconds kRequestWait{120};
constexpr std::chrono::milliseconds kPacing{100};
constexpr std::chrono::milliseconds kFirstAcceptWait{10};
constexpr std::chrono::milliseconds kLastAcceptWait{1000};

/// An IPv4-mapped IPv6 address as plain IPv4; others unchanged.
deckwire::Address unmapped(const deckwire::Address& a);
/// Whether the peer is on the local network: private, loopback or link-local unicast.
bool local(const deckwire::Address& a);
/// The addresses to give the Show, likeliest to be reached first: the local ones but
/// loopback of the interfaces that are up with a link; those of an interface a default
/// route or a gateway goes through before the others, IPv4 before IPv6 within each; IPv6
/// link-local ones only when nothing else is left; each once. Empty: no network yet.
std::vector<std::string> addressesToShow(const std::vector<deckwire::Interface>& all);
/// What follows "Listening:" in the banner, and in the log when the addresses change.
std::string listeningText(uint16_t port, const std::vector<std::string>& shown);
/// The address without its port, the key connections are counted and logged by.
std::string hostOf(const deckwire::Address& a);

/// The per-host count table and the connection slots, under one lock.
class Admission {
 public:
  /// Admits when the host has fewer than 4 and fewer than 8 are open in all.
  bool admit(const std::string& host);
  /// The clean-up of one admitted connection.
  void release(const std::string& host);

 private:
  friend struct AdmissionTesting;
  mutable std::mutex m_;
  std::map<std::string, int> perHost_;
  int slots_ = 0;
};

/// An admitted connection on its way to a worker, with what serving it needs.
struct Admitted {
  std::unique_ptr<deckwire::TcpStream> stream;
  std::string host, addr;
  Agent* agent = nullptr;
  const std::string* key = nullptr;
  Admission* adm = nullptr;
};

/// The connection workers, started before the first connection and each serving one
/// admitted connection after another: a connection never waits for a thread to be made,
/// which on a busy machine waits for a CPU.
class Workers {
 public:
  /// Starts n workers; throws std::system_error when the system will not make one.
  explicit Workers(int n = kConnectionLimit);
  /// Waits for the connections being served; those still waiting are closed.
  ~Workers();
  /// Queues the connection for the next free worker.
  void hand(Admitted c);

 private:
  void work();
  void stop();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Admitted> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// Runs one connection from handshake to close; addr is the peer's text with port.
void serve(Agent& a, deckwire::Stream& s, const std::string& key, const std::string& addr,
           const std::string& host);
/// Accepts until the listener is gone, which is fatal. Any other failure (out of file
/// descriptors, memory or buffers) is tried again after a wait that grows from 10 ms to
/// a second, each kind of failure logged once a minute at most.
[[noreturn]] void acceptLoop(deckwire::TcpListener& l, Agent& a, const std::string& key,
                             Admission& adm, Workers& w);
/// The admission test for one accepted stream: logs and closes it when refused, else
/// hands it to a worker.
void admitConnection(std::unique_ptr<deckwire::TcpStream> s, Agent& a, const std::string& key,
                     Admission& adm, Workers& w);

}  // namespace agent

/*
 * Collects the samples for the report by running each agent step shortly after the same kind of
 * step against a plain echo server, from the same source address. measureSetup makes connections
 * one at a time and retries refused ones. measureRequests starts kConns threads, each with one
 * agent and one echo connection, which wait for each other before sending. Each thread fills its
 * own Trips and merges it under a lock at the end, so locking stays out of the timed steps.
 */
#include "measure.h"

#include <barrier>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deckwire/tcp.h"
#include "floor.h"

namespace loadgen {

namespace {

// The text of openAgent's error message repeats this number as a plain 8.
constexpr int kConns = 8;

// A fresh plain TCP connection with two echo exchanges.
void echoSetup(uint16_t echoPort, const std::string& src, Setup* out) {
  auto t0 = Clock::now();
  // s must go away on return: the inline server handles one connection to its end before it
  // accepts the next.
  auto s = dial("127.0.0.1", echoPort, src);
  double tc = since(t0);
  double r1 = echoOnce(*s), r2 = echoOnce(*s);
  // Read first, so storing the other samples does not count towards the total.
  out->echoTotal.add(since(t0));
  out->echoConnect.add(tc);
  out->echoFirst.add(r1);
  out->echoSecond.add(r2);
}

// One connection to the agent up to the hello reply; false when the agent refused it.
bool agentSetup(const Options& o, const std::string& src, bool first, Setup* out) {
  deckwire::Request hello{"hello", ""};
  auto t0 = Clock::now();
  std::unique_ptr<deckwire::TcpStream> s;
  if (base::Error e = deckwire::dialTcp(o.host, o.port, src, kTimeout, &s))
    die("dial agent: " + e.text());
  double tc = since(t0);
  std::optional<deckwire::Conn> c;
  if (base::Error e = deckwire::dialAgent(*s, o.key, &c)) {
    // The agent closes at once (an end or a reset) when its counts are full: the close
    // of an earlier connection may not have reached its clean-up yet.
    if (e.kind() == base::Error::Kind::kKeyMismatch || e.kind() == base::Error::Kind::kTimeout) {
      // A wrong key or a timeout would not be cured by a retry, so these end the run; other errors
      // count as a refusal.
      die("handshake: " + e.text());
    }
    return false;
  }
  double th = since(t0);
  deckwire::Reply r;
  if (base::Error e = c->send(hello)) die("send hello: " + e.text());
  if (base::Error e = c->receive(&r, kTimeout)) die("hello reply: " + e.text());
  double total = since(t0);
  if (!r.ok || !r.hello) die("hello refused: " + r.error);
  if (first) out->helloBytes = deckwire::encode(r).size();
  // Stored only after the whole exchange has succeeded, so a refused try leaves no partial sample.
  // The three parts add up to the total: readings of 50, 300 and 380 give 50, 250 and 80.
  out->connect.add(tc);
  out->handshake.add(th - tc);
  out->hello.add(total - th);
  out->total.add(total);
  return true;
}

// Connection k of the kConns, through to the end of its handshake.
std::optional<deckwire::Conn> openAgent(const Options& o, const std::string& src, int k,
                                        std::unique_ptr<deckwire::TcpStream>* s) {
  if (base::Error e = deckwire::dialTcp(o.host, o.port, src, kTimeout, s))
    die("dial agent: " + e.text());
  std::optional<deckwire::Conn> c;
  if (base::Error e = deckwire::dialAgent(**s, o.key, &c)) {
    die("handshake of connection " + std::to_string(k + 1) + " of 8: " + e.text() +
        " (the agent admits 4 per host: give -sources with 4 addresses)");
  }
  return c;
}

// Request j on an open connection, timed and checked.
void oneTrip(deckwire::Conn& c, int j, Trips* mine) {
  // Even j sends an operation that must succeed, odd j one that must be refused; the opposite
  // outcome ends the run.
  deckwire::Request req{j % 2 ? "nope" : "hello", ""};
  deckwire::Reply r;
  auto t0 = Clock::now();
  if (base::Error err = c.send(req)) die("send: " + err.text());
  if (base::Error err = c.receive(&r, kTimeout)) die("reply: " + err.text());
  double t = since(t0);
  if (j % 2 == 0) {
    if (!r.ok) die("hello refused: " + r.error);
    mine->hello.add(t);
  } else {
    if (r.ok) die("the refused operation succeeded");
    mine->nope.add(t);
    mine->nopeBytes = deckwire::encode(r).size();
  }
}

// The requests of connection k, once all kConns are open.
Trips connectionTrips(const Options& o, uint16_t echoPort, int k, std::barrier<>& ready) {
  // Two operations share the trips, rounded up over the connections: 1000 requests give 2007 / 8 =
  // 250 trips each, 2000 in all.
  const int perConn = (2 * o.requests + kConns - 1) / kConns;
  // Neighbours share an address: with four sources, k = 0 and 1 use the first, 6 and 7 the last.
  const std::string src = o.sources.empty() ? "" : o.sources[size_t(k / 2) % o.sources.size()];
  // Declared before c, so the stream is destroyed after the connection that runs over it.
  std::unique_ptr<deckwire::TcpStream> s;
  std::optional<deckwire::Conn> c = openAgent(o, src, k, &s);
  auto e = dial("127.0.0.1", echoPort, src);
  Trips mine;
  ready.arrive_and_wait();
  // Taken after the barrier, so slow handshakes do not shift the schedule. With stagger and a
  // period of 120 ms, k = 3 starts 45 ms later.
  auto start = Clock::now() + (o.stagger ? k * o.period / kConns : std::chrono::milliseconds(0));
  for (int j = 0; j < perConn; j++) {
    // Counts from start, not from the last trip, so delays do not add up; after an overrun the
    // next trip begins at once.
    std::this_thread::sleep_until(start + j * o.period);
    mine.echo.add(echoOnce(*e));
    oneTrip(*c, j, &mine);
  }
  return mine;
}

}  // namespace

void measureSetup(const Options& o, uint16_t echoPort, Setup* out) {
  for (int i = 0, tries = 0; i < o.connections; tries++) {
    // tries also advances after a refusal, so the retry comes from the next address, with a new
    // echo sample of its own.
    const std::string src = o.sources.empty() ? "" : o.sources[size_t(tries) % o.sources.size()];
    echoSetup(echoPort, src, out);
    if (!agentSetup(o, src, i == 0, out)) {
      out->refused++;
      // Refusals are counted over the whole run: with 1000 connections, the 1001st ends it.
      if (out->refused > o.connections) die("the agent refuses connections");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    i++;
  }
}

void measureRequests(const Options& o, uint16_t echoPort, Trips* out) {
  std::mutex mu;
  std::barrier ready(kConns);
  std::vector<std::thread> threads;
  for (int k = 0; k < kConns; k++) {
    // k is copied because the loop changes it; the rest is shared by reference, which holds
    // because all threads are joined before this function returns.
    threads.emplace_back([&, k] {
      Trips mine = connectionTrips(o, echoPort, k, ready);
      std::lock_guard lock(mu);
      out->hello.merge(mine.hello);
      out->nope.merge(mine.nope);
      out->echo.merge(mine.echo);
      out->nopeBytes = mine.nopeBytes;
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace loadgen

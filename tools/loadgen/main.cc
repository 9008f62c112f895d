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
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deckwire/deckwire.h"
#include "deckwire/tcp.h"

namespace {

using deckwire::Clock;
using Micros = std::chrono::duration<double, std::micro>;
constexpr auto kTimeout = std::chrono::seconds(5);
constexpr size_t kEchoSize = 64;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = deckwire::kDefaultPort;
  std::string key;
  int connections = 1000;
  int requests = 1000;  // per operation
  std::chrono::milliseconds period{120};
  bool stagger = false;  // spread the connections over the period instead of all at once
  std::vector<std::string> sources;  // loopback hosts to spread connections over
};

double since(Clock::time_point t0) { return Micros(Clock::now() - t0).count(); }

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double pct(double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p * double(v.size())));
    return v[std::min(v.size(), std::max<size_t>(i, 1)) - 1];
  }
  double p50() { return pct(0.50); }
  double p99() { return pct(0.99); }
  void merge(const Stats& o) { v.insert(v.end(), o.v.begin(), o.v.end()); }
};

// The first failure ends the program; other threads may fail at the same moment.
[[noreturn]] void die(const std::string& what) {
  static std::mutex mu;
  mu.lock();
  std::cerr << "deck-loadgen: " << what << std::endl;
  std::_Exit(1);
}

// ---- the tool's own echo servers. The threaded one serves each connection on a thread
// of its own, for connections at once; the inline one serves one connection after the
// other on its accepting thread, so a fresh connection costs only what TCP costs.

class EchoServer {
 public:
  explicit EchoServer(bool threaded) : threaded_(threaded) {
    if (base::Error e = deckwire::TcpListener::listen(0, &ln_, "127.0.0.1"))
      die("echo listen: " + e.text());
  }
  uint16_t port() const { return ln_->port(); }

  void run() {
    for (;;) {
      std::unique_ptr<deckwire::TcpStream> s;
      if (ln_->accept(&s)) return;
      auto serve = [s = std::move(s)] {
        char buf[4096];
        for (;;) {
          size_t got = 0;
          if (s->readSome(buf, sizeof buf, &got) || s->writeAll(buf, got)) return;
        }
      };
      if (threaded_) {
        std::thread(std::move(serve)).detach();
      } else {
        serve();
      }
    }
  }

 private:
  bool threaded_;
  std::unique_ptr<deckwire::TcpListener> ln_;
};

struct EchoPorts {
  uint16_t threaded = 0, inline_ = 0;
  pid_t pid = 0;
};

// Both echo servers in a child process, started before any thread of this one; it ends
// with this process.
EchoPorts startEchoProcess() {
  // Kept open on this side too: closing a listener shuts the socket down for the child.
  auto* threaded = new EchoServer(true);
  auto* inlined = new EchoServer(false);
  EchoPorts p{threaded->port(), inlined->port(), 0};
  p.pid = fork();
  if (p.pid < 0) die("fork");
  if (p.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    std::thread([threaded] { threaded->run(); }).detach();
    inlined->run();
    _exit(0);
  }
  return p;
}

// One round trip of kEchoSize bytes on an open connection.
double echoOnce(deckwire::TcpStream& s) {
  char buf[kEchoSize] = {1};
  auto t0 = Clock::now();
  if (base::Error e = s.writeAll(buf, sizeof buf)) die("echo write: " + e.text());
  if (base::Error e = s.readFull(buf, sizeof buf)) die("echo read: " + e.text());
  return since(t0);
}

std::unique_ptr<deckwire::TcpStream> dial(const std::string& host, uint16_t port,
                                          const std::string& src) {
  std::unique_ptr<deckwire::TcpStream> s;
  if (base::Error e = deckwire::dialTcp(host, port, src, kTimeout, &s))
    die("dial " + host + ": " + e.text());
  s->setDeadline(Clock::now() + std::chrono::seconds(60));
  return s;
}

// ---- crypto floors, straight from libsodium

// Noise_NNpsk0_25519_ChaChaPoly_SHA256 from libsodium's primitives, both sides in
// turn, as the floor of the handshake's own work.
struct Sym {
  uint8_t ck[32], h[32], k[32];
  bool hasKey = false;
  uint64_t n = 0;

  void init(const std::string& name, const std::string& prologue) {
    crypto_hash_sha256(h, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    std::memcpy(ck, h, 32);
    mixHash(prologue.data(), prologue.size());
  }
  void mixHash(const void* d, size_t len) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h, 32);
    crypto_hash_sha256_update(&st, static_cast<const uint8_t*>(d), len);
    crypto_hash_sha256_final(&st, h);
  }
  static void hmac(const uint8_t* key, const uint8_t* a, size_t al, const uint8_t* b, size_t bl,
                   uint8_t* out) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, 32);
    crypto_auth_hmacsha256_update(&st, a, al);
    if (bl) crypto_auth_hmacsha256_update(&st, b, bl);
    crypto_auth_hmacsha256_final(&st, out);
  }
  // HKDF with two or three outputs.
  static void hkdf(const uint8_t* chain, const uint8_t* ikm, size_t len, uint8_t* o1, uint8_t* o2,
                   uint8_t* o3 = nullptr) {
    uint8_t temp[32];
    const uint8_t one = 1, two = 2, three = 3;
    hmac(chain, ikm, len, nullptr, 0, temp);
    hmac(temp, &one, 1, nullptr, 0, o1);
    hmac(temp, o1, 32, &two, 1, o2);
    if (o3) hmac(temp, o2, 32, &three, 1, o3);
  }
  void mixKey(const uint8_t* ikm, size_t len) {
    hkdf(ck, ikm, len, ck, k);
    hasKey = true;
    n = 0;
  }
  void mixKeyAndHash(const uint8_t* ikm) {
    uint8_t th[32];
    hkdf(ck, ikm, 32, ck, th, k);
    mixHash(th, 32);
    hasKey = true;
    n = 0;
  }
  static void nonce(uint64_t n, uint8_t out[12]) {
    std::memset(out, 0, 4);
    for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(n >> (8 * i));
  }
  // The empty payload of each message: a tag alone.
  void encryptAndHash(uint8_t tag[16]) {
    uint8_t nn[12];
    nonce(n++, nn);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(tag, &len, nullptr, 0, h, 32, nullptr, nn, k);
    mixHash(tag, 16);
  }
  void decryptAndHash(const uint8_t tag[16]) {
    uint8_t nn[12];
    nonce(n++, nn);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(nullptr, &len, nullptr, tag, 16, h, 32, nn, k) !=
        0)
      die("the floor's handshake does not authenticate");
    mixHash(tag, 16);
  }
  void split(uint8_t* k1, uint8_t* k2) { hkdf(ck, nullptr, 0, k1, k2); }
};

double nnpsk0Both(const uint8_t psk[32]) {
  static const std::string kName = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
  static const std::string kPrologue = "kestu8-deck/1";
  uint8_t ie[32], iE[32], re[32], rE[32], tag1[16], tag2[16], dh1[32], dh2[32];
  uint8_t ik1[32], ik2[32], rk1[32], rk2[32];
  auto t0 = Clock::now();
  Sym i, r;
  i.init(kName, kPrologue);
  r.init(kName, kPrologue);
  // -> psk, e
  i.mixKeyAndHash(psk);
  randombytes_buf(ie, sizeof ie);
  crypto_scalarmult_base(iE, ie);
  i.mixHash(iE, 32);
  i.mixKey(iE, 32);
  i.encryptAndHash(tag1);
  r.mixKeyAndHash(psk);
  r.mixHash(iE, 32);
  r.mixKey(iE, 32);
  r.decryptAndHash(tag1);
  // <- e, ee
  randombytes_buf(re, sizeof re);
  crypto_scalarmult_base(rE, re);
  r.mixHash(rE, 32);
  r.mixKey(rE, 32);
  if (crypto_scalarmult(dh1, re, iE) != 0) die("scalarmult");
  r.mixKey(dh1, 32);
  r.encryptAndHash(tag2);
  i.mixHash(rE, 32);
  i.mixKey(rE, 32);
  if (crypto_scalarmult(dh2, ie, rE) != 0) die("scalarmult");
  i.mixKey(dh2, 32);
  i.decryptAndHash(tag2);
  i.split(ik1, ik2);
  r.split(rk1, rk2);
  double t = since(t0);
  if (sodium_memcmp(ik1, rk1, 32) != 0 || sodium_memcmp(ik2, rk2, 32) != 0)
    die("the floor's handshake keys differ");
  return t;
}

double sealOpen(size_t n) {
  static uint8_t key[32] = {7};
  uint8_t nonce[12] = {};
  std::vector<uint8_t> msg(n, 'a'), ct(n + 16), pt(n);
  unsigned long long len = 0;
  auto t0 = Clock::now();
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &len, msg.data(), n, nullptr, 0, nullptr,
                                            nonce, key);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(pt.data(), &len, nullptr, ct.data(), ct.size(),
                                                nullptr, 0, nonce, key) != 0) {
    die("open");
  }
  return since(t0);
}

// ---- the agent

struct Setup {
  Stats total, connect, handshake, hello;
  Stats echoTotal, echoConnect, echoFirst, echoSecond;  // the same steps against plain TCP
  int refused = 0;
  size_t helloBytes = 0;
};

// Connection set-up, one connection at a time, each beside a fresh plain TCP connection
// with the same two exchanges (handshake, hello) to the inline echo server.
void measureSetup(const Options& o, uint16_t echoPort, Setup* out) {
  deckwire::Request hello{"hello", ""};
  for (int i = 0, tries = 0; i < o.connections; tries++) {
    const std::string src = o.sources.empty() ? "" : o.sources[size_t(tries) % o.sources.size()];
    {
      auto t0 = Clock::now();
      auto s = dial("127.0.0.1", echoPort, src);
      double tc = since(t0);
      double r1 = echoOnce(*s), r2 = echoOnce(*s);
      out->echoTotal.add(since(t0));
      out->echoConnect.add(tc);
      out->echoFirst.add(r1);
      out->echoSecond.add(r2);
    }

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
        die("handshake: " + e.text());
      }
      out->refused++;
      if (out->refused > o.connections) die("the agent refuses connections");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    double th = since(t0);
    deckwire::Reply r;
    if (base::Error e = c->send(hello)) die("send hello: " + e.text());
    if (base::Error e = c->receive(&r, kTimeout)) die("hello reply: " + e.text());
    double total = since(t0);
    if (!r.ok || !r.hello) die("hello refused: " + r.error);
    if (i == 0) out->helloBytes = deckwire::encode(r).size();
    out->connect.add(tc);
    out->handshake.add(th - tc);
    out->hello.add(total - th);
    out->total.add(total);
    i++;
  }
}

struct Trips {
  Stats hello, nope, echo;
  size_t nopeBytes = 0;
};

// Request round trips on 8 connections at once (2 per host), each sending one request per
// period, alternating hello and a refused operation, with an echo round trip from the
// same thread just before each.
void measureRequests(const Options& o, uint16_t echoPort, Trips* out) {
  constexpr int kConns = 8;
  const int perConn = (2 * o.requests + kConns - 1) / kConns;
  std::mutex mu;
  std::barrier ready(kConns);
  std::vector<std::thread> threads;
  for (int k = 0; k < kConns; k++) {
    threads.emplace_back([&, k] {
      const std::string src = o.sources.empty() ? "" : o.sources[size_t(k / 2) % o.sources.size()];
      std::unique_ptr<deckwire::TcpStream> s;
      if (base::Error e = deckwire::dialTcp(o.host, o.port, src, kTimeout, &s))
        die("dial agent: " + e.text());
      std::optional<deckwire::Conn> c;
      if (base::Error e = deckwire::dialAgent(*s, o.key, &c)) {
        die("handshake of connection " + std::to_string(k + 1) + " of 8: " + e.text() +
            " (the agent admits 4 per host: give -sources with 4 addresses)");
      }
      auto e = dial("127.0.0.1", echoPort, src);
      Trips mine;
      ready.arrive_and_wait();
      auto start =
          Clock::now() + (o.stagger ? k * o.period / kConns : std::chrono::milliseconds(0));
      for (int j = 0; j < perConn; j++) {
        std::this_thread::sleep_until(start + j * o.period);
        mine.echo.add(echoOnce(*e));
        deckwire::Request req{j % 2 ? "nope" : "hello", ""};
        deckwire::Reply r;
        auto t0 = Clock::now();
        if (base::Error err = c->send(req)) die("send: " + err.text());
        if (base::Error err = c->receive(&r, kTimeout)) die("reply: " + err.text());
        double t = since(t0);
        if (j % 2 == 0) {
          if (!r.ok) die("hello refused: " + r.error);
          mine.hello.add(t);
        } else {
          if (r.ok) die("the refused operation succeeded");
          mine.nope.add(t);
          mine.nopeBytes = deckwire::encode(r).size();
        }
      }
      std::lock_guard lock(mu);
      out->hello.merge(mine.hello);
      out->nope.merge(mine.nope);
      out->echo.merge(mine.echo);
      out->nopeBytes = mine.nopeBytes;
    });
  }
  for (auto& t : threads) t.join();
}

// ---- output

void row(const std::string& name, Stats& s, double floor) {
  char line[200];
  if (floor > 0) {
    std::snprintf(line, sizeof line, "%-40s %9.1f %9.1f %9.1f %7.2fx %7.2fx\n", name.c_str(),
                  s.p50(), s.p99(), floor, s.p50() / floor, s.p99() / floor);
  } else {
    std::snprintf(line, sizeof line, "%-40s %9.1f %9.1f\n", name.c_str(), s.p50(), s.p99());
  }
  std::cout << line;
}

void floorRow(const std::string& name, double v) {
  char line[200];
  std::snprintf(line, sizeof line, "%-40s %9.1f\n", name.c_str(), v);
  std::cout << line;
}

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
      std::stringstream ss(value());
      for (std::string s; std::getline(ss, s, ',');) {
        if (!s.empty()) o.sources.push_back(s);
      }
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
  EchoPorts echo = startEchoProcess();

  Setup setup;
  measureSetup(o, echo.inline_, &setup);
  Trips trips;
  if (o.requests > 0) measureRequests(o, echo.threaded, &trips);
  kill(echo.pid, SIGKILL);

  uint8_t psk[32];
  randombytes_buf(psk, sizeof psk);
  const size_t helloRequest = deckwire::encode(deckwire::Request{"hello", ""}).size();
  Stats handshake, helloSeal, seal;
  for (int i = 0; i < 2000; i++) handshake.add(nnpsk0Both(psk));
  for (int i = 0; i < 2000; i++) helloSeal.add(sealOpen(helloRequest) + sealOpen(setup.helloBytes));
  for (int i = 0; i < 2000; i++) seal.add(sealOpen(trips.nopeBytes));

  const double helloFloor = setup.echoSecond.p50() + helloSeal.p50();
  const double setupFloor = setup.echoTotal.p50() + handshake.p50() + helloSeal.p50();
  const double tripFloor = trips.echo.p50() + seal.p50();

  std::cout << "deck-loadgen: agent " << o.host << ":" << o.port << ", " << setup.total.v.size()
            << " connections one at a time (" << setup.refused << " refused and retried)";
  if (o.requests > 0) {
    std::cout << ", " << trips.hello.v.size() + trips.nope.v.size()
              << " requests on 8 connections at once, " << o.period.count() << " ms apart on each"
              << (o.stagger ? ", staggered" : ", in step");
  }
  std::cout << "; hello reply " << setup.helloBytes << " bytes\n";
  std::cout << "the floor of each figure is the same steps' own work: TCP to an echo server in a "
               "process of its own, and the channel's crypto straight from libsodium\n\n";
  char head[200];
  std::snprintf(head, sizeof head, "%-40s %9s %9s %9s %8s %8s\n", "figure (microseconds)", "p50",
                "p99", "floor", "p50/fl", "p99/fl");
  std::cout << head;
  row("connection set-up", setup.total, setupFloor);
  row("  TCP connect", setup.connect, setup.echoConnect.p50());
  row("  handshake", setup.handshake, setup.echoFirst.p50() + handshake.p50());
  row("  first hello", setup.hello, helloFloor);
  if (o.requests > 0) {
    row("request round trip: hello", trips.hello, tripFloor);
    row("request round trip: refused operation", trips.nope, tripFloor);
  }
  std::cout << "floor:\n";
  row("  fresh TCP connection, 2 echo exchanges", setup.echoTotal, 0);
  row("    of it: connect", setup.echoConnect, 0);
  row("    of it: first echo", setup.echoFirst, 0);
  row("    of it: second echo", setup.echoSecond, 0);
  row("  NNpsk0 handshake, both sides", handshake, 0);
  row("  hello and reply, sealed and opened", helloSeal, 0);
  floorRow("  set-up floor", setupFloor);
  if (o.requests > 0) {
    row("  echo round trip, 8 connections", trips.echo, 0);
    row("  one seal and one open", seal, 0);
    floorRow("  request floor (echo+seal+open)", tripFloor);
  }
  return 0;
}

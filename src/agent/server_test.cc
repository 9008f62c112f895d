/*
 * Checks the network front at three levels: the address functions from tables, Admission alone
 * with made-up host names, and whole connections over loopback through the Serving fixture. There
 * a client dials from a chosen 127.x.x.x source, an acceptor thread passes the stream to
 * admitConnection, and a worker runs serve on it, so one computer can play many hosts. The tests
 * judge by the replies, the collected log lines and the counts in Admission. The last two change
 * on other threads, so a test often has to poll with waitUntil before it compares them.
 */
#include "agent/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/testing_agent.h"
#include "agent/testing_server.h"
#include "agent/testing_system.h"
#include "base/env.h"
#include "base/log.h"
#include "base/testing_temp_dir.h"
#include "base/testing_wait.h"

namespace agent {
namespace {

using base::waitUntil;

using base::TempDir;

using namespace std::chrono_literals;

// A text that does not parse fails the test but does not stop it, so the text is printed to tell
// which table row was at fault.
deckwire::Address addr(const std::string& ip, uint16_t port = 4470) {
  deckwire::Address a;
  EXPECT_TRUE(deckwire::parseIp(ip, &a)) << ip;
  a.port = port;
  return a;
}

TEST(Local, Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.20", true},
      {"192.169.0.1", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.10.1", true},
      {"169.253.0.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.251", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::fb", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.20", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.2", true},
      {"::ffff:100.64.0.1", false},
      {"::192.168.1.20", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(local(addr(ip)), want) << ip;

  // The byte tests index into the address, so local() must look at the length first: 5 bytes, or
  // none in a default Address, is neither IPv4 nor IPv6 and counts as not local.
  deckwire::Address odd;
  odd.ip = std::string(5, '\0');
  EXPECT_FALSE(local(odd));
  EXPECT_FALSE(local(deckwire::Address{}));
}

// The host text is the key of the per-host count, so a mapped address must give the same text as
// the plain one, or one peer would be counted under two names. A link-local address keeps its
// zone.
TEST(HostOf, WithoutPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fd00::abcd", "fd00::abcd"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(hostOf(addr(ip, 51000)), want) << ip;
  EXPECT_EQ(unmapped(addr("::ffff:127.0.0.2", 5)).text(), "127.0.0.2:5");
  EXPECT_EQ(unmapped(addr("::1", 5)).text(), "[::1]:5");
}

// An interface record as the system reports one: "up" and "link" for IFF_UP and
// IFF_RUNNING (OperStatus on Windows), "default" for a default route out through it,
// "gateway" for a Windows adapter's gateway, "loopback".
deckwire::Interface iface(const char* name, std::string facts, std::vector<std::string> ips) {
  deckwire::Interface f;
  f.name = name;
  // A plain substring search, which works because none of the words used here contains another; a
  // new word must keep to that. Empty facts leave every flag false, as for an adapter that is
  // down.
  auto has = [&](const char* w) { return facts.find(w) != std::string::npos; };
  f.up = has("up");
  f.carrier = has("link");
  f.loopback = has("loopback");
  f.defaultRoute = has("default");
  f.gateway = has("gateway");
  for (const std::string& ip : ips) f.addresses.push_back(addr(ip, 0));
  return f;
}

// The Windows row with four results shows the whole order. Wi-Fi has a gateway, so its addresses
// rank 0, and the 4-byte one goes before the 16-byte one; the two adapters without a gateway rank
// 1 and stay in the order given, because the sort is stable. The fe80 addresses are dropped since
// others were kept, and "Ethernet" is skipped as down before its address is looked at.
TEST(AddressesToShow, TheLikeliestToBeReachedFirst) {
  using List = std::vector<std::string>;
  const deckwire::Interface lo = iface("lo", "up link loopback", {"127.0.0.1", "::1"});
  // A null line means that only the list is compared, not the banner text made from it.
  const struct {
    const char* what;
    std::vector<deckwire::Interface> interfaces;
    List want;
    const char* line;
  } cases[] = {
      {"none at all",
       {},
       {},
       "port 4470, your local network only (the network isn't up yet: the "
       "agent will answer once it is)"},
      {"loopback alone: no network yet", {lo}, {}, nullptr},
      {"a cable out, before the Wi-Fi joined",
       {lo, iface("eth0", "up", {"192.168.1.20", "fe80::1%eth0"})},
       {},
       nullptr},
      {"Linux: container and VM bridges without a link left out, the default route first",
       {lo, iface("docker0", "up", {"172.17.0.1", "fe80::42%docker0"}),
        iface("virbr0", "up", {"192.168.122.1"}),
        iface("v1", "up link", {"10.0.3.1", "fe80::5%v1"}),
        iface("v0", "up link default", {"192.168.77.20", "fe80::6%v0"})},
       {"192.168.77.20", "10.0.3.1"},
       "port 4470 on 192.168.77.20 or 10.0.3.1, your local network only"},
      {"link-local IPv6 only where nothing else is",
       {lo, iface("eth0", "up link", {"fe80::1%eth0", "2001:db8::1"}),
        iface("wlan0", "up link", {"fe80::2%wlan0"})},
       {"fe80::1%eth0", "fe80::2%wlan0"},
       "port 4470 on fe80::1%eth0 or fe80::2%wlan0, your local network only"},
      {"IPv4 link-local is an address like the others",
       {iface("eth0", "up link", {"169.254.3.4", "fe80::1%eth0"})},
       {"169.254.3.4"},
       nullptr},
      {"IPv4 before IPv6 within an interface, public ones left out",
       {iface("eth0", "up link default", {"fd00::5", "8.8.8.8", "10.0.0.5", "2001:db8::1"})},
       {"10.0.0.5", "fd00::5"},
       nullptr},
      {"each once, a mapped one as IPv4",
       {iface("eth0", "up link", {"192.168.1.20", "::ffff:192.168.1.20", "169.254.3.4"}),
        iface("eth1", "up link", {"192.168.1.20"})},
       {"192.168.1.20", "169.254.3.4"},
       nullptr},
      {"Windows: adapters without a gateway (Hyper-V, VirtualBox) after the one with",
       {iface("vEthernet (WSL)", "up link", {"172.29.64.1", "fe80::a%17"}),
        iface("VirtualBox Host-Only Network", "up link", {"192.168.56.1"}),
        iface("Wi-Fi", "up link gateway", {"192.168.1.33", "fd12::33", "fe80::b%9"}),
        iface("Ethernet", "", {"169.254.10.10"}),
        iface("Loopback Pseudo-Interface 1", "up link loopback", {"127.0.0.1", "::1"})},
       {"192.168.1.33", "fd12::33", "172.29.64.1", "192.168.56.1"},
       "port 4470 on 192.168.1.33 or fd12::33 or 172.29.64.1 or 192.168.56.1, your local network "
       "only"},
      {"Windows: a gateway no adapter has, in the system's order",
       {iface("Ethernet 2", "up link", {"10.1.1.1"}), iface("Ethernet", "up link", {"10.2.2.2"})},
       {"10.1.1.1", "10.2.2.2"},
       nullptr},
  };
  for (const auto& c : cases) {
    List shown = addressesToShow(c.interfaces);
    EXPECT_EQ(shown, c.want) << c.what;
    if (c.line) EXPECT_EQ(listeningText(4470, shown), c.line) << c.what;
  }
}

// The addresses differ from one computer to the next, so only what must hold everywhere is
// checked. Each text shown must also parse back into a local address, zone included.
TEST(AddressesToShow, OfThisComputer) {
  std::vector<deckwire::Interface> all;
  ASSERT_TRUE(deckwire::interfaces(&all).ok());
  bool lo = false;
  for (const deckwire::Interface& f : all) lo |= f.loopback && f.up;
  EXPECT_TRUE(lo) << "every system has its loopback";
  for (const std::string& ip : addressesToShow(all)) {
    EXPECT_TRUE(local(addr(ip))) << ip;
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }
}

// Four from "a" and one each from "b" to "e" fill the 8 slots, so "f" is refused by the total
// although its own count is 0. A refusal must leave no trace: the table still has 5 hosts, with no
// entry for "f". One release of "a" then makes room for it.
TEST(Admission, PerHostThenInAll) {
  Admission adm;
  for (int i = 0; i < 4; i++) EXPECT_TRUE(adm.admit("a")) << i;
  EXPECT_FALSE(adm.admit("a")) << "a fifth from one host";
  EXPECT_EQ(AdmissionTesting::hostCount(adm, "a"), 4);
  EXPECT_EQ(AdmissionTesting::open(adm), 4);
  for (const char* h : {"b", "c", "d", "e"}) EXPECT_TRUE(adm.admit(h)) << h;
  EXPECT_FALSE(adm.admit("f")) << "a ninth in all";
  EXPECT_EQ(AdmissionTesting::hostCount(adm, "f"), 0);
  EXPECT_EQ(AdmissionTesting::hosts(adm), 5u);
  adm.release("a");
  EXPECT_EQ(AdmissionTesting::hostCount(adm, "a"), 3);
  EXPECT_TRUE(adm.admit("f"));
  // Eight releases for the eight open: three left of "a" and one for each of the other five hosts.
  for (const char* h : {"a", "a", "a", "b", "c", "d", "e", "f"}) adm.release(h);
  EXPECT_EQ(AdmissionTesting::open(adm), 0);
  EXPECT_EQ(AdmissionTesting::hosts(adm), 0u) << "no entries left for hosts without connections";
}

// A real listener on loopback with the connection tasks behind it, and a Show-side
// client that can bind any loopback source address.
class Serving : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";

  // The sink is set before the acceptor starts, so no line of a connection is missed. It runs on
  // whichever thread logs, hence the mutex.
  Serving() : agent("Den", folder, sys) {
    base::setLogSink([this](std::string_view s) {
      std::lock_guard<std::mutex> l(logMu);
      logged.emplace_back(s);
    });
    deckwire::netInit();
    // Port 0 lets the system choose a free port, which is read back for the clients to dial.
    auto err = deckwire::TcpListener::listen(0, &listener);
    EXPECT_FALSE(err) << err.text();
    port = listener->port();
    // acceptLoop never returns, so the fixture has its own loop that the destructor can end. The
    // waking connection is dropped here without being admitted and so never enters the counts.
    acceptor = std::thread([this] {
      for (;;) {
        std::unique_ptr<deckwire::TcpStream> s;
        if (listener->accept(&s) || stopping) return;
        admitConnection(std::move(s), agent, key, adm, workers);
      }
    });
  }
  ~Serving() override {
    // One more connection wakes the acceptor, which then sees it is to stop.
    stopping = true;
    std::unique_ptr<deckwire::TcpStream> wake;
    EXPECT_FALSE(deckwire::dialTcp("127.0.0.1", port, "", 3s, &wake));
    // After the join nothing new can be admitted, so the count of open connections can only fall.
    // A worker releases its connection after serve has returned, so zero also means that no serve
    // is still using the agent or the log.
    acceptor.join();
    EXPECT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 0; }))
        << "every connection cleaned up";
    // Typing and refresh tasks use the record; it must outlive them.
    EXPECT_TRUE(base::waitUntil(
        [&] { return AgentTesting::queuedTexts(agent) == 0 && !AgentTesting::refreshing(agent); }));
    // The sink holds this fixture's address, so it must be gone before the members are destroyed.
    base::setLogSink(nullptr);
  }

  // The Conn is set up over *tcp; declared second, it is destroyed first.
  struct Client {
    std::unique_ptr<deckwire::TcpStream> tcp;
    std::optional<deckwire::Conn> conn;
  };

  // The source address is what the agent counts as the host. When the agent refuses a peer, the
  // TCP connection itself may still succeed, and the error then comes from the handshake.
  base::Error dial(const std::string& source, Client* c, const std::string& k = kKey) {
    if (auto err = deckwire::dialTcp("127.0.0.1", port, source, 3s, &c->tcp)) return err;
    return deckwire::dialAgent(*c->tcp, k, &c->conn);
  }

  // Uses EXPECT because the ASSERT macros return from the function without a value, which one that
  // returns a Reply cannot do.
  deckwire::Reply ask(Client& c, const std::string& op, const std::string& arg) {
    deckwire::Reply r;
    EXPECT_FALSE(c.conn->send(deckwire::Request{op, arg}));
    auto err = c.conn->receive(&r, 5s);
    EXPECT_FALSE(err) << err.text();
    return r;
  }

  // Returns a copy, since workers may add lines while the caller compares.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(logMu);
    return logged;
  }
  bool logHas(const std::string& line) {
    return base::waitUntil([&] {
      auto all = lines();
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  }

  // The order of the members matters. The agent is built from folder and sys, so it comes after
  // them. Workers hold pointers to agent, key and adm, so workers is declared after those: its
  // destructor joins the threads while all three still exist.
  TempDir dir;
  base::Folder folder = dir.held();
  FakeSystem sys;
  Agent agent;
  std::string key = kKey;
  Admission adm;
  Workers workers;
  std::unique_ptr<deckwire::TcpListener> listener;
  uint16_t port = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(Serving, RequestsAreAnsweredAndLogged) {
  Client c;
  ASSERT_FALSE(dial("127.0.0.2", &c));
  deckwire::Reply hello = ask(c, "hello", "");
  EXPECT_TRUE(hello.ok);
  ASSERT_TRUE(hello.hello);
  EXPECT_EQ(hello.hello->name, "Den");

  EXPECT_TRUE(ask(c, "refresh", "").ok);
  // Typed text is logged by its count of characters only: the first is 6 bytes but 5 characters,
  // and in the second the byte that is not valid UTF-8 counts as one.
  EXPECT_TRUE(ask(c, "type", "h\xc3\xa9llo").ok);
  EXPECT_TRUE(ask(c, "type", "a\xff").ok);
  deckwire::Reply nope = ask(c, "nope", "x");
  EXPECT_FALSE(nope.ok);
  EXPECT_EQ(nope.error, "not something this agent does");
  EXPECT_FALSE(nope.hello);
  EXPECT_TRUE(ask(c, "keys", "ctrl+c").ok) << "the connection stays open after a failure";

  // The hello was answered but is not logged, so five lines are expected from six requests. An
  // empty argument still leaves the space after the op.
  ASSERT_TRUE(base::waitUntil([&] { return lines().size() >= 5; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "127.0.0.2: refresh ",
                         "127.0.0.2: type (5 characters)",
                         "127.0.0.2: type (2 characters)",
                         "127.0.0.2: nope x: not something this agent does",
                         "127.0.0.2: keys ctrl+c",
                     }));
  EXPECT_EQ(AdmissionTesting::hostCount(adm, "127.0.0.2"), 1);
}

TEST_F(Serving, DispatchesArePaced) {
  Client c;
  ASSERT_FALSE(dial("127.0.0.2", &c));
  // Both requests are in flight before the first is answered.
  ASSERT_FALSE(c.conn->send(deckwire::Request{"keys", "a"}));
  ASSERT_FALSE(c.conn->send(deckwire::Request{"keys", "b"}));
  auto t0 = std::chrono::steady_clock::now();
  deckwire::Reply r;
  ASSERT_FALSE(c.conn->receive(&r, 5s));
  ASSERT_FALSE(c.conn->receive(&r, 5s));
  // The first request has no earlier one to wait for; the second is held until 100 ms after it.
  // The clock here starts only after both were sent, when the first may already be under way, so
  // 90 ms is asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST_F(Serving, WrongKeyIsLoggedWithAddress) {
  Client c;
  auto err = dial("127.0.0.4", &c, "WRONG-KEY-WRONG-KEY-WRONG");
  EXPECT_TRUE(err);
  ASSERT_TRUE(base::waitUntil([&] { return !lines().empty(); }));
  // A failed handshake is logged with the peer's port, which the system picks, so only the parts
  // around it are compared.
  std::string line = lines()[0];
  EXPECT_EQ(line.rfind("127.0.0.4:", 0), 0u) << line;
  EXPECT_NE(line.find(": deckwire: "), std::string::npos) << line;
  EXPECT_TRUE(base::waitUntil(
      [&] { return AdmissionTesting::open(adm) == 0 && AdmissionTesting::hosts(adm) == 0; }));
}

TEST_F(Serving, FifthFromOneHostRefusedUntilOneCloses) {
  std::vector<Client> four(4);
  for (auto& c : four) ASSERT_FALSE(dial("127.0.0.3", &c));
  ASSERT_TRUE(base::waitUntil([&] { return AdmissionTesting::hostCount(adm, "127.0.0.3") == 4; }));
  Client fifth;
  EXPECT_TRUE(dial("127.0.0.3", &fifth)) << "closed without a handshake";
  EXPECT_TRUE(logHas("refused 127.0.0.3: too many connections at once"));
  EXPECT_EQ(AdmissionTesting::hostCount(adm, "127.0.0.3"), 4);

  // Closing the client's end makes the worker's receive fail, and the worker then releases the
  // slot. That happens on another thread, so the count must reach 3 before the next dial, or it
  // could be refused as well.
  four[0].tcp->close();
  ASSERT_TRUE(base::waitUntil([&] { return AdmissionTesting::hostCount(adm, "127.0.0.3") == 3; }));
  Client again;
  ASSERT_FALSE(dial("127.0.0.3", &again));
  EXPECT_TRUE(ask(again, "hello", "").ok);
}

// Each host has one connection, far from its own limit of 4, so only the total of 8 can refuse the
// ninth. The eight handshakes also need all eight workers at once, as each stays with its
// connection until that ends.
TEST_F(Serving, NinthHostRefusedWhileEightAreOpen) {
  std::vector<Client> eight(8);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(dial("127.0.1." + std::to_string(i + 1), &eight[i]));
  ASSERT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 8; }));
  Client ninth;
  EXPECT_TRUE(dial("127.0.1.9", &ninth));
  EXPECT_TRUE(logHas("refused 127.0.1.9: too many connections at once"));
}

// No client here can dial from such addresses, so admitConnection is called directly with a stream
// that merely claims one. It logs on this thread, so the lines can be read without waiting. The
// mapped address is logged as plain IPv4, which is why one line appears twice.
TEST_F(Serving, PeerOffTheLocalNetworkIsRefused) {
  for (const char* ip : {"8.8.8.8", "100.64.0.1", "::ffff:8.8.8.8", "2001:db8::5"}) {
    deckwire::Address a = addr(ip, 40000);
    admitConnection(std::make_unique<deckwire::TcpStream>(-1, a), agent, key, adm, workers);
    EXPECT_EQ(AdmissionTesting::open(adm), 0);
    EXPECT_EQ(AdmissionTesting::hosts(adm), 0u);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "refused 8.8.8.8:40000: not on the local network",
                         "refused 100.64.0.1:40000: not on the local network",
                         "refused 8.8.8.8:40000: not on the local network",
                         "refused [2001:db8::5]:40000: not on the local network",
                     }));
}

TEST_F(Serving, BadRecordEndsTheConnectionSilently) {
  Client c;
  ASSERT_FALSE(dial("127.0.0.5", &c));
  ASSERT_FALSE(c.conn->sendText("{not json"));
  deckwire::Reply r;
  EXPECT_TRUE(c.conn->receive(&r, 5s));
  // Waiting for the release first makes the next check sound: serve has returned by then, so no
  // line can still be on its way.
  EXPECT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 0; }));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace agent

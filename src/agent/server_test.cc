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

  deckwire::Address odd;
  odd.ip = std::string(5, '\0');
  EXPECT_FALSE(local(odd));
  EXPECT_FALSE(local(deckwire::Address{}));
}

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

TEST(AddressesToShow, LocalButLoopbackIPv4First) {
  using List = std::vector<std::string>;
  const struct {
    const char* what;
    List addresses, want;
  } cases[] = {
      {"none", {}, {}},
      {"loopback alone", {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}},
      {"public alone", {"8.8.8.8", "2001:db8::1"}, {}},
      {"loopback dropped beside a local one",
       {"127.0.0.1", "::1", "192.168.1.20", "8.8.8.8"},
       {"192.168.1.20"}},
      {"IPv4 first, otherwise in the system's order",
       {"fe80::1%eth0", "10.0.0.5", "fd00::5", "192.168.1.20", "172.16.0.1"},
       {"10.0.0.5", "192.168.1.20", "172.16.0.1", "fe80::1%eth0", "fd00::5"}},
      {"each once, a mapped one as IPv4",
       {"192.168.1.20", "::ffff:192.168.1.20", "169.254.3.4", "192.168.1.20"},
       {"192.168.1.20", "169.254.3.4"}},
      {"zones tell link-local ones apart",
       {"fe80::1%eth0", "fe80::1%wlan0", "fe80::1%eth0"},
       {"fe80::1%eth0", "fe80::1%wlan0"}},
  };
  for (const auto& c : cases) {
    std::vector<deckwire::Address> all;
    for (const std::string& ip : c.addresses) all.push_back(addr(ip, 0));
    EXPECT_EQ(addressesToShow(all), c.want) << c.what;
  }
}

TEST(AddressesToShow, OfThisComputer) {
  // The interfaces here always have loopback, so something is shown, and all of it local.
  std::vector<deckwire::Address> all;
  ASSERT_TRUE(deckwire::interfaceAddresses(&all).ok());
  std::vector<std::string> shown = addressesToShow(all);
  ASSERT_FALSE(shown.empty());
  for (const std::string& ip : shown) EXPECT_TRUE(local(addr(ip))) << ip;
}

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
  for (const char* h : {"a", "a", "a", "b", "c", "d", "e", "f"}) adm.release(h);
  EXPECT_EQ(AdmissionTesting::open(adm), 0);
  EXPECT_EQ(AdmissionTesting::hosts(adm), 0u) << "no entries left for hosts without connections";
}

// A real listener on loopback with the connection tasks behind it, and a Show-side
// client that can bind any loopback source address.
class Serving : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";

  Serving() : agent("Den", folder, sys) {
    base::setLogSink([this](std::string_view s) {
      std::lock_guard<std::mutex> l(logMu);
      logged.emplace_back(s);
    });
    deckwire::netInit();
    auto err = deckwire::TcpListener::listen(0, &listener);
    EXPECT_FALSE(err) << err.text();
    port = listener->port();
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
    acceptor.join();
    EXPECT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 0; }))
        << "every connection cleaned up";
    // Typing and refresh tasks use the record; it must outlive them.
    EXPECT_TRUE(base::waitUntil(
        [&] { return AgentTesting::queuedTexts(agent) == 0 && !AgentTesting::refreshing(agent); }));
    base::setLogSink(nullptr);
  }

  struct Client {
    std::unique_ptr<deckwire::TcpStream> tcp;
    std::optional<deckwire::Conn> conn;
  };

  base::Error dial(const std::string& source, Client* c, const std::string& k = kKey) {
    if (auto err = deckwire::dialTcp("127.0.0.1", port, source, 3s, &c->tcp)) return err;
    return deckwire::dialAgent(*c->tcp, k, &c->conn);
  }

  deckwire::Reply ask(Client& c, const std::string& op, const std::string& arg) {
    deckwire::Reply r;
    EXPECT_FALSE(c.conn->send(deckwire::Request{op, arg}));
    auto err = c.conn->receive(&r, 5s);
    EXPECT_FALSE(err) << err.text();
    return r;
  }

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
  EXPECT_TRUE(ask(c, "type", "h\xc3\xa9llo").ok);
  EXPECT_TRUE(ask(c, "type", "a\xff").ok);
  deckwire::Reply nope = ask(c, "nope", "x");
  EXPECT_FALSE(nope.ok);
  EXPECT_EQ(nope.error, "not something this agent does");
  EXPECT_FALSE(nope.hello);
  EXPECT_TRUE(ask(c, "keys", "ctrl+c").ok) << "the connection stays open after a failure";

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
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST_F(Serving, WrongKeyIsLoggedWithAddress) {
  Client c;
  auto err = dial("127.0.0.4", &c, "WRONG-KEY-WRONG-KEY-WRONG");
  EXPECT_TRUE(err);
  ASSERT_TRUE(base::waitUntil([&] { return !lines().empty(); }));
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

  four[0].tcp->close();
  ASSERT_TRUE(base::waitUntil([&] { return AdmissionTesting::hostCount(adm, "127.0.0.3") == 3; }));
  Client again;
  ASSERT_FALSE(dial("127.0.0.3", &again));
  EXPECT_TRUE(ask(again, "hello", "").ok);
}

TEST_F(Serving, NinthHostRefusedWhileEightAreOpen) {
  std::vector<Client> eight(8);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(dial("127.0.1." + std::to_string(i + 1), &eight[i]));
  ASSERT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 8; }));
  Client ninth;
  EXPECT_TRUE(dial("127.0.1.9", &ninth));
  EXPECT_TRUE(logHas("refused 127.0.1.9: too many connections at once"));
}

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
  EXPECT_TRUE(base::waitUntil([&] { return AdmissionTesting::open(adm) == 0; }));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace agent

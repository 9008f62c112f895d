#include "deckwire/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "deckwire/testing_tcp.h"

namespace deckwire {
namespace {

using namespace std::chrono_literals;

Address addr(std::initializer_list<int> bytes, uint16_t port, std::string zone = "") {
  Address a;
  for (int b : bytes) a.ip.push_back(char(b));
  a.port = port;
  a.zone = zone;
  return a;
}

TEST(Address, Text) {
  struct Case {
    Address a;
    const char* ip;
    const char* text;
  } cases[] = {
      {addr({192, 168, 1, 20}, 4470), "192.168.1.20", "192.168.1.20:4470"},
      {addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5), "::1", "[::1]:5"},
      {addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}, 9), "127.0.0.2",
       "127.0.0.2:9"},
      {addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, "eth0"), "fe80::1%eth0",
       "[fe80::1%eth0]:7"},
      {addr({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 1), "2001:db8::1:0:0:1",
       "[2001:db8::1:0:0:1]:1"},
      {addr({0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}, 1), "2001:db8:1:0:1:1:1:1",
       "[2001:db8:1:0:1:1:1:1]:1"},
      {addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), "::", "[::]:0"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.a.ipText(), c.ip);
    EXPECT_EQ(c.a.text(), c.text);
  }
}

TEST(Address, Parse) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1%3", "fe80::1%3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"1::", "1::"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"01.1.1.1", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"1:::2", nullptr},
      {"1:2", nullptr},
      {"12345::", nullptr},
      {"::1%", nullptr},
      {"localhost", nullptr},
  };
  for (auto& c : cases) {
    Address a;
    bool ok = parseIp(c.in, &a);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (ok && c.out) {
      EXPECT_EQ(a.ipText(), c.out) << c.in;
    }
  }
}

// One listener serves IPv4 and IPv6; a dialer's source address is what the listener sees.
TEST(Tcp, DualStackListenerAndSource) {
  netInit();
  std::unique_ptr<TcpListener> l;
  ASSERT_FALSE(TcpListener::listen(0, &l));
  ASSERT_NE(l->port(), 0);
  for (const char* source : {"", "127.0.0.2", "127.0.0.3"}) {
    std::unique_ptr<TcpStream> a, b;
    ASSERT_FALSE(dialTcp("127.0.0.1", l->port(), source, 5s, &a));
    ASSERT_FALSE(l->accept(&b));
    std::string want = *source ? source : "127.0.0.1";
    EXPECT_EQ(b->remote().ipText(), want);
    EXPECT_EQ(b->remote().port, a->local().port);
    EXPECT_EQ(a->remote().text(), "127.0.0.1:" + std::to_string(l->port()));
  }
  std::unique_ptr<TcpStream> a, b;
  if (!dialTcp("::1", l->port(), "", 5s, &a)) {  // where loopback has IPv6
    ASSERT_FALSE(l->accept(&b));
    EXPECT_EQ(b->remote().ipText(), "::1");
    EXPECT_EQ(b->remote().text(), "[::1]:" + std::to_string(b->remote().port));
  }
}

TEST(Tcp, SecondListenerOnAPortFails) {
  std::unique_ptr<TcpListener> l, l2;
  ASSERT_FALSE(TcpListener::listen(0, &l));
  EXPECT_TRUE(TcpListener::listen(l->port(), &l2));
  EXPECT_FALSE(l2);
}

TEST(Tcp, ReadsAndWrites) {
  std::unique_ptr<TcpStream> a, b;
  tcpPair(&a, &b);
  ASSERT_FALSE(a->writeAll("hello", 5));
  char buf[16];
  size_t got = 0;
  ASSERT_FALSE(b->readSome(buf, sizeof buf, &got));
  ASSERT_GE(got, 1u);
  ASSERT_FALSE(b->readFull(buf + got, 5 - got));
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Data a megabyte long crosses while the other side reads.
  std::string big(1 << 20, 'z'), back(big.size(), '\0');
  std::thread t([&] { EXPECT_FALSE(a->writeAll(big.data(), big.size())); });
  EXPECT_FALSE(b->readFull(back.data(), back.size()));
  t.join();
  EXPECT_EQ(back, big);
}

TEST(Tcp, Deadlines) {
  std::unique_ptr<TcpStream> a, b;
  tcpPair(&a, &b);
  char c;
  b->setReadDeadline(Clock::now() + 50ms);
  base::Error err = b->readFull(&c, 1);
  EXPECT_EQ(err.kind(), base::Error::Kind::kTimeout);
  EXPECT_EQ(err.text(), "deckwire: read timed out");
  b->setReadDeadline(Clock::now() - 1s);  // passed: fails even with data waiting
  ASSERT_FALSE(a->writeAll("x", 1));
  EXPECT_EQ(b->readFull(&c, 1).kind(), base::Error::Kind::kTimeout);
  b->setReadDeadline(Deadline{});
  ASSERT_FALSE(b->readFull(&c, 1));

  // A peer that never reads: the write fails at its deadline.
  std::string big(64 << 20, 'z');
  a->setWriteDeadline(Clock::now() + 200ms);
  err = a->writeAll(big.data(), big.size());
  EXPECT_EQ(err.kind(), base::Error::Kind::kTimeout);
  EXPECT_EQ(err.text(), "deckwire: write timed out");
}

TEST(Tcp, EndOfStream) {
  std::unique_ptr<TcpStream> a, b;
  tcpPair(&a, &b);
  ASSERT_FALSE(a->writeAll("ab", 2));
  a->close();
  char buf[4];
  EXPECT_EQ(b->readFull(buf, 4).kind(), base::Error::Kind::kClosed);  // cut short
  size_t got = 0;
  EXPECT_EQ(b->readSome(buf, 4, &got).kind(), base::Error::Kind::kClosed);
  EXPECT_EQ(got, 0u);
  b->close();
  EXPECT_EQ(b->readFull(buf, 1).kind(), base::Error::Kind::kClosed);
  // Writing to a peer that has gone fails without ending the process.
  std::unique_ptr<TcpStream> writer, gone;
  tcpPair(&writer, &gone);
  gone->close();
  base::Error err;
  std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 1000 && !err; i++) err = writer->writeAll(chunk.data(), chunk.size());
  EXPECT_TRUE(err);
}

TEST(Tcp, DialFailures) {
  std::unique_ptr<TcpListener> l;
  ASSERT_FALSE(TcpListener::listen(0, &l, "127.0.0.1"));
  uint16_t port = l->port();
  l->close();
  std::unique_ptr<TcpStream> s;
  EXPECT_TRUE(dialTcp("127.0.0.1", port, "", 5s, &s));
  EXPECT_FALSE(s);
  EXPECT_TRUE(dialTcp("127.0.0.1", port, "no-address", 5s, &s));
  EXPECT_TRUE(dialTcp("no such host.invalid", port, "", 5s, &s));
}

}  // namespace
}  // namespace deckwire

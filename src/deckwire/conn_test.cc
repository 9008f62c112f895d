/*
 * Runs the handshake and the connection it yields, over loopback TCP and over prepared FakeStream
 * input. Linked joins both real roles, with a Tap on each side that records deadline changes and
 * writes; HandInitiator plays the initiator step by step where a test needs a message dialAgent
 * would not send. A base::Error is true when it holds a failure, so ASSERT_FALSE on a call means
 * that it succeeded. Transport records depend on a counter at both ends, so the order of sending
 * and receiving matters.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "deckwire/deckwire.h"
#include "deckwire/noise.h"
#include "deckwire/testing_stream.h"
#include "deckwire/testing_tcp.h"

namespace deckwire {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

constexpr std::string_view kKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
constexpr std::string_view kOtherKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4568";
// The length is passed because the text starts with zero bytes: 4 length bytes and 19 of text make
// 23. The literal is in two pieces since the hex escape would otherwise swallow the d, e and c
// that follow 13.
const std::string kNotice(
    "\0\0\0\x13"
    "deckwire: wrong key",
    23);

std::string record(std::string_view body) {
  uint32_t n = uint32_t(body.size());
  std::string r{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return r.append(body);
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randombytes_buf(s.data(), n);
  return s;
}

// A Show and an agent over loopback TCP, each behind a Tap, the handshake done.
struct Linked {
  // Members are destroyed from the last to the first, so the Conns go before the Taps they point
  // to, and the Taps before the sockets. Because of those raw pointers a Linked must also stay
  // where it was built.
  std::unique_ptr<TcpStream> a, b;
  Tap showTap, agentTap;
  std::optional<Conn> show, agent;
  base::Error showErr, agentErr;

  explicit Linked(std::string_view showKey = kKey, std::string_view agentKey = kKey) {
    tcpPair(&a, &b);
    showTap.inner = a.get();
    agentTap.inner = b.get();
    // Each role waits for a message from the other, so they need two threads. The join comes
    // before anyone reads showErr or show; the tests check both results.
    std::thread t([&] { showErr = dialAgent(showTap, showKey, &show); });
    agentErr = acceptShow(agentTap, agentKey, &agent);
    t.join();
  }
};

// The initiator's side written out by hand, for message 1 as no Show would send it.
struct HandInitiator {
  std::unique_ptr<HandshakeState> hs;
  std::unique_ptr<CipherState> send, recv;
  explicit HandInitiator(std::string_view key, std::string_view prologue = kPrologue) {
    EXPECT_FALSE(HandshakeState::make(true, prologue, presharedKey(key), &hs));
  }
  std::string message1(std::string_view payload = {}) {
    std::string m;
    EXPECT_FALSE(hs->writeMessage(payload, &m));
    return m;
  }
  // Call it after message1, with message 2 stripped of its 4 length bytes. split needs the state
  // that both messages leave behind, so on an error send and recv stay null.
  base::Error finish(std::string_view m2) {
    std::string payload;
    if (base::Error err = hs->readMessage(m2, &payload)) return err;
    hs->split(&send, &recv);
    return base::Error();
  }
};

TEST(Handshake, BothRolesThenRequests) {
  // The second spelling differs in case, dashes, spaces and a tab, which normalizeKey levels out,
  // so both give the same pre-shared key.
  for (std::string_view showKey :
       {kKey, std::string_view("abcd efgh-ijklmnop qrst-uvwx\tyz23 4567")}) {
    SCOPED_TRACE(std::string(showKey));
    Linked l(showKey, kKey);
    ASSERT_FALSE(l.showErr) << l.showErr.text();
    ASSERT_FALSE(l.agentErr) << l.agentErr.text();
    // One 52-byte record each way, and no deadline left on either connection.
    EXPECT_EQ(l.showTap.events, (Events{"read deadline", "write deadline", "write 52",
                                        "read no deadline", "write no deadline"}));
    // 52 is 4 length bytes and a 48-byte handshake message: a 32-byte public key and the 16-byte
    // tag of an empty payload.
    EXPECT_EQ(l.agentTap.events, (Events{"read deadline", "write deadline", "write 52",
                                         "read no deadline", "write no deadline"}));
    for (int i = 0; i < 3; i++) {
      ASSERT_FALSE(l.show->send(Request{"hello", std::to_string(i)}));
      Request req;
      ASSERT_FALSE(l.agent->receive(&req, 120s));
      EXPECT_EQ(req.arg, std::to_string(i));
      Reply r;
      r.ok = true;
      ASSERT_FALSE(l.agent->send(r));
      Reply got;
      ASSERT_FALSE(l.show->receive(&got, 0ms));
      EXPECT_TRUE(got.ok);
    }
  }
}

// The agent can't verify message 1 and answers with the notice; the Show recognises that, so both
// report the same error.
TEST(Handshake, WrongKeyOnBothSides) {
  Linked l(kKey, kOtherKey);
  EXPECT_EQ(l.showErr, KeyMismatch());
  EXPECT_EQ(l.agentErr, KeyMismatch());
  EXPECT_EQ(l.agentErr.text(), "deckwire: the pairing key doesn't match");
  EXPECT_FALSE(l.show || l.agent);
  // The notice leaves under the handshake deadline, which is cleared only afterwards.
  EXPECT_EQ(l.agentTap.events, (Events{"read deadline", "write deadline", "write 23",
                                       "read no deadline", "write no deadline"}));
}

// The responder on a stream that holds a prepared first record.
TEST(Handshake, ResponderRefusals) {
  struct Case {
    const char* name;
    std::string input;
    base::Error want;
    // What the responder may write: the notice for a record that was read but fails as message 1,
    // nothing for a length that readFrame refuses.
    std::string sent;
  } cases[] = {
      {"other key", record(HandInitiator(kOtherKey).message1()), KeyMismatch(), kNotice},
      {"other prologue", record(HandInitiator(kKey, "kestu8-deck/2").message1()), KeyMismatch(),
       kNotice},
      {"10 random bytes", record(randomBytes(10)), KeyMismatch(), kNotice},
      {"48 random bytes", record(randomBytes(48)), KeyMismatch(), kNotice},
      {"zero-length record", std::string(4, '\0'), base::Error("deckwire: a record of 0 bytes"),
       ""},
      {"oversized record", "\xff\xff\xff\xff",
       base::Error("deckwire: a record of 4294967295 bytes"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.input);
    std::optional<Conn> conn;
    EXPECT_EQ(acceptShow(s, kKey, &conn), c.want);
    EXPECT_FALSE(conn);
    EXPECT_EQ(s.output, c.sent);
    EXPECT_LE(s.writes.size(), 1u);
    EXPECT_EQ(s.readDeadline, Deadline{});
    EXPECT_EQ(s.writeDeadline, Deadline{});
  }
  // The stream ends before the header, inside it, and right after a header that announces one
  // byte. That is a closed stream, not a wrong key, so no notice goes out.
  for (std::string input : {std::string(), std::string("\0\0", 2), record("x").substr(0, 4)}) {
    FakeStream s(input);
    std::optional<Conn> conn;
    EXPECT_EQ(acceptShow(s, kKey, &conn).kind(), base::Error::Kind::kClosed);
    EXPECT_EQ(s.output, "");
  }
}

TEST(Handshake, InitiatorRefusals) {
  struct Case {
    const char* name;
    std::string input;
    base::Error want;
  } cases[] = {
      {"notice", kNotice, KeyMismatch()},
      {"48 random bytes", record(randomBytes(48)), KeyMismatch()},
      {"19 other bytes", record("deckwire: wrong kez"), KeyMismatch()},
      {"zero-length record", std::string(4, '\0'), base::Error("deckwire: a record of 0 bytes")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s(c.input);
    std::optional<Conn> conn;
    EXPECT_EQ(dialAgent(s, kKey, &conn), c.want);
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].size(), 52u);
    EXPECT_EQ(s.readDeadline, Deadline{});
  }
}

// A payload in message 1 is read and dropped; the session works as usual after it.
TEST(Handshake, Message1PayloadIsIgnored) {
  HandInitiator show(kKey);
  // The payload has the form of a request; if it were taken for one, the receive below would
  // return the op "keys" instead of "hello".
  FakeStream s(record(show.message1("{\"op\":\"keys\"}")));
  std::optional<Conn> conn;
  ASSERT_FALSE(acceptShow(s, kKey, &conn));
  ASSERT_EQ(s.writes.size(), 1u);
  ASSERT_FALSE(show.finish(s.output.substr(4)));

  std::string body;
  ASSERT_FALSE(show.send->encrypt("{\"op\":\"hello\",\"arg\":\"x\"}", &body));
  s.input += record(body);
  Request req;
  ASSERT_FALSE(conn->receive(&req, 0ms));
  EXPECT_EQ(req.op, "hello");
  EXPECT_EQ(req.arg, "x");
}

// Both sides give the peer the handshake time: the deadline is armed before the first
// read.
TEST(Handshake, PeerHasTheHandshakeTime) {
  struct DeadlineAtRead : FakeStream {
    Deadline seen{};
    base::Error readFull(void* buf, size_t n) override {
      // Keeps the deadline in force when the read starts. The stream is empty, so the handshake
      // ends at its first read.
      if (seen == Deadline{}) seen = readDeadline;
      return FakeStream::readFull(buf, n);
    }
  };
  for (bool initiator : {false, true}) {
    SCOPED_TRACE(initiator ? "dialAgent" : "acceptShow");
    DeadlineAtRead s;
    std::optional<Conn> conn;
    // The deadline is computed between these two clock readings, so it must lie between before + 3
    // s and after + 3 s.
    auto before = Clock::now();
    base::Error err = initiator ? dialAgent(s, kKey, &conn) : acceptShow(s, kKey, &conn);
    auto after = Clock::now();
    EXPECT_EQ(err.kind(), base::Error::Kind::kClosed) << err.text();
    EXPECT_GE(s.seen, before + kHandshakeTime);
    EXPECT_LE(s.seen, after + kHandshakeTime);
    EXPECT_EQ(s.readDeadline, Deadline{}) << "cleared on the way out";
  }
}

// A peer that says nothing loses the handshake when its time is up; a short time here, so
// the run does not wait out the real one.
TEST(Handshake, SilentPeerTimesOut) {
  std::unique_ptr<TcpStream> a, b;
  tcpPair(&a, &b);
  std::optional<Conn> conn;
  const auto limit = 200ms;
  auto start = Clock::now();
  base::Error err = handshake(*b, kKey, false, &conn, limit);
  auto took = Clock::now() - start;
  EXPECT_EQ(err.kind(), base::Error::Kind::kTimeout) << err.text();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 2s);
  // Without the close the read on a would block. Had a notice been sent, that read would return
  // its first byte and no error.
  b->close();
  char c;
  EXPECT_EQ(a->readFull(&c, 1).kind(), base::Error::Kind::kClosed);  // nothing was sent
}

// Transport records altered on their way from the Show to the agent.
TEST(Conn, TamperedRecordsDoNotCheckOut) {
  struct Case {
    const char* name;
    // Gets the held records, length bytes included, and returns what goes on the wire. The cut
    // record loses its last byte but gets a matching new length, so it arrives complete and fails
    // its check rather than stalling the read.
    std::function<std::string(const std::vector<std::string>&)> wire;
    int goodFirst;  // records the agent takes before the bad one
  } cases[] = {
      {"bit in the text",
       [](auto& r) {
         auto x = r[0];
         x[4] ^= 1;
         return x;
       },
       0},
      {"bit in the tag",
       [](auto& r) {
         auto x = r[0];
         x.back() ^= 0x80;
         return x;
       },
       0},
      {"cut short", [](auto& r) { return record(r[0].substr(4, r[0].size() - 5)); }, 0},
      {"sent twice", [](auto& r) { return r[0] + r[0]; }, 1},
      {"swapped", [](auto& r) { return r[1] + r[0]; }, 0},
  };
  // A record sent twice passes once and then meets a counter that has moved on; of two swapped
  // records the first to arrive is already out of turn.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l;
    ASSERT_FALSE(l.showErr);
    // Set after the handshake, which needs its records delivered. The test then writes to the
    // socket under the Tap, so the agent sees just the altered bytes.
    l.showTap.hold = true;
    ASSERT_FALSE(l.show->send(Request{"hello", "one"}));
    ASSERT_FALSE(l.show->send(Request{"hello", "two"}));
    std::string wire = c.wire(l.showTap.held);
    ASSERT_FALSE(l.a->writeAll(wire.data(), wire.size()));
    Request req;
    for (int i = 0; i < c.goodFirst; i++) ASSERT_FALSE(l.agent->receive(&req, 5s));
    EXPECT_EQ(l.agent->receive(&req, 5s),
              base::Error("deckwire: a record that does not check out"));
  }
}

// One connection goes through the failures in turn. The text that is not JSON still decrypts, so
// the counters stay in step; closing the peer has to come last.
TEST(Conn, ReceiveErrors) {
  Linked l;
  ASSERT_FALSE(l.agentErr);
  Request req;
  // Nothing arrives in time.
  base::Error err = l.agent->receive(&req, 100ms);
  EXPECT_EQ(err.kind(), base::Error::Kind::kTimeout) << err.text();
  // A plain text that is not JSON gives the decoder's error.
  l.showTap.hold = true;
  ASSERT_FALSE(l.show->sendText("not json"));
  ASSERT_FALSE(l.a->writeAll(l.showTap.held[0].data(), l.showTap.held[0].size()));
  err = l.agent->receive(&req, 5s);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text(), "deckwire: a record that does not check out");
  // A zero-length header.
  ASSERT_FALSE(l.a->writeAll("\0\0\0\0", 4));
  EXPECT_EQ(l.agent->receive(&req, 5s), base::Error("deckwire: a record of 0 bytes"));
  // The peer goes away.
  l.a->close();
  EXPECT_EQ(l.agent->receive(&req, 5s).kind(), base::Error::Kind::kClosed);
}

TEST(Conn, Deadlines) {
  Linked l;
  ASSERT_FALSE(l.agentErr);
  l.agentTap.events.clear();
  ASSERT_FALSE(l.show->send(Request{"hello", ""}));
  Request req;
  ASSERT_FALSE(l.agent->receive(&req, 0ms));
  EXPECT_EQ(l.agentTap.readDeadline, Deadline{});
  ASSERT_FALSE(l.show->send(Request{"hello", ""}));
  auto before = Clock::now();
  ASSERT_FALSE(l.agent->receive(&req, 120s));
  EXPECT_GE(l.agentTap.readDeadline, before + 120s);
  EXPECT_LE(l.agentTap.readDeadline, Clock::now() + 120s);
  before = Clock::now();
  ASSERT_FALSE(l.agent->send(Reply{true, "", std::nullopt}));
  EXPECT_GE(l.agentTap.writeDeadline, before + 5s);
  EXPECT_LE(l.agentTap.writeDeadline, Clock::now() + 5s);
  // 31 is 4 length bytes, the 11 bytes of {"ok":true} and a 16-byte tag.
  EXPECT_EQ(l.agentTap.events,
            (Events{"read no deadline", "read deadline", "write deadline", "write 31"}));
}

// A reply of 65536 bytes of JSON is the largest: a record of 65556 bytes. One byte more
// is refused before anything moves.
TEST(Conn, MessageSizeLimit) {
  Linked l;
  ASSERT_FALSE(l.agentErr);
  Reply r;
  // An error member adds 11 bytes around its text, and x needs no escape, so the filler is what
  // the empty reply and those 11 leave of 65536.
  r.error = std::string(
      kMaxMessage - encode(Reply{}).size() - std::string(",\"error\":\"\"").size(), 'x');
  ASSERT_EQ(encode(r).size(), kMaxMessage);
  // Reads on a second thread, since a record this large may not fit in the socket buffers and send
  // could then block. Two replies are expected; the refused one in between must not show up.
  auto got = std::async(std::launch::async, [&] {
    Reply a, b;
    base::Error e1 = l.show->receive(&a, 10s);
    base::Error e2 = l.show->receive(&b, 10s);
    return std::make_tuple(e1, a, e2, b);
  });
  ASSERT_FALSE(l.agent->send(r));
  EXPECT_EQ(l.agentTap.events.back(), "write 65556");

  Reply tooBig = r;
  tooBig.error += "x";
  size_t writes = l.agentTap.events.size();
  EXPECT_EQ(l.agent->send(tooBig), base::Error("deckwire: a message of 65537 bytes"));
  // No new entry at all, so the size is checked even before a write deadline is set.
  EXPECT_EQ(l.agentTap.events.size(), writes);
  // The send nonce did not move: the next record still checks out.
  ASSERT_FALSE(l.agent->send(Reply{true, "", std::nullopt}));
  auto [e1, a, e2, b] = got.get();
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(a.error, r.error);
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_TRUE(b.ok);
}

}  // namespace
}  // namespace deckwire

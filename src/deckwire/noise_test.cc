/*
 * Tests the handshake and its ciphers in three ways: byte for byte against vectors from a text
 * file, between two live ends with mismatched or damaged input, and on single ciphers with their
 * counters. The vectors need fixed ephemeral keys, which come in through NoiseTesting, while the
 * other handshakes draw random ones. A base::Error is true on failure, so EXPECT_TRUE around a
 * call means it must be refused.
 */
#include "deckwire/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "deckwire/testing_noise.h"

namespace deckwire {
namespace {

std::string unhex(const std::string& h) {
  std::string out(h.size() / 2, '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), h.data(),
                           h.size(), nullptr, &len, nullptr),
            0);
  out.resize(len);
  return out;
}

// sodium_bin2hex also writes a closing zero byte: 3 bytes of input need room for 7 characters, and
// pop_back leaves 6.
std::string hex(std::string_view s) {
  std::string out(s.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                 s.size());
  out.pop_back();
  return out;
}

Key keyOf(const std::string& h) {
  std::string b = unhex(h);
  Key k{};
  EXPECT_EQ(b.size(), k.size());
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

using Vector = std::map<std::string, std::string>;

// Reads name=value lines into one map per block, with blank lines between blocks. Several blank
// lines in a row add no empty block, and an empty last one is dropped. A file that can't be opened
// thus gives an empty list, which KnownAnswers refuses instead of passing with nothing tested.
std::vector<Vector> loadVectors() {
  std::ifstream in(DECK_TESTDATA "/noise-NNpsk0_25519_ChaChaPoly_SHA256.txt");
  std::vector<Vector> all(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!all.back().empty()) all.emplace_back();
      continue;
    }
    // The split is at the first equals sign, so "prologue=" gives an empty value.
    size_t eq = line.find('=');
    all.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (all.back().empty()) all.pop_back();
  return all;
}

TEST(Noise, KnownAnswers) {
  auto vectors = loadVectors();
  ASSERT_FALSE(vectors.empty());
  for (auto& v : vectors) {
    SCOPED_TRACE("prologue=" + v["prologue"] + " msg_0_payload=" + v["msg_0_payload"]);
    ASSERT_EQ(v["handshake"], HandshakeState::kProtocol);
    Key psk = keyOf(v["preshared_key"]);
    Key ie = keyOf(v["gen_init_ephemeral"]), re = keyOf(v["gen_resp_ephemeral"]);
    std::string prologue = unhex(v["prologue"]);
    std::unique_ptr<HandshakeState> init, resp;
    ASSERT_FALSE(NoiseTesting::makeFixed(true, prologue, psk, &init, &ie));
    ASSERT_FALSE(NoiseTesting::makeFixed(false, prologue, psk, &resp, &re));

    std::string msg, payload;
    ASSERT_FALSE(init->writeMessage(unhex(v["msg_0_payload"]), &msg));
    EXPECT_EQ(hex(msg), v["msg_0_ciphertext"]);
    ASSERT_FALSE(resp->readMessage(msg, &payload));
    EXPECT_EQ(hex(payload), v["msg_0_payload"]);

    ASSERT_FALSE(resp->writeMessage(unhex(v["msg_1_payload"]), &msg));
    EXPECT_EQ(hex(msg), v["msg_1_ciphertext"]);
    ASSERT_FALSE(init->readMessage(msg, &payload));
    EXPECT_EQ(hex(payload), v["msg_1_payload"]);
    ASSERT_TRUE(init->done());
    ASSERT_TRUE(resp->done());

    // The first cipher of each end carries initiator to responder and the second the way back, so
    // i1 pairs with r1 and r2 with i2.
    std::unique_ptr<CipherState> i1, i2, r1, r2;
    init->split(&i1, &i2);
    resp->split(&r1, &r2);
    // CipherState::encrypt appends, unlike writeMessage, so the old message must be cleared first.
    msg.clear();
    ASSERT_FALSE(i1->encrypt(unhex(v["msg_2_payload"]), &msg));
    EXPECT_EQ(hex(msg), v["msg_2_ciphertext"]);
    ASSERT_FALSE(r1->decrypt(msg, &payload));
    EXPECT_EQ(hex(payload), v["msg_2_payload"]);
    msg.clear();
    ASSERT_FALSE(r2->encrypt(unhex(v["msg_3_payload"]), &msg));
    EXPECT_EQ(hex(msg), v["msg_3_ciphertext"]);
    ASSERT_FALSE(i2->decrypt(msg, &payload));
    EXPECT_EQ(hex(payload), v["msg_3_payload"]);
  }
}

Key filled(uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Two ends of one handshake, each with its own key and prologue so that a test can make them
// disagree. Construction succeeds even then; the mismatch shows only when message 1 is read.
struct Pair {
  std::unique_ptr<HandshakeState> init, resp;
  Pair(const Key& ipsk, const Key& rpsk, std::string_view iprologue = "p",
       std::string_view rprologue = "p") {
    EXPECT_FALSE(HandshakeState::make(true, iprologue, ipsk, &init));
    EXPECT_FALSE(HandshakeState::make(false, rprologue, rpsk, &resp));
  }
};

TEST(Noise, FreshEphemeralsMakeDifferentMessages) {
  Pair a(filled(1), filled(1)), b(filled(1), filled(1));
  std::string m1, m2, payload;
  ASSERT_FALSE(a.init->writeMessage({}, &m1));
  ASSERT_FALSE(b.init->writeMessage({}, &m2));
  // 32 bytes of ephemeral key and 16 of tag, around an empty payload.
  EXPECT_EQ(m1.size(), 48u);
  // Both pairs share the same key and prologue, so only the random ephemeral keys can make the
  // messages differ.
  EXPECT_NE(m1, m2);
  ASSERT_FALSE(a.resp->readMessage(m1, &payload));
  ASSERT_FALSE(a.resp->writeMessage({}, &m2));
  EXPECT_EQ(m2.size(), 48u);
  ASSERT_FALSE(a.init->readMessage(m2, &payload));
}

TEST(Noise, Message1Refused) {
  // Byte 0 lies in the ephemeral key and byte 47 is the last of the tag. Cutting to 40 leaves half
  // a tag and cutting to 32 leaves none, while 10 bytes are too few even for the key.
  struct Case {
    const char* name;
    Key rpsk;
    const char* rprologue;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"other key", filled(2), "p", [](std::string*) {}},
      {"other prologue", filled(1), "q", [](std::string*) {}},
      {"flipped key bit", filled(1), "p", [](std::string* m) { (*m)[0] ^= 1; }},
      {"flipped tag bit", filled(1), "p", [](std::string* m) { (*m)[47] ^= 0x80; }},
      {"cut short", filled(1), "p", [](std::string* m) { m->resize(40); }},
      {"only a key", filled(1), "p", [](std::string* m) { m->resize(32); }},
      {"ten bytes", filled(1), "p", [](std::string* m) { m->resize(10); }},
      {"empty", filled(1), "p", [](std::string* m) { m->clear(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(filled(1), c.rpsk, "p", c.rprologue);
    std::string m, payload;
    ASSERT_FALSE(p.init->writeMessage({}, &m));
    c.damage(&m);
    EXPECT_TRUE(p.resp->readMessage(m, &payload));
    // A refused state stays refused.
    EXPECT_TRUE(p.resp->writeMessage({}, &m));
  }
}

TEST(Noise, Message2Refused) {
  // The first and last bytes of the key, then the first and last of the tag.
  for (int flip : {0, 31, 32, 47}) {
    Pair p(filled(1), filled(1));
    std::string m, payload;
    ASSERT_FALSE(p.init->writeMessage({}, &m));
    ASSERT_FALSE(p.resp->readMessage(m, &payload));
    ASSERT_FALSE(p.resp->writeMessage({}, &m));
    m[flip] ^= 4;
    EXPECT_TRUE(p.init->readMessage(m, &payload)) << flip;
    // The step count moves only after the payload authenticates, so the initiator can't take a
    // damaged reply for a finished handshake.
    EXPECT_FALSE(p.init->done());
  }
}

// A low-order point as the responder's ephemeral key gives an all-zero shared secret,
// which the initiator must refuse rather than key the session with it.
TEST(Noise, ZeroSharedSecretRefused) {
  Pair p(filled(1), filled(1));
  std::string m, payload;
  ASSERT_FALSE(p.init->writeMessage({}, &m));
  // The first 32 zeros are read as the peer's key. The refusal comes from the key exchange, before
  // the last 16 are checked as a tag.
  std::string bad(48, '\0');
  EXPECT_TRUE(p.init->readMessage(bad, &payload));

  // The responder, given a zero key in an authentic message 1, cannot make message 2.
  Key psk = filled(1);
  std::unique_ptr<HandshakeState> resp;
  ASSERT_FALSE(HandshakeState::make(false, "p", psk, &resp));
  // Builds message 1 by hand with the same mixes, in the same order, as an initiator would make.
  // The responder accepts it, because no shared secret is computed until message 2.
  SymmetricState ss(HandshakeState::kProtocol);
  ss.mixHash(std::string_view("p"));
  ss.mixKeyAndHash(psk.data(), psk.size());
  uint8_t zero[32] = {};
  std::string forged(reinterpret_cast<char*>(zero), 32);
  ss.mixHash(zero, 32);
  ss.mixKey(zero, 32);
  ASSERT_FALSE(ss.encryptAndHash({}, &forged));
  ASSERT_FALSE(resp->readMessage(forged, &payload));
  EXPECT_TRUE(resp->writeMessage({}, &m));
}

TEST(Noise, OutOfTurn) {
  Pair p(filled(1), filled(1));
  std::string m, payload;
  EXPECT_TRUE(p.resp->writeMessage({}, &m));
  // The message has the full 48 bytes, so the refusal is due to the turn and not the length.
  EXPECT_TRUE(p.init->readMessage(std::string(48, 'x'), &payload));
}

TEST(CipherState, RoundTripAndNonces) {
  Key k = filled(7);
  CipherState a(k), b(k);
  std::string c1, c2, plain;
  ASSERT_FALSE(a.encrypt("same", &c1));
  ASSERT_FALSE(a.encrypt("same", &c2));
  EXPECT_NE(c1, c2);  // a new nonce each time
  // 4 bytes of text and 16 of tag make 20.
  EXPECT_EQ(c1.size(), 4 + kTagLen);
  EXPECT_EQ(a.nonce(), 2u);
  // Out of order fails and does not move the nonce; in order then works.
  EXPECT_TRUE(b.decrypt(c2, &plain));
  EXPECT_EQ(b.nonce(), 0u);
  ASSERT_FALSE(b.decrypt(c1, &plain));
  EXPECT_EQ(plain, "same");
  // The counter now stands at 1, but c1 was made with nonce 0.
  EXPECT_TRUE(b.decrypt(c1, &plain));  // replay
  ASSERT_FALSE(b.decrypt(c2, &plain));
  EXPECT_EQ(b.nonce(), 2u);
}

TEST(CipherState, LastNonceRefused) {
  Key k = filled(7);
  CipherState a(k), b(k);
  std::string c, plain;
  // 2^64-2 is the last usable nonce. One message takes each counter to 2^64-1, where encrypt
  // refuses and changes neither the output nor the counter.
  NoiseTesting::setNonce(a, ~uint64_t(0) - 1);
  NoiseTesting::setNonce(b, ~uint64_t(0) - 1);
  ASSERT_FALSE(a.encrypt("x", &c));
  ASSERT_FALSE(b.decrypt(c, &plain));
  c.clear();
  EXPECT_TRUE(a.encrypt("x", &c));
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.nonce(), ~uint64_t(0));
}

}  // namespace
}  // namespace deckwire

/*
 * Supplies the baseline times that the agent's figures are set against: a bare TCP echo, a
 * handshake, and one seal and open. startEchoProcess binds both listeners, forks and returns their
 * ports; dial and echoOnce then work against those ports from the parent. nnpsk0Both drives two
 * Sym states through the same two messages on one thread, and sealOpen needs no peer. In these
 * timing functions a failed step ends the program through die, so a returned time, in
 * microseconds, stands for completed work.
 */
#include "floor.h"

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "loadgen.h"

namespace loadgen {

namespace {

constexpr size_t kEchoSize = 64;

// ---- the tool's own echo servers. The threaded one serves each connection on a thread
// of its own, for connections at once; the inline one serves one connection after the
// other on its accepting thread, so a fresh connection costs only what TCP costs.

class EchoServer {
 public:
  explicit EchoServer(bool threaded) : threaded_(threaded) {
    // Port 0 lets the system pick a free port, which port() then reports. Listening starts here,
    // before the fork, so a client can connect before the child has reached accept.
    if (base::Error e = deckwire::TcpListener::listen(0, &ln_, "127.0.0.1"))
      die("echo listen: " + e.text());
  }
  uint16_t port() const { return ln_->port(); }

  void run() {
    for (;;) {
      std::unique_ptr<deckwire::TcpStream> s;
      if (ln_->accept(&s)) return;
      // The closure owns the stream, which therefore lives as long as its thread or, for the
      // inline server, until the end of this pass, before the next accept.
      auto serve = [s = std::move(s)] {
        char buf[4096];
        for (;;) {
          size_t got = 0;
          // Sends back just the bytes that arrived, however the client's data was split. An error
          // in either direction ends this connection, not the server.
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

}  // namespace

EchoPorts startEchoProcess() {
  // Kept open on this side too: closing a listener shuts the socket down for the child.
  auto* threaded = new EchoServer(true);
  auto* inlined = new EchoServer(false);
  EchoPorts p{threaded->port(), inlined->port(), 0};
  p.pid = fork();
  if (p.pid < 0) die("fork");
  if (p.pid == 0) {
    // The kernel kills this child when its parent dies. A parent that died before this call
    // triggers no signal, so the next line looks for adoption by process 1.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    std::thread([threaded] { threaded->run(); }).detach();
    // Holds the child's main thread. Should it return, _exit also ends the detached server thread
    // and skips the exit handlers inherited from the parent.
    inlined->run();
    _exit(0);
  }
  return p;
}

double echoOnce(deckwire::TcpStream& s) {
  char buf[kEchoSize] = {1};
  auto t0 = Clock::now();
  if (base::Error e = s.writeAll(buf, sizeof buf)) die("echo write: " + e.text());
  // The echo may come back in pieces, so the clock runs until all 64 bytes are in.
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

namespace {

// ---- crypto floors, straight from libsodium

// Noise_NNpsk0_25519_ChaChaPoly_SHA256 from libsodium's primitives, both sides in
// turn, as the floor of the handshake's own work.
struct Sym {
  uint8_t ck[32], h[32], k[32];
  bool hasKey = false;
  uint64_t n = 0;

  void init(const std::string& name, const std::string& prologue) {
    // The protocol name has 36 characters, more than the 32 bytes of h, so it is hashed instead of
    // padded with zeros.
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
    // chain is read only here, before o1 is written, which lets callers pass ck as both the input
    // and the first output.
    hmac(chain, ikm, len, nullptr, 0, temp);
    hmac(temp, &one, 1, nullptr, 0, o1);
    // Each further output covers the one before it plus a counter byte: o2 is the HMAC of 33
    // bytes, o1 followed by 2.
    hmac(temp, o1, 32, &two, 1, o2);
    if (o3) hmac(temp, o2, 32, &three, 1, o3);
  }
  void mixKey(const uint8_t* ikm, size_t len) {
    hkdf(ck, ikm, len, ck, k);
    hasKey = true;
    // The count restarts only together with a new key, so no nonce repeats under the same key.
    n = 0;
  }
  void mixKeyAndHash(const uint8_t* ikm) {
    uint8_t th[32];
    // One input yields three values: the next ck, a value for the running hash, and the cipher
    // key.
    hkdf(ck, ikm, 32, ck, th, k);
    mixHash(th, 32);
    hasKey = true;
    n = 0;
  }
  static void nonce(uint64_t n, uint8_t out[12]) {
    std::memset(out, 0, 4);
    // The counter is stored low byte first after four zero bytes: n = 258 gives out[4] = 2, out[5]
    // = 1 and zeros after.
    for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(n >> (8 * i));
  }
  // The empty payload of each message: a tag alone.
  void encryptAndHash(uint8_t tag[16]) {
    uint8_t nn[12];
    nonce(n++, nn);
    unsigned long long len = 0;
    // With no plaintext the output is just the 16-byte tag. h goes in as associated data, which
    // ties the tag to everything hashed so far, so the tag itself may be mixed in only afterwards.
    crypto_aead_chacha20poly1305_ietf_encrypt(tag, &len, nullptr, 0, h, 32, nullptr, nn, k);
    mixHash(tag, 16);
  }
  void decryptAndHash(const uint8_t tag[16]) {
    uint8_t nn[12];
    nonce(n++, nn);
    unsigned long long len = 0;
    // Checks the tag against h as it stood before the tag was mixed in, the same order as the
    // sender. It fails if the two sides have mixed different values or in a different order.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(nullptr, &len, nullptr, tag, 16, h, 32, nn, k) !=
        0)
      die("the floor's handshake does not authenticate");
    mixHash(tag, 16);
  }
  void split(uint8_t* k1, uint8_t* k2) { hkdf(ck, nullptr, 0, k1, k2); }
};

}  // namespace

double nnpsk0Both(const uint8_t psk[32]) {
  // Both strings are built on the first call, before the clock starts.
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
  // In a handshake with a pre-shared key, the ephemeral public key goes into the cipher key as
  // well as the hash, so the first tag's key differs each time although psk stays the same.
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
  // re with iE here and ie with rE below give the same shared secret, so both sides reach the same
  // ck.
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
  // Taken before the comparison, so the time covers both sides' work but not the check.
  double t = since(t0);
  if (sodium_memcmp(ik1, rk1, 32) != 0 || sodium_memcmp(ik2, rk2, 32) != 0)
    die("the floor's handshake keys differ");
  return t;
}

double sealOpen(size_t n) {
  static uint8_t key[32] = {7};
  uint8_t nonce[12] = {};
  // Allocated before the clock starts. The ciphertext needs 16 more bytes for the tag: 100 bytes
  // in, 116 out.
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

}  // namespace loadgen

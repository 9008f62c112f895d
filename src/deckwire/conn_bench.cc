#include <benchmark/benchmark.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "deckwire/deckwire.h"
#include "deckwire/noise.h"

namespace deckwire {
namespace {

constexpr std::string_view kKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";

// Two in-memory byte queues joined as a duplex pipe; reads block until enough arrives.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string q[2];
};

class PipeEnd : public Stream {
 public:
  PipeEnd(Pipe* p, int side) : p_(p), side_(side) {}
  base::Error readFull(void* buf, size_t n) override {
    std::unique_lock lock(p_->mu);
    auto& q = p_->q[side_];
    p_->cv.wait(lock, [&] { return q.size() >= n; });
    std::memcpy(buf, q.data(), n);
    q.erase(0, n);
    return base::Error();
  }
  base::Error writeAll(const void* buf, size_t n) override {
    std::lock_guard lock(p_->mu);
    p_->q[1 - side_].append(static_cast<const char*>(buf), n);
    p_->cv.notify_all();
    return base::Error();
  }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}

 private:
  Pipe* p_;
  int side_;
};

// A responder thread that runs acceptShow on each pipe handed to it.
class Responder {
 public:
  Responder() : t_([this] { run(); }) {}
  ~Responder() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void start(Stream* s) {
    std::lock_guard lock(mu_);
    job_ = s;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      Stream* s = job_;
      lock.unlock();
      std::optional<Conn> c;
      if (acceptShow(*s, kKey, &c)) std::abort();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Stream* job_ = nullptr;
  bool stop_ = false;
  std::thread t_;
};

void BM_Handshake(benchmark::State& state) {
  Responder r;
  for (auto _ : state) {
    Pipe p;
    PipeEnd show(&p, 0), agent(&p, 1);
    r.start(&agent);
    std::optional<Conn> c;
    if (dialAgent(show, kKey, &c)) state.SkipWithError("handshake failed");
    r.wait();
  }
}
BENCHMARK(BM_Handshake)->UseRealTime();

// The same handshake without threads and streams: the Noise work alone.
void BM_HandshakeStates(benchmark::State& state) {
  auto k = presharedKey(kKey);
  for (auto _ : state) {
    std::unique_ptr<HandshakeState> i, r;
    std::string m1, m2, payload;
    std::unique_ptr<CipherState> a, b;
    if (HandshakeState::make(true, kPrologue, k, &i) ||
        HandshakeState::make(false, kPrologue, k, &r) || i->writeMessage({}, &m1) ||
        r->readMessage(m1, &payload) || r->writeMessage({}, &m2) || i->readMessage(m2, &payload)) {
      state.SkipWithError("handshake failed");
    }
    i->split(&a, &b);
    r->split(&a, &b);
  }
}
BENCHMARK(BM_HandshakeStates);

// A Show and an agent joined by a pipe, the handshake done.
struct Pair {
  Pipe p;
  PipeEnd showEnd{&p, 0}, agentEnd{&p, 1};
  std::optional<Conn> show, agent;
  bool ok() {
    std::thread t([&] { (void)acceptShow(agentEnd, kKey, &agent); });
    base::Error err = dialAgent(showEnd, kKey, &show);
    t.join();
    return !err && agent;
  }
};

// One request through the whole path: JSON, encryption, record, decryption, JSON.
void BM_SendReceive(benchmark::State& state) {
  Pair c;
  if (!c.ok()) state.SkipWithError("handshake failed");
  Request req{"type", "a"};
  req.arg.assign(size_t(state.range(0)) - (encode(req).size() - 1), 'a');
  for (auto _ : state) {
    Request got;
    if (c.show->send(req) || c.agent->receive(&got, std::chrono::milliseconds(0))) {
      state.SkipWithError("round trip failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SendReceive)->Arg(1024)->Arg(65536);

// The channel alone, without the JSON codec.
void BM_SendReceiveText(benchmark::State& state) {
  Pair c;
  if (!c.ok()) state.SkipWithError("handshake failed");
  std::string text(size_t(state.range(0)), 'a'), got;
  for (auto _ : state) {
    if (c.show->sendText(text) || c.agent->receiveText(&got, std::chrono::milliseconds(0))) {
      state.SkipWithError("round trip failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SendReceiveText)->Arg(1024)->Arg(65536);

void BM_X25519(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  uint8_t priv[32], pub[32], out[32];
  randombytes_buf(priv, sizeof priv);
  crypto_scalarmult_base(pub, priv);
  for (auto _ : state) {
    if (crypto_scalarmult(out, priv, pub) != 0) state.SkipWithError("scalarmult");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519);

void BM_Seal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  std::string in(size_t(state.range(0)), 'a'), out(in.size() + 16, '\0');
  uint8_t key[32] = {1}, nonce[12] = {};
  for (auto _ : state) {
    unsigned long long len;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<uint8_t*>(out.data()), &len,
                                              reinterpret_cast<const uint8_t*>(in.data()),
                                              in.size(), nullptr, 0, nullptr, nonce, key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace deckwire

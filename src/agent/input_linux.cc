// Keys on a Linux desktop: the backend that fits the session, chosen at the first need
// and again after one fails. A Wayland session never gets XTest: it would reach only the
// windows of Xwayland while reporting success.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "agent/input.h"
#include "agent/key_backend.h"

namespace agent {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Error openBackend(std::unique_ptr<KeyBackend>* out) {
  bool wayland = !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
  if (wayland) {
    auto vk = openVirtualKeyboard(out);
    if (vk.ok()) return {};
    return vk;
  }
  if (!env("DISPLAY").empty()) return openXTest(out);
  return base::Error("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
}

class Keyboard {
 public:
  /// The backend, opened now when there is none.
  std::shared_ptr<KeyBackend> get(base::Error* why) {
    std::lock_guard<std::mutex> l(mu_);
    if (!backend_ || !backend_->alive()) {
      backend_.reset();
      std::unique_ptr<KeyBackend> b;
      reason_ = openBackend(&b);
      backend_ = std::move(b);
    }
    if (!backend_) *why = base::Error("can't press keys: " + reason_.text());
    return backend_;
  }

  /// Drops a backend that failed, so that the next use chooses again.
  void failed(const std::shared_ptr<KeyBackend>& b) {
    std::lock_guard<std::mutex> l(mu_);
    if (backend_ == b && !b->alive()) backend_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<KeyBackend> backend_;
  base::Error reason_;
};

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

}  // namespace

bool keyboardAvailable() {
  base::Error why;
  return keyboard().get(&why) != nullptr;
}

deckwire::Error sendInput(const std::vector<input>& events) {
  if (events.empty()) return {};
  base::Error why;
  auto b = keyboard().get(&why);
  if (!b) return why;
  base::Error err = b->prepare(events);
  if (err.ok()) {
    err = send(events, [&b](uint32_t n, const input* first, int, std::string* why) {
      return b->insert(n, first, why);
    });
  }
  b->finish();
  if (err) keyboard().failed(b);
  return err;
}

}  // namespace agent

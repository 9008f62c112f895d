// Keys on a Linux desktop: the backend that fits the session, chosen at the first need
// and again after one fails. A Wayland session never gets XTest: it would reach only the
// windows of Xwayland while reporting success.
#include "agent/keys/input.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/keys/desktop_session_linux.h"
#include "agent/keys/key_backend_linux.h"
#include "base/env.h"

namespace agent {
namespace {

// The agent folder, where the portal's restore token is kept; set before the first use.
const base::Folder* agentFolder = nullptr;

constexpr std::chrono::seconds kAnswerWait{2};
constexpr const char* kStopping = "the agent is stopping";

std::mutex sendMu;
KeyEvents owed;  // releases a cut-short send could not make, sent first next time
std::atomic<bool> stopping{false};

base::Error openBackend(std::unique_ptr<KeyBackend>* out, std::string* fallback) {
  fallback->clear();
  auto session = desktopSession(base::getEnv("WAYLAND_DISPLAY"), base::getEnv("XDG_SESSION_TYPE"),
                                base::getEnv("DISPLAY"));
  if (session == DesktopSession::kWayland) {
    auto vk = openVirtualKeyboard(out);
    if (vk.ok()) return {};
    // GNOME and KDE offer no virtual keyboard: their portal instead.
    if (!agentFolder || openPortal(*agentFolder, out)) return vk;
    *fallback = vk.text();
    return {};
  }
  if (session == DesktopSession::kX11) return openXTest(out);
  return base::Error("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
}

class Keyboard {
 public:
  /// The backend, opened now when there is none; with retry, also when the last one was
  /// refused (a request is a person asking again, a hello is not).
  std::shared_ptr<KeyBackend> get(bool retry, base::Error* why) {
    std::lock_guard<std::mutex> l(mu_);
    if (backend_ && retry && backend_->mayAskAgain()) {
      backend_.reset();
    } else if (backend_ && backend_->check() == KeyAccess::kLost && !backend_->needsConsent()) {
      backend_.reset();
    }
    if (!backend_) {
      std::unique_ptr<KeyBackend> b;
      reason_ = openBackend(&b, &fallback_);
      backend_ = std::move(b);
      // A portal that restores its session or cannot be reached answers at once; a
      // consent dialog is not waited for.
      auto until = std::chrono::steady_clock::now() + kAnswerWait;
      while (backend_ && backend_->access() == KeyAccess::kAsking &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!backend_) {
      *why = base::Error("can't press keys: " + reason_.text());
    } else if (auto err = backend_->why()) {
      std::string text = err.text();
      if (backend_->access() == KeyAccess::kRefused && !fallback_.empty())
        text = fallback_ + ", and " + text;
      *why = base::Error("can't press keys: " + text);
    }
    return backend_;
  }

  /// Ends the backend: what it changed is put back and its connection closed.
  void drop() {
    std::shared_ptr<KeyBackend> gone;
    {
      std::lock_guard<std::mutex> l(mu_);
      gone = std::move(backend_);
    }
    // Put back outside the lock: a hello meanwhile gets its answer.
  }

  /// Drops a backend that failed, so that the next use chooses again.
  void failed(const std::shared_ptr<KeyBackend>& b) {
    std::lock_guard<std::mutex> l(mu_);
    if (backend_ == b && b->check() == KeyAccess::kLost && !b->needsConsent()) backend_.reset();
  }

  std::string note() {
    std::lock_guard<std::mutex> l(mu_);
    return backend_ ? backend_->note() : std::string();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<KeyBackend> backend_;
  base::Error reason_;
  std::string fallback_;  // why the first choice failed, when a second one is in use
};

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

}  // namespace

bool connectionClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

void startKeyboard(const base::Folder& agentDir) {
  agentFolder = &agentDir;
  base::Error why;
  keyboard().get(false, &why);
}

base::Error canType(std::string_view text) {
  base::Error why;
  auto b = keyboard().get(false, &why);
  if (!b) return {};
  KeyEvents events;
  textEvents(text, &events);
  return b->canType(typedChars(events));
}

base::Error keysReady() {
  base::Error why;
  keyboard().get(true, &why);
  return why;
}

std::string keysNote() { return keyboard().note(); }

bool keyboardAvailable() {
  base::Error why;
  keyboard().get(false, &why);
  return why.ok();
}

base::Error sendEvents(const KeyEvents& events) {
  if (events.empty()) return {};
  // Senders take turns from prepare to finish, so one list's bindings and state never
  // meet another's; the releases a cut-short send owes are the keyboard's, whichever
  // backend serves it next.
  std::lock_guard<std::mutex> lock(sendMu);
  if (stopping.load()) return base::Error(kStopping);
  base::Error why;
  auto b = keyboard().get(true, &why);
  if (why) return why;
  base::Error err = b->prepare(events);
  if (err.ok()) {
    auto insert = [&b](uint32_t n, const KeyEvent* first, std::string* why) {
      return b->insert(n, first, why);
    };
    // The backends' own reasons say what failed: no advice to add.
    err = send(events, insert, costOnePerEvent, &owed, "");
  }
  b->finish();
  if (err) keyboard().failed(b);
  return err;
}

bool keyboardStopping() { return stopping.load(); }

void stopKeyboard() {
  stopping.store(true);
  // Waits for a send under way: it stops at a character boundary, releases what it
  // pressed and puts back what it changed.
  std::lock_guard<std::mutex> lock(sendMu);
  keyboard().drop();
}

}  // namespace agent

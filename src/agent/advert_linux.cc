// The advertisement through the system's Avahi daemon, over the Avahi client library on
// a poll thread of its own.
#include "agent/advert.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/os.h"
#include "base/log.h"
#include "base/text.h"
#include "deckwire/protocol.h"

namespace agent {
namespace {

// Probing takes about a second; a daemon that has not settled the name by then is not
// going to.
constexpr auto kConfirmWait = std::chrono::seconds(5);
// How often a client is made again while the system bus itself is away; a client waits
// for the daemon by itself.
constexpr unsigned kRetryMs = 5000;

constexpr char kLost[] =
    "the network advertisement stopped with avahi-daemon; serving on, and advertising again once "
    "it is back";
constexpr char kBack[] = "advertised on the network again";

// Avahi calls back on its poll thread with the poll's lock held, and, during
// avahi_client_new, on the caller's thread. Only those callbacks and the code before the
// thread starts or after it stops touch the Avahi objects; the outcome that the waiting
// caller reads sits under mu_.
//
// Once registered, the advertisement outlives the daemon: when it goes away (a restart,
// an upgrade) the client is made again and waits for it, and the instance is registered
// again when it is back.
class AvahiAdvertisement final : public Advertisement {
 public:
  AvahiAdvertisement(std::string name, uint16_t port)
      : wanted_(name), name_(std::move(name)), port_(port) {}
  ~AvahiAdvertisement() override { close(); }

  base::Error start();

 private:
  static void onClient(AvahiClient* c, AvahiClientState state, void* self);
  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self);
  static void onRetry(AvahiTimeout* t, void* self);
  void lost();
  void reconnect();
  void retryIn(unsigned ms);
  void established();
  void publish(AvahiClient* c);
  void rename();
  void settle(base::Error err);
  void close();

  const std::string wanted_;
  std::string name_;       // the name being registered, after any renames
  std::string confirmed_;  // the name the daemon last confirmed
  const uint16_t port_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  // On the poll thread only: registered once (so a failure is a loss, not a refusal),
  // and away since the last loss.
  bool registered_ = false;
  bool away_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  base::Error result_;
};

base::Error avahiError(int code) { return base::Error(avahi_strerror(code)); }

base::Error AvahiAdvertisement::start() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return base::Error("avahi: cannot make an event loop");
  int code = 0;
  client_ =
      avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), onClient, this, &code);
  if (!client_) return avahiError(code);
  if (avahi_threaded_poll_start(poll_) < 0)
    return base::Error("avahi: cannot start the event loop");

  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kConfirmWait, [this] { return settled_; }))
    return base::Error("the responder did not confirm the name within 5 seconds");
  return result_;
}

void AvahiAdvertisement::onClient(AvahiClient* c, AvahiClientState state, void* p) {
  auto* self = static_cast<AvahiAdvertisement*>(p);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      self->publish(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is renaming its host; our records go back once it runs again.
      if (self->group_) avahi_entry_group_reset(self->group_);
      break;
    case AVAHI_CLIENT_FAILURE:
      if (self->registered_) {
        self->lost();
      } else {
        self->settle(avahiError(avahi_client_errno(c)));
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

void AvahiAdvertisement::onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* p) {
  auto* self = static_cast<AvahiAdvertisement*>(p);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      self->established();
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another host holds the name: take the next one, as every responder does.
      self->rename();
      avahi_entry_group_reset(g);
      self->publish(avahi_entry_group_get_client(g));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      self->settle(avahiError(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void AvahiAdvertisement::established() {
  if (name_ != wanted_ && name_ != confirmed_)
    base::logLine("advertised as " + base::quote(name_) + ": the name was taken on the network");
  confirmed_ = name_;
  if (away_) base::logLine(kBack);
  away_ = false;
  registered_ = true;
  settle({});
}

// A failed client is dead for good (the daemon went away, or the bus did). It is not
// freed inside its own callback: a timeout on the poll makes the new one.
void AvahiAdvertisement::lost() {
  if (!away_) base::logLine(kLost);
  away_ = true;
  retryIn(0);
}

void AvahiAdvertisement::onRetry(AvahiTimeout*, void* p) {
  static_cast<AvahiAdvertisement*>(p)->reconnect();
}

void AvahiAdvertisement::reconnect() {
  // Freeing the client frees its entry group.
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  group_ = nullptr;
  int code = 0;
  client_ =
      avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, onClient, this, &code);
  if (!client_) retryIn(kRetryMs);
}

void AvahiAdvertisement::retryIn(unsigned ms) {
  struct timeval when;
  avahi_elapse_time(&when, ms, 0);
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (retry_) {
    api->timeout_update(retry_, &when);
  } else {
    retry_ = api->timeout_new(api, &when, onRetry, this);
  }
}

void AvahiAdvertisement::publish(AvahiClient* c) {
  if (!group_) {
    group_ = avahi_entry_group_new(c, onGroup, this);
    if (!group_) return settle(avahiError(avahi_client_errno(c)));
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  const std::string os = std::string("os=") + kOS;
  for (;;) {
    int code = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AvahiPublishFlags(0), name_.c_str(),
                                             deckwire::kServiceType, nullptr, nullptr, port_, "v=1",
                                             os.c_str(), static_cast<char*>(nullptr));
    if (code == AVAHI_ERR_COLLISION) {  // taken by another service of this same daemon
      rename();
      continue;
    }
    if (code < 0) return settle(avahiError(code));
    break;
  }
  if (int code = avahi_entry_group_commit(group_); code < 0) settle(avahiError(code));
}

void AvahiAdvertisement::rename() {
  char* alt = avahi_alternative_service_name(name_.c_str());
  name_ = alt;
  avahi_free(alt);
}

void AvahiAdvertisement::settle(base::Error err) {
  std::lock_guard lock(mu_);
  if (settled_) return;
  settled_ = true;
  result_ = std::move(err);
  cv_.notify_all();
}

void AvahiAdvertisement::close() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  // The poll frees its timeouts with itself.
  // Freeing the client frees its entry group, which the daemon withdraws with goodbye
  // records.
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
  client_ = nullptr;
  group_ = nullptr;
  poll_ = nullptr;
}

}  // namespace

base::Error advertise(const std::string& name, uint16_t port, std::unique_ptr<Advertisement>* out) {
  out->reset();
  if (base::Error err = checkAdvertisement(name, port)) return err;
  auto ad = std::make_unique<AvahiAdvertisement>(name, port);
  if (base::Error err = ad->start()) return err;
  *out = std::move(ad);
  return {};
}

}  // namespace agent

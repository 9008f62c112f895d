// The advertisement through the DNS-SD calls of dnsapi.dll. Where they are missing (as
// under Wine) the agent goes without the advertisement.
#include "agent/advert.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "agent/os.h"
#include "base/dnssd_win.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide_win.h"
#include "deckwire/protocol.h"

namespace agent {
namespace {

constexpr auto kConfirmWait = std::chrono::seconds(5);
constexpr auto kWithdrawWait = std::chrono::seconds(2);

// One registration: the request the responder was given and what its callbacks report.
// The callbacks run on the responder's threads. When the responder may still call back
// (it did not answer in time) the registration is left allocated on purpose.
class Registration {
 public:
  explicit Registration(PDNS_SERVICE_INSTANCE inst);
  ~Registration();

  DNS_SERVICE_REGISTER_REQUEST req{};
  // Valid until the registration is cancelled, as the responder may use it until then.
  DNS_SERVICE_CANCEL cancel{};

  void done(DWORD status, std::string name) {
    std::lock_guard lock(mu_);
    status_ = status;
    name_ = std::move(name);
    ++calls_;
    cv_.notify_all();
  }
  // Waits for callback number n; false after timeout.
  bool wait(int n, std::chrono::milliseconds timeout, DWORD* status, std::string* name) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return calls_ >= n; })) return false;
    *status = status_;
    if (name) *name = name_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  DWORD status_ = 0;
  std::string name_;
};

VOID WINAPI onRegistered(DWORD status, PVOID ctx, PDNS_SERVICE_INSTANCE inst) {
  std::string name;
  if (inst) {
    if (inst->pszInstanceName) name = base::firstLabel(inst->pszInstanceName);
    base::dnsSd().freeInstance(inst);
  }
  static_cast<Registration*>(ctx)->done(status, std::move(name));
}

Registration::Registration(PDNS_SERVICE_INSTANCE inst) {
  req.Version = DNS_QUERY_REQUEST_VERSION1;
  req.InterfaceIndex = 0;  // every interface
  req.pServiceInstance = inst;
  req.pRegisterCompletionCallback = onRegistered;
  req.pQueryContext = this;
  req.hCredentials = nullptr;
  req.unicastEnabled = FALSE;
}

Registration::~Registration() { base::dnsSd().freeInstance(req.pServiceInstance); }

// Deregisters and waits for the responder's answer. The registration is freed unless the
// responder may still call back.
void withdraw(Registration* reg) {
  DWORD status = 0;
  if (base::dnsSd().deregisterService(&reg->req, nullptr) == base::kDnsRequestPending &&
      !reg->wait(2, kWithdrawWait, &status, nullptr))
    return;  // the responder may still call back: leave it what it points at
  delete reg;
}

// The registration that is up, withdrawn by whichever comes first: the advertisement's end
// or a console event. The lock is held through the withdrawal, so the second one finds it
// done.
std::mutex liveMu;
Registration* live = nullptr;

void withdrawLive() {
  std::lock_guard lock(liveMu);
  if (live) withdraw(std::exchange(live, nullptr));
}

// The console's close, Ctrl+C and Ctrl+Break end the process without unwinding it.
// Withdrawing first tells the Shows at once that the agent is gone, instead of leaving
// them a dead entry until its records expire. Sign-out and shut-down never come here: a
// process that has loaded user32 (SendInput is there) counts as a windowed program and is
// ended without these events, and its entry lapses with its records. Nothing else is lost
// then: what the agent keeps (its key, the scripts file) is on disk from its start on.
BOOL WINAPI onConsoleEvent(DWORD) {
  withdrawLive();
  base::flushLog();
  return FALSE;  // the system's own handler then ends the process
}

class WinAdvertisement final : public Advertisement {
 public:
  explicit WinAdvertisement(Registration* reg) {
    {
      std::lock_guard lock(liveMu);
      live = reg;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
  ~WinAdvertisement() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    withdrawLive();
  }
};

// Registers and waits for the responder's answer.
base::Error registerInstance(Registration* reg, const std::string& wanted) {
  DWORD st = base::dnsSd().registerService(&reg->req, &reg->cancel);
  if (st != base::kDnsRequestPending) {
    delete reg;
    return base::Error("the responder refused the registration (" + base::systemMessage(st) + ")");
  }
  DWORD status = 0;
  std::string name;
  if (!reg->wait(1, kConfirmWait, &status, &name)) {
    if (base::dnsSd().registerCancel) base::dnsSd().registerCancel(&reg->cancel);
    return base::Error("the responder did not confirm the name within 5 seconds");
  }
  if (status != ERROR_SUCCESS) {
    delete reg;
    return base::Error(base::systemMessage(status));
  }
  if (!name.empty() && name != wanted)
    base::logLine("advertised as " + base::quote(name) + ": the name was taken on the network");
  return {};
}

}  // namespace

base::Error advertise(const std::string& name, uint16_t port, std::unique_ptr<Advertisement>* out) {
  out->reset();
  if (base::Error err = checkAdvertisement(name, port)) return err;
  const base::DnsSd& d = base::dnsSd();
  if (base::Error err = base::needDnsSd(
          {{"DnsServiceRegister", reinterpret_cast<const void*>(d.registerService)},
           {"DnsServiceDeRegister", reinterpret_cast<const void*>(d.deregisterService)},
           {"DnsServiceConstructInstance", reinterpret_cast<const void*>(d.constructInstance)},
           {"DnsServiceFreeInstance", reinterpret_cast<const void*>(d.freeInstance)}}))
    return err;

  std::wstring full = base::escapeLabel(base::widen(name)) +
                      base::widen(std::string(".") + deckwire::kServiceType + ".local");
  std::string host = base::hostName();
  if (host.empty()) return base::Error("no host name for the instance");
  std::wstring hostFull = base::widen(host + ".local");
  PCWSTR keys[] = {L"v", L"os"};
  std::wstring os = base::widen(kOS);
  PCWSTR values[] = {L"1", os.c_str()};
  PDNS_SERVICE_INSTANCE inst = d.constructInstance(full.c_str(), hostFull.c_str(), nullptr, nullptr,
                                                   port, 0, 0, 2, keys, values);
  if (!inst) return base::Error("the responder cannot describe the instance");

  auto* reg = new Registration(inst);
  if (base::Error err = registerInstance(reg, name)) return err;
  *out = std::make_unique<WinAdvertisement>(reg);
  return {};
}

}  // namespace agent

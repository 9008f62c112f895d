// Finding agents through the DNS-SD calls of dnsapi.dll: a browse for the service type,
// and a resolve for each instance it reports, until the wait is over.
#include "show/browse.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/dnssd_win.h"
#include "base/log.h"
#include "base/wide_win.h"
#include "deckwire/protocol.h"
#include "show/found.h"

namespace {

using base::dnsSd;
using Clock = std::chrono::steady_clock;

struct Browse;

// One resolve. Its request must outlive the call, and its cancel handle is used only while
// no answer has come: a handle is no longer the responder's once its request is over.
struct Resolve {
  Browse* browse = nullptr;
  std::wstring query;
  DNS_SERVICE_RESOLVE_REQUEST req{};
  DNS_SERVICE_CANCEL cancel{};
  bool answered = false;  // guarded by browse->mu
};

// Filled by the responder's threads. It is never freed, nor are its resolves: a callback
// may still arrive after a cancel, and the program ends right after the browse.
struct Browse {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::wstring> seen;  // instance names in the order the browse reported them
  std::map<std::string, show::Found> found;
  std::vector<Resolve*> resolves;  // the ones started
  DWORD failure = 0;
};

std::string ip4Text(const IP4_ADDRESS* a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, a, buf, sizeof buf);
  return buf;
}

std::string ip6Text(const IP6_ADDRESS* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a, buf, sizeof buf);
  return buf;
}

VOID WINAPI onBrowsed(DWORD status, PVOID ctx, PDNS_RECORD records) {
  auto* b = static_cast<Browse*>(ctx);
  {
    std::lock_guard lock(b->mu);
    if (status != ERROR_SUCCESS) b->failure = status;
    for (PDNS_RECORD r = records; r; r = r->pNext)
      if (r->wType == DNS_TYPE_PTR && r->Data.PTR.pNameHost)
        b->seen.emplace_back(r->Data.PTR.pNameHost);
  }
  if (records) dnsSd().dnsFree(records, DnsFreeRecordList);
  b->cv.notify_all();
}

VOID WINAPI onResolved(DWORD status, PVOID ctx, PDNS_SERVICE_INSTANCE inst) {
  auto* r = static_cast<Resolve*>(ctx);
  Browse* b = r->browse;
  {
    std::lock_guard lock(b->mu);
    r->answered = true;
  }
  if (status == ERROR_SUCCESS && inst && inst->pszInstanceName) {
    show::Found f;
    f.name = base::firstLabel(inst->pszInstanceName);
    f.port = inst->wPort;
    if (inst->ip4Address) {
      f.address = ip4Text(inst->ip4Address);
      f.ipv4 = true;
    } else if (inst->ip6Address) {
      f.address = ip6Text(inst->ip6Address);
    }
    for (DWORD i = 0; i < inst->dwPropertyCount; ++i)
      if (inst->keys[i] && inst->values[i] && std::wstring_view(inst->keys[i]) == L"os")
        f.os = base::narrow(inst->values[i]);
    std::lock_guard lock(b->mu);
    auto it = b->found.find(f.name);
    if (!f.address.empty() && (it == b->found.end() || (f.ipv4 && !it->second.ipv4)))
      b->found[f.name] = f;
  }
  if (inst) dnsSd().freeInstance(inst);
}

int fail(const std::string& why) {
  base::writeErr("cannot browse the network (" + why + ")\n");
  return 2;
}

// Starts a resolve of an instance the browse reported.
void resolve(Browse* b, std::wstring name) {
  auto* r = new Resolve;
  r->browse = b;
  r->query = std::move(name);
  r->req.Version = DNS_QUERY_REQUEST_VERSION1;
  r->req.InterfaceIndex = 0;
  r->req.QueryName = r->query.data();
  r->req.pResolveCompletionCallback = onResolved;
  r->req.pQueryContext = r;
  if (dnsSd().resolve(&r->req, &r->cancel) != base::kDnsRequestPending) return;
  std::lock_guard lock(b->mu);
  b->resolves.push_back(r);
}

// Cancels the resolves that have not answered.
void cancelOpenResolves(Browse* b) {
  std::vector<Resolve*> open;
  {
    std::lock_guard lock(b->mu);
    for (Resolve* r : b->resolves)
      if (!r->answered) open.push_back(r);
  }
  // Not under the lock: a cancel may wait for a callback that takes it.
  for (Resolve* r : open) dnsSd().resolveCancel(&r->cancel);
}

}  // namespace

int runBrowse(std::chrono::milliseconds wait) {
  const base::DnsSd& d = dnsSd();
  if (base::Error err = base::needDnsSd(
          {{"DnsServiceBrowse", reinterpret_cast<const void*>(d.browse)},
           {"DnsServiceBrowseCancel", reinterpret_cast<const void*>(d.browseCancel)},
           {"DnsServiceResolve", reinterpret_cast<const void*>(d.resolve)},
           {"DnsServiceFreeInstance", reinterpret_cast<const void*>(d.freeInstance)},
           {"DnsFree", reinterpret_cast<const void*>(d.dnsFree)}}))
    return fail(err.text());

  auto* b = new Browse;
  static const std::wstring type = base::widen(std::string(deckwire::kServiceType) + ".local");
  DNS_SERVICE_BROWSE_REQUEST req{};
  req.Version = DNS_QUERY_REQUEST_VERSION1;
  req.InterfaceIndex = 0;
  req.QueryName = type.c_str();
  req.pBrowseCallback = onBrowsed;
  req.pQueryContext = b;
  DNS_SERVICE_CANCEL browseCancel{};
  if (DNS_STATUS st = d.browse(&req, &browseCancel); st != base::kDnsRequestPending)
    return fail(base::systemMessage(st));

  std::set<std::wstring> asked;
  auto deadline = Clock::now() + wait;
  std::unique_lock lock(b->mu);
  while (!b->failure) {
    for (size_t i = 0; i < b->seen.size(); ++i) {
      if (!asked.insert(b->seen[i]).second) continue;
      std::wstring name = b->seen[i];
      lock.unlock();
      resolve(b, std::move(name));
      lock.lock();
    }
    b->seen.clear();
    if (b->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  DWORD failure = b->failure;
  std::vector<show::Found> list;
  for (auto& [name, f] : b->found) list.push_back(f);
  lock.unlock();

  d.browseCancel(&browseCancel);
  if (d.resolveCancel) cancelOpenResolves(b);
  if (failure && list.empty()) return fail(base::systemMessage(failure));
  return show::printFound(std::move(list), wait);
}

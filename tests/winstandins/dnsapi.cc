// A test-only dnsapi.dll with the DNS-SD calls that Wine's lacks. It records every call
// with its decoded arguments and answers as the Windows responder does: the call returns
// DNS_REQUEST_PENDING and the completion arrives on another thread. Wine loads it in place
// of its own only where a test asks (WINEDLLOVERRIDES=dnsapi=n and this file as the
// prefix's system32\dnsapi.dll); it is never shipped.
//
// Set through the environment:
//   DECK_DNSSD_LOG     the file that gets one JSON object a line for each call and callback
//   DECK_DNSSD_STATUS  the status the registration's callback reports (decimal; default 0),
//                      or "never": no callback until the registration is cancelled
//   DECK_DNSSD_RENAME  the instance name the registration's callback reports, as after a
//                      name conflict on the network
//   DECK_DNSSD_FOUND   a UTF-8 file of the instances a browse finds, one a line:
//                      name<TAB>address<TAB>port<TAB>os; the address "silent" makes one
//                      that no resolve gets an answer for
#include <windows.h>
#include <winsock2.h>
#include <windns.h>
#include <ws2tcpip.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "record.h"

namespace {

using standin::quoted;

constexpr DWORD kRequestPending = 9506;  // DNS_REQUEST_PENDING
constexpr DWORD kCallbackDelayMs = 20;

std::mutex mu;                    // guards the sets below and the log file
std::set<void*> liveInstances;    // instances handed out and not yet freed
std::set<void*> liveRecordLists;  // browse results handed out and not yet freed
std::set<void*> registered;       // registration requests not yet withdrawn

void record(const std::string& fields) {
  static const std::wstring file = standin::envVar(L"DECK_DNSSD_LOG");
  std::lock_guard lock(mu);
  standin::appendLine(file, "{" + fields + ",\"thread\":" + std::to_string(GetCurrentThreadId()) +
                                ",\"pid\":" + std::to_string(GetCurrentProcessId()) + "}");
}

std::string flag(const char* name, bool on) {
  return std::string(",\"") + name + "\":" + (on ? "true" : "false");
}
std::string number(const char* name, unsigned long long v) {
  return std::string(",\"") + name + "\":" + std::to_string(v);
}

// Runs fn on a thread of its own a moment after the call that asked for it returned.
void later(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* f = static_cast<std::function<void()>*>(p);
        Sleep(kCallbackDelayMs);
        (*f)();
        delete f;
        return 0;
      },
      job, 0, nullptr);
  if (t) CloseHandle(t);
}

// ---- instances: one allocation holding the structure and every text it points at

struct OwnedInstance {
  DNS_SERVICE_INSTANCE inst{};  // first, so the structure's address is the allocation's
  std::wstring name, host;
  IP4_ADDRESS ip4 = 0;
  IP6_ADDRESS ip6{};
  std::vector<std::wstring> keys, values;
  std::vector<PWSTR> keyPtrs, valuePtrs;
};

PDNS_SERVICE_INSTANCE makeInstance(const wchar_t* name, const wchar_t* host, const IP4_ADDRESS* ip4,
                                   const IP6_ADDRESS* ip6, WORD port, WORD priority, WORD weight,
                                   const std::vector<std::wstring>& keys,
                                   const std::vector<std::wstring>& values, DWORD interfaceIndex) {
  auto* o = new OwnedInstance;
  if (name) o->name = name;
  if (host) o->host = host;
  o->keys = keys;
  o->values = values;
  o->inst.pszInstanceName = name ? o->name.data() : nullptr;
  o->inst.pszHostName = host ? o->host.data() : nullptr;
  if (ip4) o->ip4 = *ip4, o->inst.ip4Address = &o->ip4;
  if (ip6) o->ip6 = *ip6, o->inst.ip6Address = &o->ip6;
  o->inst.wPort = port;
  o->inst.wPriority = priority;
  o->inst.wWeight = weight;
  for (size_t i = 0; i < o->keys.size(); ++i) {
    o->keyPtrs.push_back(o->keys[i].data());
    o->valuePtrs.push_back(o->values[i].data());
  }
  o->inst.dwPropertyCount = static_cast<DWORD>(o->keys.size());
  o->inst.keys = o->keyPtrs.empty() ? nullptr : o->keyPtrs.data();
  o->inst.values = o->valuePtrs.empty() ? nullptr : o->valuePtrs.data();
  o->inst.dwInterfaceIndex = interfaceIndex;
  std::lock_guard lock(mu);
  liveInstances.insert(o);
  return &o->inst;
}

std::vector<std::wstring> texts(PWSTR* list, DWORD n) {
  std::vector<std::wstring> out;
  for (DWORD i = 0; i < n; ++i) out.emplace_back(list && list[i] ? list[i] : L"");
  return out;
}

PDNS_SERVICE_INSTANCE copyInstance(const DNS_SERVICE_INSTANCE& i, const wchar_t* name) {
  return makeInstance(name, i.pszHostName, i.ip4Address, i.ip6Address, i.wPort, i.wPriority,
                      i.wWeight, texts(i.keys, i.dwPropertyCount),
                      texts(i.values, i.dwPropertyCount), i.dwInterfaceIndex);
}

std::string addressText(int family, const void* a) {
  if (!a) return "null";
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, const_cast<void*>(a), buf, sizeof buf);
  return quoted(buf);
}

std::string instanceFields(const DNS_SERVICE_INSTANCE* i) {
  if (!i) return ",\"instance\":null";
  std::string s =
      ",\"instance\":" + quoted(i->pszInstanceName) + ",\"host\":" + quoted(i->pszHostName);
  s += ",\"ip4\":" + addressText(AF_INET, i->ip4Address) +
       ",\"ip6\":" + addressText(AF_INET6, i->ip6Address);
  s += number("port", i->wPort) + number("priority", i->wPriority) + number("weight", i->wWeight);
  s += number("instanceInterface", i->dwInterfaceIndex) + ",\"txt\":[";
  for (DWORD k = 0; k < i->dwPropertyCount; ++k) {
    if (k) s += ",";
    s += "[" + quoted(i->keys ? i->keys[k] : nullptr) + "," +
         quoted(i->values ? i->values[k] : nullptr) + "]";
  }
  return s + "]";
}

// ---- what a browse finds

struct Found {
  std::wstring name, host, os;
  IP4_ADDRESS ip4 = 0;
  IP6_ADDRESS ip6{};
  bool isIp4 = false;
  bool silent = false;  // the browse reports it, a resolve never gets an answer
  WORD port = 0;
};

std::wstring fullName(const std::wstring& name) {
  std::wstring out;
  for (wchar_t c : name) {
    if (c == L'.' || c == L'\\') out += L'\\';
    out += c;
  }
  return out + L"._kestu8-deck._tcp.local";
}

std::vector<Found> foundInstances() {
  std::vector<Found> out;
  std::wstring text = standin::utf16(standin::readFile(standin::envVar(L"DECK_DNSSD_FOUND")));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(at, end - at);
    at = end + 1;
    std::vector<std::wstring> f;
    for (size_t p = 0;;) {
      size_t tab = line.find(L'\t', p);
      f.push_back(line.substr(p, tab == std::wstring::npos ? std::wstring::npos : tab - p));
      if (tab == std::wstring::npos) break;
      p = tab + 1;
    }
    if (f.size() != 4) continue;
    Found one;
    one.name = f[0];
    one.host = L"host-" + std::to_wstring(out.size()) + L".local";
    one.os = f[3];
    one.port = static_cast<WORD>(_wtoi(f[2].c_str()));
    std::string addr = standin::utf8(f[1]);
    one.silent = addr == "silent";
    one.isIp4 = inet_pton(AF_INET, addr.c_str(), &one.ip4) == 1;
    if (!one.silent && !one.isIp4 && inet_pton(AF_INET6, addr.c_str(), &one.ip6) != 1) continue;
    out.push_back(one);
  }
  return out;
}

// A browse result as Windows gives it: the PTR record with the SRV, TXT and address
// records beside it, in one list that the caller frees with DnsFree.
struct OwnedRecords {
  DNS_RECORDW recs[4]{};  // first, so the list's head is the allocation's address
  std::wstring type, instance, host, v = L"v=1", os;
};

PDNS_RECORD browseRecords(const Found& f, const wchar_t* type) {
  auto* o = new OwnedRecords;
  o->type = type;
  o->instance = fullName(f.name);
  o->host = f.host;
  o->os = L"os=" + f.os;
  DNS_RECORDW* r = o->recs;
  for (int i = 0; i < 4; ++i) r[i].pNext = i < 3 ? &r[i + 1] : nullptr, r[i].dwTtl = 120;
  r[0].pName = o->type.data();
  r[0].wType = DNS_TYPE_PTR;
  r[0].Data.PTR.pNameHost = o->instance.data();
  r[1].pName = o->instance.data();
  r[1].wType = DNS_TYPE_SRV;
  r[1].Data.SRV.pNameTarget = o->host.data();
  r[1].Data.SRV.wPort = f.port;
  r[2].pName = o->instance.data();
  r[2].wType = DNS_TYPE_TEXT;
  r[2].Data.TXT.dwStringCount = 1;  // the structure holds one; the second is left out
  r[2].Data.TXT.pStringArray[0] = o->v.data();
  r[3].pName = o->host.data();
  if (f.isIp4) {
    r[3].wType = DNS_TYPE_A;
    r[3].Data.A.IpAddress = f.ip4;
  } else {
    r[3].wType = DNS_TYPE_AAAA;
    std::memcpy(&r[3].Data.AAAA.Ip6Address, &f.ip6, sizeof f.ip6);
  }
  std::lock_guard lock(mu);
  liveRecordLists.insert(o);
  return reinterpret_cast<PDNS_RECORD>(o->recs);
}

DWORD registerStatus() {
  std::wstring s = standin::envVar(L"DECK_DNSSD_STATUS");
  return s.empty() ? ERROR_SUCCESS : static_cast<DWORD>(wcstoul(s.c_str(), nullptr, 10));
}

std::string requestFields(ULONG version, ULONG interfaceIndex, const void* callback,
                          const void* context, const void* cancel) {
  return number("version", version) + number("interface", interfaceIndex) +
         flag("callback", callback) + flag("context", context) + flag("cancel", cancel);
}

// Requests still open, by the token put in the caller's DNS_SERVICE_CANCEL. An answer
// and a cancel race; whichever takes the request first makes the one final callback.
std::map<void*, std::function<void(DWORD)>> openRequests;  // the callback a cancel makes

void* openRequest(std::function<void(DWORD)> onCancel) {
  static intptr_t n = 0;
  std::lock_guard lock(mu);
  void* token = reinterpret_cast<void*>(++n);
  openRequests.emplace(token, std::move(onCancel));
  return token;
}

bool isOpen(void* token) {
  std::lock_guard lock(mu);
  return openRequests.count(token) == 1;
}

// Takes the request out of the open ones; false when it was answered or cancelled already.
bool closeRequest(void* token, std::function<void(DWORD)>* onCancel = nullptr) {
  std::lock_guard lock(mu);
  auto it = openRequests.find(token);
  if (it == openRequests.end()) return false;
  if (onCancel) *onCancel = std::move(it->second);
  openRequests.erase(it);
  return true;
}

// A cancel of an open request calls back with ERROR_CANCELLED; a cancel of one that has
// ended is recorded, so a test sees a handle used after its request was over.
DWORD cancelRequest(const char* call, PDNS_SERVICE_CANCEL cancel) {
  std::function<void(DWORD)> onCancel;
  bool open = cancel && closeRequest(cancel->reserved, &onCancel);
  record(std::string("\"call\":\"") + call + "\"" + flag("handle", cancel && cancel->reserved) +
         flag("open", open));
  if (!open) return ERROR_INVALID_PARAMETER;
  later([onCancel] { onCancel(ERROR_CANCELLED); });
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

PDNS_SERVICE_INSTANCE WINAPI DnsServiceConstructInstance(PCWSTR pServiceName, PCWSTR pHostName,
                                                         PIP4_ADDRESS pIp4, PIP6_ADDRESS pIp6,
                                                         WORD wPort, WORD wPriority, WORD wWeight,
                                                         DWORD dwPropertiesCount, PCWSTR* keys,
                                                         PCWSTR* values) {
  std::vector<std::wstring> k = texts(const_cast<PWSTR*>(keys), dwPropertiesCount);
  std::vector<std::wstring> v = texts(const_cast<PWSTR*>(values), dwPropertiesCount);
  PDNS_SERVICE_INSTANCE inst =
      makeInstance(pServiceName, pHostName, pIp4, pIp6, wPort, wPriority, wWeight, k, v, 0);
  record("\"call\":\"DnsServiceConstructInstance\"" + instanceFields(inst));
  return inst;
}

PDNS_SERVICE_INSTANCE WINAPI DnsServiceCopyInstance(PDNS_SERVICE_INSTANCE pOrig) {
  record("\"call\":\"DnsServiceCopyInstance\"" + instanceFields(pOrig));
  return pOrig ? copyInstance(*pOrig, pOrig->pszInstanceName) : nullptr;
}

VOID WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance) {
  bool known;
  {
    std::lock_guard lock(mu);
    known = liveInstances.erase(pInstance) == 1;
  }
  // A free of something never handed out, or freed already, is recorded and not done:
  // on Windows it would corrupt the heap.
  record("\"call\":\"DnsServiceFreeInstance\"" + flag("null", !pInstance) + flag("known", known));
  if (known) delete reinterpret_cast<OwnedInstance*>(pInstance);
}

DWORD WINAPI DnsServiceRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest,
                                PDNS_SERVICE_CANCEL pCancel) {
  std::string fields = "\"call\":\"DnsServiceRegister\"";
  if (!pRequest) {
    record(fields + ",\"request\":null" + number("result", ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  PDNS_SERVICE_REGISTER_REQUEST r = pRequest;
  fields += requestFields(r->Version, r->InterfaceIndex,
                          reinterpret_cast<void*>(r->pRegisterCompletionCallback), r->pQueryContext,
                          pCancel);
  // The cancel handle must stay valid until the registration is cancelled: one on the
  // caller's stack is gone once the caller returns.
  ULONG_PTR stackLow = 0, stackHigh = 0;
  GetCurrentThreadStackLimits(&stackLow, &stackHigh);
  auto at = reinterpret_cast<ULONG_PTR>(pCancel);
  fields += flag("credentials", r->hCredentials) + flag("unicast", r->unicastEnabled) +
            flag("cancelOnStack", pCancel && at >= stackLow && at < stackHigh) +
            instanceFields(r->pServiceInstance);
  if (r->Version != DNS_QUERY_REQUEST_VERSION1 || !r->pServiceInstance ||
      !r->pRegisterCompletionCallback) {
    record(fields + number("result", ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  {
    std::lock_guard lock(mu);
    registered.insert(r);
  }
  auto callback = r->pRegisterCompletionCallback;
  void* context = r->pQueryContext;
  void* token = openRequest([=](DWORD status) {
    record("\"call\":\"callback\",\"of\":\"DnsServiceRegister\"" + number("status", status));
    callback(status, context, nullptr);
  });
  if (pCancel) pCancel->reserved = token;
  record(fields + number("result", kRequestPending));
  DWORD status = registerStatus();
  std::wstring rename = standin::envVar(L"DECK_DNSSD_RENAME");
  if (standin::envVar(L"DECK_DNSSD_STATUS") == L"never") return kRequestPending;
  later([=] {
    if (!closeRequest(token)) return;
    // The request is read again here: the caller keeps it for as long as it is open.
    const DNS_SERVICE_INSTANCE& asked = *r->pServiceInstance;
    std::wstring name =
        rename.empty() ? (asked.pszInstanceName ? asked.pszInstanceName : L"") : fullName(rename);
    PDNS_SERVICE_INSTANCE answer = copyInstance(asked, name.c_str());
    record("\"call\":\"callback\",\"of\":\"DnsServiceRegister\"" + number("status", status) +
           ",\"name\":" + quoted(answer->pszInstanceName));
    callback(status, context, answer);
  });
  return kRequestPending;
}

DWORD WINAPI DnsServiceDeRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest,
                                  PDNS_SERVICE_CANCEL pCancel) {
  std::string fields = "\"call\":\"DnsServiceDeRegister\"";
  bool known = false;
  if (pRequest) {
    std::lock_guard lock(mu);
    known = registered.erase(pRequest) == 1;
  }
  fields += flag("registered", known);
  if (!known) {
    record(fields + number("result", ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  PDNS_SERVICE_REGISTER_REQUEST r = pRequest;
  fields += requestFields(r->Version, r->InterfaceIndex,
                          reinterpret_cast<void*>(r->pRegisterCompletionCallback), r->pQueryContext,
                          pCancel) +
            instanceFields(r->pServiceInstance);
  auto callback = r->pRegisterCompletionCallback;
  void* context = r->pQueryContext;
  void* token = openRequest([=](DWORD status) {
    record("\"call\":\"callback\",\"of\":\"DnsServiceDeRegister\"" + number("status", status));
    callback(status, context, nullptr);
  });
  if (pCancel) pCancel->reserved = token;
  record(fields + number("result", kRequestPending));
  later([=] {
    if (!closeRequest(token)) return;
    PDNS_SERVICE_INSTANCE answer =
        copyInstance(*r->pServiceInstance, r->pServiceInstance->pszInstanceName);
    record("\"call\":\"callback\",\"of\":\"DnsServiceDeRegister\"" +
           number("status", ERROR_SUCCESS));
    callback(ERROR_SUCCESS, context, answer);
  });
  return kRequestPending;
}

DWORD WINAPI DnsServiceRegisterCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return cancelRequest("DnsServiceRegisterCancel", pCancelHandle);
}

DNS_STATUS WINAPI DnsServiceBrowse(PDNS_SERVICE_BROWSE_REQUEST pRequest,
                                   PDNS_SERVICE_CANCEL pCancel) {
  std::string fields = "\"call\":\"DnsServiceBrowse\"";
  if (!pRequest || !pRequest->pBrowseCallback || pRequest->Version != DNS_QUERY_REQUEST_VERSION1 ||
      !pCancel) {
    if (pRequest)
      fields += requestFields(pRequest->Version, pRequest->InterfaceIndex,
                              reinterpret_cast<void*>(pRequest->pBrowseCallback),
                              pRequest->pQueryContext, pCancel);
    record(fields + number("result", ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  PDNS_SERVICE_BROWSE_REQUEST r = pRequest;
  fields += requestFields(r->Version, r->InterfaceIndex,
                          reinterpret_cast<void*>(r->pBrowseCallback), r->pQueryContext, pCancel) +
            ",\"query\":" + quoted(r->QueryName);
  std::wstring type = r->QueryName ? r->QueryName : L"";
  auto callback = r->pBrowseCallback;
  void* context = r->pQueryContext;
  void* token = openRequest([=](DWORD status) {
    record("\"call\":\"callback\",\"of\":\"DnsServiceBrowse\"" + number("status", status));
    callback(status, context, nullptr);
  });
  pCancel->reserved = token;
  record(fields + number("result", kRequestPending));
  // One callback an instance found, as the answers come in; the browse then stays open
  // until it is cancelled.
  for (const Found& f : foundInstances()) {
    later([=] {
      if (!isOpen(token)) return;
      PDNS_RECORD list = browseRecords(f, type.c_str());
      record("\"call\":\"callback\",\"of\":\"DnsServiceBrowse\"" + number("status", ERROR_SUCCESS) +
             ",\"ptr\":" + quoted(fullName(f.name).c_str()));
      callback(ERROR_SUCCESS, context, list);
    });
  }
  return kRequestPending;
}

DNS_STATUS WINAPI DnsServiceBrowseCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return cancelRequest("DnsServiceBrowseCancel", pCancelHandle);
}

DNS_STATUS WINAPI DnsServiceResolve(PDNS_SERVICE_RESOLVE_REQUEST pRequest,
                                    PDNS_SERVICE_CANCEL pCancel) {
  std::string fields = "\"call\":\"DnsServiceResolve\"";
  if (!pRequest || !pRequest->pResolveCompletionCallback ||
      pRequest->Version != DNS_QUERY_REQUEST_VERSION1 || !pRequest->QueryName || !pCancel) {
    record(fields + number("result", ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  PDNS_SERVICE_RESOLVE_REQUEST r = pRequest;
  fields += requestFields(r->Version, r->InterfaceIndex,
                          reinterpret_cast<void*>(r->pResolveCompletionCallback), r->pQueryContext,
                          pCancel) +
            ",\"query\":" + quoted(r->QueryName);
  std::wstring query = r->QueryName;
  auto callback = r->pResolveCompletionCallback;
  void* context = r->pQueryContext;
  void* token = openRequest([=](DWORD status) {
    record("\"call\":\"callback\",\"of\":\"DnsServiceResolve\"" + number("status", status));
    callback(status, context, nullptr);
  });
  pCancel->reserved = token;
  record(fields + number("result", kRequestPending));
  later([=] {
    for (const Found& f : foundInstances()) {
      if (_wcsicmp(fullName(f.name).c_str(), query.c_str()) != 0) continue;
      if (f.silent || !closeRequest(token)) return;  // open until cancelled, or cancelled
      PDNS_SERVICE_INSTANCE inst =
          makeInstance(query.c_str(), f.host.c_str(), f.isIp4 ? &f.ip4 : nullptr,
                       f.isIp4 ? nullptr : &f.ip6, f.port, 0, 0, {L"v", L"os"}, {L"1", f.os}, 0);
      record("\"call\":\"callback\",\"of\":\"DnsServiceResolve\"" +
             number("status", ERROR_SUCCESS));
      callback(ERROR_SUCCESS, context, inst);
      return;
    }
    if (!closeRequest(token)) return;
    record("\"call\":\"callback\",\"of\":\"DnsServiceResolve\"" + number("status", ERROR_TIMEOUT));
    callback(ERROR_TIMEOUT, context, nullptr);
  });
  return kRequestPending;
}

DNS_STATUS WINAPI DnsServiceResolveCancel(PDNS_SERVICE_CANCEL pCancelHandle) {
  return cancelRequest("DnsServiceResolveCancel", pCancelHandle);
}

VOID WINAPI DnsFree(PVOID pData, DNS_FREE_TYPE FreeType) {
  bool known;
  {
    std::lock_guard lock(mu);
    known = liveRecordLists.erase(pData) == 1;
  }
  record("\"call\":\"DnsFree\"" + number("type", FreeType) + flag("known", known));
  if (known && FreeType == DnsFreeRecordList) delete reinterpret_cast<OwnedRecords*>(pData);
}

// Wine's iphlpapi imports this one; nothing here needs the DNS servers' settings.
DNS_STATUS WINAPI DnsQueryConfig(DNS_CONFIG_TYPE, DWORD, PWSTR, PVOID, PVOID, PDWORD) {
  return ERROR_NOT_SUPPORTED;
}

}  // extern "C"

#pragma once
// The DNS-SD calls of dnsapi.dll (Windows 10 and later), looked up at run time so that
// programs still start where they are missing, as under Wine. Included only by Windows
// files.
#include <windows.h>
#include <windns.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

/// What the asynchronous calls return when they have started (DNS_REQUEST_PENDING,
/// missing from MinGW's headers).
constexpr DWORD kDnsRequestPending = 9506;

struct DnsSd {
  using RegisterFn = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);
  using CancelFn = DWORD(WINAPI*)(PDNS_SERVICE_CANCEL);
  using ConstructFn = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS, PIP6_ADDRESS,
                                                     WORD, WORD, WORD, DWORD, PCWSTR*, PCWSTR*);
  using FreeInstanceFn = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
  using BrowseFn = DNS_STATUS(WINAPI*)(PDNS_SERVICE_BROWSE_REQUEST, PDNS_SERVICE_CANCEL);
  using ResolveFn = DNS_STATUS(WINAPI*)(PDNS_SERVICE_RESOLVE_REQUEST, PDNS_SERVICE_CANCEL);
  using FreeFn = VOID(WINAPI*)(PVOID, DNS_FREE_TYPE);

  RegisterFn registerService = nullptr;
  RegisterFn deregisterService = nullptr;
  CancelFn registerCancel = nullptr;
  ConstructFn constructInstance = nullptr;
  FreeInstanceFn freeInstance = nullptr;
  BrowseFn browse = nullptr;
  CancelFn browseCancel = nullptr;
  ResolveFn resolve = nullptr;
  CancelFn resolveCancel = nullptr;
  FreeFn dnsFree = nullptr;
};

/// The calls, looked up at the first use; a missing one stays null, and all are null where
/// the library could not be loaded. The library stays loaded for the life of the process,
/// since the responder calls back into it.
const DnsSd& dnsSd();

/// Success when the library and every named call were found, else the reason:
/// "the system has no DNS-SD responder (dnsapi.dll lacks DnsServiceRegister)".
base::Error needDnsSd(std::initializer_list<std::pair<const char*, const void*>> calls);

/// A DNS name label from a text: dots and backslashes escaped, so that an instance name
/// with a dot stays one label ahead of the service type.
std::wstring escapeLabel(const std::wstring& s);
/// The first label of a full name ("Deck\.1._kestu8-deck._tcp.local" -> "Deck.1"), as UTF-8.
std::string firstLabel(const wchar_t* full);

}  // namespace base

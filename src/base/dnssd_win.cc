// Run-time lookup of dnsapi.dll's DNS-SD calls.
#include "base/dnssd_win.h"

#include <cwctype>

#include "base/wide_win.h"

namespace base {
namespace {

template <typename Fn>
void lookUp(HMODULE lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

DnsSd load() {
  DnsSd d;
  // From the system folder only, so that no dnsapi.dll beside the program stands in.
  d.lib = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!d.lib) {
    d.loadError =
        "the system has no DNS-SD responder (dnsapi.dll: " + systemMessage(GetLastError()) + ")";
    return d;
  }
  lookUp(d.lib, "DnsServiceRegister", &d.registerService);
  lookUp(d.lib, "DnsServiceDeRegister", &d.deregisterService);
  lookUp(d.lib, "DnsServiceRegisterCancel", &d.registerCancel);
  lookUp(d.lib, "DnsServiceConstructInstance", &d.constructInstance);
  lookUp(d.lib, "DnsServiceFreeInstance", &d.freeInstance);
  lookUp(d.lib, "DnsServiceBrowse", &d.browse);
  lookUp(d.lib, "DnsServiceBrowseCancel", &d.browseCancel);
  lookUp(d.lib, "DnsServiceResolve", &d.resolve);
  lookUp(d.lib, "DnsServiceResolveCancel", &d.resolveCancel);
  lookUp(d.lib, "DnsFree", &d.dnsFree);
  return d;
}

}  // namespace

const DnsSd& dnsSd() {
  static const DnsSd d = load();
  return d;
}

base::Error needDnsSd(std::initializer_list<std::pair<const char*, const void*>> calls) {
  const DnsSd& d = dnsSd();
  if (!d.lib) return base::Error(d.loadError);
  for (auto [name, fn] : calls)
    if (!fn)
      return base::Error(std::string("the system has no DNS-SD responder (dnsapi.dll lacks ") +
                         name + ")");
  return {};
}

std::wstring escapeLabel(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) {
    if (c == L'.' || c == L'\\') out += L'\\';
    out += c;
  }
  return out;
}

std::string firstLabel(const wchar_t* full) {
  // DNS presentation form: \X stands for X, and \DDD for the byte of that decimal value,
  // so a letter beyond ASCII may come as the several bytes of its UTF-8.
  std::string out;
  std::wstring plain;  // characters not yet added to out
  for (const wchar_t* p = full; *p && *p != L'.'; ++p) {
    if (*p != L'\\' || !p[1]) {
      plain += *p;
      continue;
    }
    if (iswdigit(p[1]) && iswdigit(p[2]) && iswdigit(p[3])) {
      int v = (p[1] - L'0') * 100 + (p[2] - L'0') * 10 + (p[3] - L'0');
      if (v < 256) {
        out += narrow(plain) + static_cast<char>(v);
        plain.clear();
        p += 3;
        continue;
      }
    }
    plain += *++p;
  }
  out += narrow(plain);
  return narrow(widen(out));  // bytes that make no UTF-8 become U+FFFD
}

}  // namespace base

// Run-time lookup of dnsapi.dll's DNS-SD calls.
#include "base/dnssd_win.h"

#include <cwctype>

#include "base/library.h"
#include "base/wide_win.h"

namespace base {
namespace {

constexpr const char* kDll = "dnsapi.dll";

// Each call on its own, as the system may have some and not others; a missing one stays
// null.
template <typename Fn>
void lookUp(const char* name, Fn* out) {
  (void)loadLibrary(kDll, nullptr, {{name, out}});
}

// From the system folder only, so that no dnsapi.dll beside the program stands in.
Error load(DnsSd* d) {
  if (Error err = loadLibrary(kDll, nullptr, {})) return err;
  lookUp("DnsServiceRegister", &d->registerService);
  lookUp("DnsServiceDeRegister", &d->deregisterService);
  lookUp("DnsServiceRegisterCancel", &d->registerCancel);
  lookUp("DnsServiceConstructInstance", &d->constructInstance);
  lookUp("DnsServiceFreeInstance", &d->freeInstance);
  lookUp("DnsServiceBrowse", &d->browse);
  lookUp("DnsServiceBrowseCancel", &d->browseCancel);
  lookUp("DnsServiceResolve", &d->resolve);
  lookUp("DnsServiceResolveCancel", &d->resolveCancel);
  lookUp("DnsFree", &d->dnsFree);
  return {};
}

const LibraryTable<DnsSd>& table() {
  static const LibraryTable<DnsSd> t(load);
  return t;
}

}  // namespace

const DnsSd& dnsSd() {
  static const DnsSd none;
  const DnsSd* d = &none;
  (void)table().get(&d);
  return *d;
}

base::Error needDnsSd(std::initializer_list<std::pair<const char*, const void*>> calls) {
  const DnsSd* d = nullptr;
  if (Error err = table().get(&d))
    return Error("the system has no DNS-SD responder (" + err.text() + ")");
  for (auto [name, fn] : calls)
    if (!fn)
      return Error("the system has no DNS-SD responder (" + std::string(kDll) + " lacks " + name +
                   ")");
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

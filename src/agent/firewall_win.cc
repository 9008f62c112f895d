#include "agent/firewall_win.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <thread>

#include "agent/desktop.h"
#include "base/env.h"
#include "base/wide_win.h"

namespace agent {
namespace {

template <class T>
class Com {
 public:
  ~Com() {
    if (p_) p_->Release();
  }
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::wstring expanded(const std::wstring& s) {
  DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
  if (n == 0) return s;
  std::wstring out(n, L'\0');
  out.resize(ExpandEnvironmentStringsW(s.c_str(), out.data(), n));
  if (!out.empty() && out.back() == L'\0') out.pop_back();
  return out;
}

base::Error comError(const char* call, HRESULT hr) { return base::winError(call, DWORD(hr)); }

base::Error readOnThisThread(std::vector<FirewallRule>* out) {
  Com<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.put()));
  if (FAILED(hr)) return comError("CoCreateInstance(NetFwPolicy2)", hr);
  Com<INetFwRules> rules;
  if (FAILED(hr = policy->get_Rules(rules.put())) || !rules.get())
    return comError("INetFwPolicy2::get_Rules", hr);
  Com<IUnknown> unknown;
  if (FAILED(hr = rules->get__NewEnum(unknown.put())) || !unknown.get())
    return comError("INetFwRules::get__NewEnum", hr);
  Com<IEnumVARIANT> each;
  if (FAILED(hr = unknown->QueryInterface(__uuidof(IEnumVARIANT),
                                          reinterpret_cast<void**>(each.put()))))
    return comError("IEnumVARIANT", hr);
  for (;;) {
    VARIANT v;
    VariantInit(&v);
    ULONG got = 0;
    if (each->Next(1, &v, &got) != S_OK || got == 0) break;
    Com<INetFwRule> rule;
    if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal &&
        SUCCEEDED(v.punkVal->QueryInterface(__uuidof(INetFwRule),
                                            reinterpret_cast<void**>(rule.put())))) {
      FirewallRule r;
      BSTR app = nullptr;
      if (SUCCEEDED(rule->get_ApplicationName(&app)) && app) r.application = app;
      SysFreeString(app);
      VARIANT_BOOL enabled = VARIANT_FALSE;
      rule->get_Enabled(&enabled);
      r.enabled = enabled != VARIANT_FALSE;
      NET_FW_RULE_DIRECTION dir = NET_FW_RULE_DIR_OUT;
      rule->get_Direction(&dir);
      r.inbound = dir == NET_FW_RULE_DIR_IN;
      NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
      rule->get_Action(&action);
      r.block = action == NET_FW_ACTION_BLOCK;
      out->push_back(std::move(r));
    }
    VariantClear(&v);
  }
  return {};
}

}  // namespace

base::Error readFirewallRules(std::vector<FirewallRule>* out) {
  out->clear();
  base::Error err;
  // A thread of its own, so no apartment another part chose stands in the way.
  try {
    std::thread([&] {
      HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (FAILED(hr)) {
        err = comError("CoInitializeEx", hr);
        return;
      }
      err = readOnThisThread(out);
      CoUninitialize();
    }).join();
  } catch (const std::system_error& e) {
    return base::Error(e.what());
  }
  return err;
}

std::string firewallLineFor(const base::Error& readError, const std::vector<FirewallRule>& rules,
                            const std::wstring& program) {
  if (readError) return "";
  for (const FirewallRule& r : rules) {
    if (!r.enabled || !r.inbound || !r.block || r.application.empty()) continue;
    std::wstring app = expanded(r.application);
    if (CompareStringOrdinal(app.c_str(), int(app.size()), program.c_str(), int(program.size()),
                             TRUE) == CSTR_EQUAL)
      return "Firewall:     Windows blocks this program: remove its block rules, then allow it "
             "(the guide, \"The firewall\")";
  }
  return "";
}

std::string firewallLine() {
  std::string program;
  if (base::programPath(&program)) return "";
  std::vector<FirewallRule> rules;
  base::Error err = readFirewallRules(&rules);
  return firewallLineFor(err, rules, base::widen(program));
}

}  // namespace agent

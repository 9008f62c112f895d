// A stand-in for the firewall's COM class (NetFwPolicy2), registered in the tests' Wine
// prefix in place of Wine's own. DECK_FW=block: one rule, enabled, inbound, blocking the
// program in DECK_FW_PROGRAM; DECK_FW=fail: the rules can't be read (E_ACCESSDENIED), as
// where the interface refuses. Each read of the rules is recorded to DECK_FW_LOG.
//
// The objects are C-style, each interface's table filled with one stub that answers
// E_NOTIMPL: under the x64 calling convention a function may ignore its arguments.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <initguid.h>
#include <netfw.h>
#include <oleauto.h>

#include "record.h"

namespace {

HRESULT STDMETHODCALLTYPE notImplemented() { return E_NOTIMPL; }
ULONG STDMETHODCALLTYPE one(void*) { return 1; }

template <class V>
V stubs() {
  V v;
  auto** slots = reinterpret_cast<void**>(&v);
  for (size_t i = 0; i < sizeof(V) / sizeof(void*); i++)
    slots[i] = reinterpret_cast<void*>(&notImplemented);
  return v;
}

std::wstring mode() { return standin::envVar(L"DECK_FW"); }

bool isOne(REFIID riid, std::initializer_list<const IID*> ids) {
  for (const IID* id : ids)
    if (IsEqualIID(riid, *id)) return true;
  return false;
}

// QueryInterface of an object that is each of ids and nothing else.
HRESULT answerQuery(void* self, REFIID riid, void** out, std::initializer_list<const IID*> ids) {
  for (const IID* id : ids) {
    if (IsEqualIID(riid, *id)) {
      *out = self;
      return S_OK;
    }
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// One rule.
INetFwRuleVtbl ruleVtbl;
INetFwRule rule{&ruleVtbl};

HRESULT STDMETHODCALLTYPE ruleQuery(INetFwRule* self, REFIID riid, void** out) {
  return answerQuery(self, riid, out, {&IID_IUnknown, &IID_IDispatch, &IID_INetFwRule});
}
HRESULT STDMETHODCALLTYPE ruleApp(INetFwRule*, BSTR* out) {
  *out = SysAllocString(standin::envVar(L"DECK_FW_PROGRAM").c_str());
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ruleEnabled(INetFwRule*, VARIANT_BOOL* out) {
  *out = VARIANT_TRUE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ruleDirection(INetFwRule*, NET_FW_RULE_DIRECTION* out) {
  *out = NET_FW_RULE_DIR_IN;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ruleAction(INetFwRule*, NET_FW_ACTION* out) {
  *out = NET_FW_ACTION_BLOCK;
  return S_OK;
}

// The rules' enumeration: one object per enumeration, freed at its last release.
struct Enum {
  IEnumVARIANT iface;
  LONG refs;
  int next;
};
IEnumVARIANTVtbl enumVtbl;

HRESULT STDMETHODCALLTYPE enumQuery(IEnumVARIANT* self, REFIID riid, void** out) {
  if (!isOne(riid, {&IID_IUnknown, &IID_IEnumVARIANT})) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  InterlockedIncrement(&reinterpret_cast<Enum*>(self)->refs);
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE enumAddRef(IEnumVARIANT* self) {
  return InterlockedIncrement(&reinterpret_cast<Enum*>(self)->refs);
}
ULONG STDMETHODCALLTYPE enumRelease(IEnumVARIANT* self) {
  LONG n = InterlockedDecrement(&reinterpret_cast<Enum*>(self)->refs);
  if (n == 0) delete reinterpret_cast<Enum*>(self);
  return n;
}
HRESULT STDMETHODCALLTYPE enumNext(IEnumVARIANT* self, ULONG count, VARIANT* out, ULONG* got) {
  auto* e = reinterpret_cast<Enum*>(self);
  ULONG n = 0;
  if (count > 0 && e->next == 0) {
    VariantInit(&out[0]);
    out[0].vt = VT_DISPATCH;
    out[0].pdispVal = reinterpret_cast<IDispatch*>(&rule);
    e->next = 1;
    n = 1;
  }
  if (got) *got = n;
  return n == count ? S_OK : S_FALSE;
}

// The rule list.
INetFwRulesVtbl rulesVtbl;
INetFwRules rules{&rulesVtbl};

HRESULT STDMETHODCALLTYPE rulesQuery(INetFwRules* self, REFIID riid, void** out) {
  return answerQuery(self, riid, out, {&IID_IUnknown, &IID_IDispatch, &IID_INetFwRules});
}
HRESULT STDMETHODCALLTYPE rulesCount(INetFwRules*, LONG* out) {
  *out = 1;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE rulesEnum(INetFwRules*, IUnknown** out) {
  auto* e = new Enum{{&enumVtbl}, 1, 0};
  *out = reinterpret_cast<IUnknown*>(&e->iface);
  return S_OK;
}

// The policy.
INetFwPolicy2Vtbl policyVtbl;
INetFwPolicy2 policy{&policyVtbl};

HRESULT STDMETHODCALLTYPE policyQuery(INetFwPolicy2* self, REFIID riid, void** out) {
  return answerQuery(self, riid, out, {&IID_IUnknown, &IID_IDispatch, &IID_INetFwPolicy2});
}
HRESULT STDMETHODCALLTYPE policyRules(INetFwPolicy2*, INetFwRules** out) {
  bool fail = mode() == L"fail";
  standin::appendLine(
      standin::envVar(L"DECK_FW_LOG"),
      std::string("{\"call\":\"get_Rules\",\"failed\":") + (fail ? "true" : "false") + "}");
  if (fail) {
    *out = nullptr;
    return E_ACCESSDENIED;
  }
  *out = &rules;
  return S_OK;
}

// The class factory.
IClassFactoryVtbl factoryVtbl;
IClassFactory factory{&factoryVtbl};

HRESULT STDMETHODCALLTYPE factoryQuery(IClassFactory* self, REFIID riid, void** out) {
  return answerQuery(self, riid, out, {&IID_IUnknown, &IID_IClassFactory});
}
HRESULT STDMETHODCALLTYPE factoryCreate(IClassFactory*, IUnknown* outer, REFIID riid, void** out) {
  if (outer) return CLASS_E_NOAGGREGATION;
  return policyQuery(&policy, riid, out);
}
HRESULT STDMETHODCALLTYPE factoryLock(IClassFactory*, BOOL) { return S_OK; }

void setUp() {
  ruleVtbl = stubs<INetFwRuleVtbl>();
  ruleVtbl.QueryInterface = ruleQuery;
  ruleVtbl.AddRef = reinterpret_cast<decltype(ruleVtbl.AddRef)>(&one);
  ruleVtbl.Release = reinterpret_cast<decltype(ruleVtbl.Release)>(&one);
  ruleVtbl.get_ApplicationName = ruleApp;
  ruleVtbl.get_Enabled = ruleEnabled;
  ruleVtbl.get_Direction = ruleDirection;
  ruleVtbl.get_Action = ruleAction;
  enumVtbl = stubs<IEnumVARIANTVtbl>();
  enumVtbl.QueryInterface = enumQuery;
  enumVtbl.AddRef = enumAddRef;
  enumVtbl.Release = enumRelease;
  enumVtbl.Next = enumNext;
  rulesVtbl = stubs<INetFwRulesVtbl>();
  rulesVtbl.QueryInterface = rulesQuery;
  rulesVtbl.AddRef = reinterpret_cast<decltype(rulesVtbl.AddRef)>(&one);
  rulesVtbl.Release = reinterpret_cast<decltype(rulesVtbl.Release)>(&one);
  rulesVtbl.get_Count = rulesCount;
  rulesVtbl.get__NewEnum = rulesEnum;
  policyVtbl = stubs<INetFwPolicy2Vtbl>();
  policyVtbl.QueryInterface = policyQuery;
  policyVtbl.AddRef = reinterpret_cast<decltype(policyVtbl.AddRef)>(&one);
  policyVtbl.Release = reinterpret_cast<decltype(policyVtbl.Release)>(&one);
  policyVtbl.get_Rules = policyRules;
  factoryVtbl = stubs<IClassFactoryVtbl>();
  factoryVtbl.QueryInterface = factoryQuery;
  factoryVtbl.AddRef = reinterpret_cast<decltype(factoryVtbl.AddRef)>(&one);
  factoryVtbl.Release = reinterpret_cast<decltype(factoryVtbl.Release)>(&one);
  factoryVtbl.CreateInstance = factoryCreate;
  factoryVtbl.LockServer = factoryLock;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) setUp();
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!IsEqualCLSID(clsid, CLSID_NetFwPolicy2)) return CLASS_E_CLASSNOTAVAILABLE;
  return factoryQuery(&factory, riid, out);
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

#include "agent/startup.h"

#include "agent/startup_win.h"
#include "base/env.h"
#include "base/wide_win.h"

namespace agent {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"KESTU8 Deck";

class RegistryKey {
 public:
  ~RegistryKey() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* put() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

base::Error setStartup(bool on, const std::vector<std::string>& options) {
  RegistryKey key;
  // Opened, never created: a missing Run key is the system's business.
  LSTATUS st = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.put());
  if (st != ERROR_SUCCESS) return base::Error(base::systemMessage(DWORD(st)));
  if (!on) {
    st = RegDeleteValueW(key.get(), kValueName);
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return {};
    return base::Error(base::systemMessage(DWORD(st)));
  }
  std::string program;
  if (base::Error err = base::programPath(&program)) return err;
  // At sign-in the agent runs in the background, not in a console window all day.
  std::vector<std::string> args = {"-background"};
  args.insert(args.end(), options.begin(), options.end());
  std::wstring line = base::widen(startupCommandLine(program, args));
  st = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                      DWORD((line.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return base::Error(base::systemMessage(DWORD(st)));
  return {};
}

bool startupIsOn() {
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

}  // namespace agent

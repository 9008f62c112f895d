#include "base/env.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "base/wide_win.h"

namespace base {

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return narrow(v);
}

bool lookupEnv(const char* name, std::string* value) {
  std::wstring wname = widen(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // An empty value reads as 0 too, but without ERROR_ENVVAR_NOT_FOUND.
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  *value = getEnv(name);
  return true;
}

void setEnv(const char* name, const std::string* value) {
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring w(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, w.data(), &n)) return "";
  w.resize(n);
  return narrow(w);
}

base::Error programPath(std::string* out) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Error("GetModuleFileName: " + systemMessage(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      *out = narrow(buf);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> commandLineArgs(int, char**, std::string* progName) {
  // The narrow argv holds the ANSI code page's idea of the arguments; a -name of
  // "Küche" survives only through the wide command line.
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  progName->clear();
  if (!wargv) return args;
  if (n > 0) *progName = narrow(wargv[0]);
  for (int i = 1; i < n; i++) args.push_back(narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

std::filesystem::path pathFromUtf8(const std::string& s) { return std::filesystem::path(widen(s)); }
std::string pathToUtf8(const std::filesystem::path& p) { return narrow(p.native()); }

Error settingsHome(std::filesystem::path* out) {
  std::string home = getEnv("AppData");
  if (home.empty()) return Error("%AppData% is not defined");
  *out = pathFromUtf8(home);
  return {};
}

}  // namespace base

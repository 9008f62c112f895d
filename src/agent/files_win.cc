#include <windows.h>

#include "agent/env.h"
#include "agent/files.h"
#include "agent/keyfile.h"
#include "agent/wide_win.h"

namespace agent {
namespace {

deckwire::Error pathError(const char* op, const std::filesystem::path& p, DWORD err) {
  return deckwire::Error(std::string(op) + " " + pathToUtf8(p) + ": " + systemMessage(err));
}

}  // namespace

deckwire::Error readFile(const std::filesystem::path& path, std::string* out) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return pathError("open", path, GetLastError());
  std::string data;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return pathError("read", path, GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  *out = std::move(data);
  return {};
}

deckwire::Error writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // Replacing a read-only file fails, as it should: the attribute is the user's word.
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return pathError("open", path, GetLastError());
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(f.get(), p, static_cast<DWORD>(n), &done, nullptr))
      return pathError("write", path, GetLastError());
    p += done;
    n -= done;
  }
  return {};
}

deckwire::Error makePrivateDir(const std::filesystem::path& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr)) return pathError("mkdir", path, GetLastError());
  return {};
}

deckwire::Error defaultAgentDir(std::filesystem::path* out) {
  std::string base = getEnv("AppData");
  if (base.empty()) return deckwire::Error("%AppData% is not defined");
  *out = joinClean(pathFromUtf8(base), "KESTU8 Deck");
  return {};
}

}  // namespace agent

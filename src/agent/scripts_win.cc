#include "agent/scripts.h"
#include "agent/wide_win.h"

namespace agent {

deckwire::Error createNewFile(const std::string& path, std::string_view data, bool* exists) {
  *exists = false;
  // CREATE_NEW never opens what is there. Normal attributes: the file takes the folder's
  // access list and stays writable.
  Handle f(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    DWORD e = GetLastError();
    *exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return winError("creating " + path, e);
  }
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(f.get(), data.data(), DWORD(data.size()), &n, nullptr) || n == 0) {
      return winError("writing " + path, GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

std::FILE* openForReading(const std::string& path) {
  // The wide call: the narrow one would take the path in the ANSI code page.
  return _wfopen(widen(path).c_str(), L"rb");
}

}  // namespace agent

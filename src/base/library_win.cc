#include "base/library.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/wide_win.h"

namespace base {

Error loadLibrary(const char* library, const char*, std::initializer_list<Symbol> symbols) {
  // The system folder only: a DLL of that name beside the program, in the working folder
  // or on PATH never stands in.
  HMODULE h = LoadLibraryExW(widen(library).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (h == nullptr) {
    DWORD code = GetLastError();
    return Error(std::string(library) + " could not be loaded: " + systemMessage(code));
  }
  std::vector<void*> found;
  for (const Symbol& s : symbols) {
    void* address = reinterpret_cast<void*>(GetProcAddress(h, s.name()));
    if (address == nullptr) {
      FreeLibrary(h);
      return Error(std::string(library) + " lacks " + s.name());
    }
    found.push_back(address);
  }
  size_t i = 0;
  for (const Symbol& s : symbols) s.assign(found[i++]);
  return {};
}

}  // namespace base

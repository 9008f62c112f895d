/*
 * Opens the library, looks up each symbol's address, and fills the callers' slots only once the
 * last lookup has succeeded.
 */
#include "base/library.h"

#include <dlfcn.h>

#include <string>
#include <vector>

namespace base {

Error loadLibrary(const char* library, const char* package, std::initializer_list<Symbol> symbols) {
  // RTLD_LOCAL: its symbols never stand in for another library's.
  void* h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr)
    return Error(std::string(library) + " is not installed (package " + package + ")");
  std::vector<void*> found;
  for (const Symbol& s : symbols) {
    void* address = dlsym(h, s.name());
    if (address == nullptr) {
      // Nothing has been assigned yet, so no slot points into the library being closed.
      dlclose(h);
      return Error(std::string(library) + " lacks " + s.name() + " (package " + package +
                   " is too old)");
    }
    found.push_back(address);
  }
  // Same list, same order: found[i] is the address of the i-th symbol.
  size_t i = 0;
  for (const Symbol& s : symbols) s.assign(found[i++]);
  return {};
}

}  // namespace base

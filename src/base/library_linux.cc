#include "base/library.h"

#include <dlfcn.h>

namespace base {

Error Library::open(const char* soname, Library* out) {
  // RTLD_LOCAL: its symbols never stand in for another library's.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Error(std::string(soname) + " is not installed");
  out->handle_ = h;
  return {};
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace base

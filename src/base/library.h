#pragma once
// Stand-in for the loader the layout change brings (same interface); replaced at the merge.
#include <dlfcn.h>

#include <string>

#include "deckwire/error.h"

namespace base {

using Error = deckwire::Error;

/// A shared library loaded at run time by its versioned name, kept for the process.
class Library {
 public:
  /// Loads it (RTLD_NOW|RTLD_LOCAL); the error names it: "libX11.so.6 is not installed".
  static Error open(const char* soname, Library* out) {
    out->handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!out->handle_) return Error(std::string(soname) + " is not installed");
    return {};
  }
  /// Looks a symbol up into *fn; false when the library lacks it.
  template <class F>
  bool get(const char* name, F* fn) const {
    *fn = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    return *fn != nullptr;
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace base

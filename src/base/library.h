#pragma once
// Shared libraries loaded at run time, so a program starts and serves on a machine that
// lacks them (a desktop library on a server, say) and can say which one is missing.
#include <string>

#include "base/error.h"

namespace base {

/// A library loaded by its versioned name and kept for the life of the process: code
/// that took its functions may run until the end.
class Library {
 public:
  /// Loads it; the error names it: "libX11.so.6 is not installed".
  static Error open(const char* soname, Library* out);
  /// Looks a symbol up into *fn; false when the library lacks it.
  template <class F>
  bool get(const char* name, F* fn) const {
    *fn = reinterpret_cast<F>(symbol(name));
    return *fn != nullptr;
  }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* symbol(const char* name) const;
  void* handle_ = nullptr;
};

}  // namespace base

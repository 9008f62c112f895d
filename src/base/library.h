#pragma once
// Shared libraries loaded at run time, so a program starts and serves on a machine that
// lacks them (a desktop library on a server, say) and can say what to install.
#include <initializer_list>

#include "base/error.h"

namespace base {

/// One symbol to take from a library, and the typed pointer it is written to: a function
/// pointer, or a pointer to the library's data.
class Symbol {
 public:
  template <class T>
  Symbol(const char* name, T* slot) : name_(name), slot_(slot), assign_(&assignAs<T>) {}

  const char* name() const { return name_; }
  void assign(void* address) const { assign_(slot_, address); }

 private:
  template <class T>
  static void assignAs(void* slot, void* address) {
    *static_cast<T*>(slot) = reinterpret_cast<T>(address);
  }

  const char* name_;
  void* slot_;
  void (*assign_)(void* slot, void* address);
};

/// Loads a library by its file name and fills in its symbols, all or none; the library
/// stays loaded for the life of the process, as code that took its functions may run until
/// the end. On Linux the name is versioned and the error names what to install:
/// "libxcb.so.1 is not installed (package libxcb1)", or the first symbol it lacks. On
/// Windows the library comes with the system and is taken from its system folder only;
/// package may be null, and the error is "dnsapi.dll could not be loaded: <system's
/// reason>" or "dnsapi.dll lacks DnsServiceRegister".
Error loadLibrary(const char* library, const char* package, std::initializer_list<Symbol> symbols);

/// A table of symbols T, filled by the first call of get() on whichever thread and kept
/// with that outcome: a library found missing is not looked for again, and the table is
/// never written once another thread may read it.
template <class T>
class LibraryTable {
 public:
  using Fill = Error (*)(T*);
  explicit LibraryTable(Fill fill) : error_(fill(&table_)) {}

  /// The table, or why it could not be filled.
  Error get(const T** out) const {
    if (error_) return error_;
    *out = &table_;
    return {};
  }

 private:
  T table_{};
  Error error_;
};

}  // namespace base

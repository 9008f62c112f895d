#pragma once
// UTF-8 and UTF-16 at the Win32 boundary, and the system's texts for error codes.
// Included only by Windows files.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// UTF-16 of a UTF-8 text; bad bytes become U+FFFD.
std::wstring widen(std::string_view s);
/// UTF-8 of a UTF-16 text; lone surrogates become U+FFFD.
std::string narrow(std::wstring_view s);
/// The system's message for an error code, in English where there is one, without the
/// line end and closing full stop.
std::string systemMessage(DWORD code);
/// An Error naming the call, with the system's text: "CreateProcess: Access is denied".
base::Error winError(std::string_view call, DWORD code);

/// Closes a handle on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

/// The full path of a program found in the folders of PATH (absolute entries only, so
/// the working folder never supplies it); empty when there is none.
std::wstring lookPath(const wchar_t* file);

}  // namespace base

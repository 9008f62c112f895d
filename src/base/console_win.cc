#include "base/console.h"

#include <windows.h>

#include <ctime>
#include <string>

#include "base/wide_win.h"

namespace base {

void writeConsole(ConsoleStream which, std::string_view text) {
  HANDLE h = GetStdHandle(which == ConsoleStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows characters, not bytes: "Küche" must not turn into mojibake.
    std::wstring w = widen(text);
    const wchar_t* p = w.data();
    size_t n = w.size();
    while (n > 0) {
      DWORD done = 0;
      if (!WriteConsoleW(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
      p += done;
      n -= done;
    }
    return;
  }
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    p += done;
    n -= done;
  }
}

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// Windows sends no signal for a broken pipe: the write fails.
void keepOnBrokenPipes() {}

}  // namespace base

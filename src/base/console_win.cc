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

namespace {

constexpr ULONGLONG kHoldMs = 60000;

bool enterPressed(const INPUT_RECORD& r) {
  return r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
         (r.Event.KeyEvent.wVirtualKeyCode == VK_RETURN ||
          r.Event.KeyEvent.uChar.UnicodeChar == L'\r');
}

}  // namespace

void holdConsoleWindow() {
  // A shell that started us shares the console, and keeps the window when we end.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return;
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  writeConsole(ConsoleStream::kErr, "\nPress Enter to close this window.\n");
  const ULONGLONG end = GetTickCount64() + kHoldMs;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    if (WaitForSingleObject(in, static_cast<DWORD>(end - now)) != WAIT_OBJECT_0) break;
    INPUT_RECORD r;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &r, 1, &n) || n == 0 || enterPressed(r)) break;
  }
  CloseHandle(in);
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

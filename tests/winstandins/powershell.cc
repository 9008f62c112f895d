// A test-only powershell.exe for the start-menu query, where Wine's own prints nothing.
// It records the command line it was started with and the file it was started from, and
// prints a chosen output; a test puts it where Windows keeps powershell.exe. Never shipped.
//
// Set through the environment:
//   DECK_PS_LOG     the file that gets one JSON line a run: the command line, its own file,
//                   how the window was asked to show, the kind of standard input, the
//                   working folder
//   DECK_PS_OUTPUT  a file whose bytes go to standard output unchanged (none: no output)
//   DECK_PS_STATUS  the exit status (decimal; default 0)
//   DECK_PS_HANG    when not empty, the program never ends (after printing)
#include <windows.h>

#include <string>

#include "record.h"

namespace {

void writeAll(HANDLE h, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    p += done;
    n -= done;
  }
}

// How the parent started this process: the window's show state when it chose one (-1
// when not), and the kind of the standard input (FILE_TYPE_CHAR for NUL).
std::string startFields() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  int show = (si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : -1;
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return ",\"exe\":" + standin::quoted(exe) + ",\"show\":" + std::to_string(show) +
         ",\"stdinType\":" + std::to_string(GetFileType(GetStdHandle(STD_INPUT_HANDLE))) +
         ",\"cwd\":" + standin::quoted(cwd) + ",\"pid\":" + std::to_string(GetCurrentProcessId());
}

}  // namespace

int wmain() {
  standin::appendLine(standin::envVar(L"DECK_PS_LOG"),
                      "{\"line\":" + standin::quoted(GetCommandLineW()) + startFields() + "}");
  std::wstring output = standin::envVar(L"DECK_PS_OUTPUT");
  if (!output.empty()) writeAll(GetStdHandle(STD_OUTPUT_HANDLE), standin::readFile(output));
  // PowerShell writes progress and warnings to its error stream; the query must drain it.
  writeAll(GetStdHandle(STD_ERROR_HANDLE), std::string(16384, 'w') + "\r\n");
  if (!standin::envVar(L"DECK_PS_HANG").empty()) {
    for (;;) Sleep(INFINITE);
  }
  std::wstring status = standin::envVar(L"DECK_PS_STATUS");
  return status.empty() ? 0 : _wtoi(status.c_str());
}

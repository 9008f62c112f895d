// A window for the keyboard tests: it takes the focus, says "ready" on standard output
// once it has it, and prints each key message it receives, one per line:
//   down VK | up VK | sysdown VK | sysup VK | char UNIT | syschar UNIT
// It ends on the release of F24 (the sentinel) or after the given number of seconds.
//
//   keywindow SECONDS [SLOW_MS]
//
// With SLOW_MS, a low-level keyboard hook holds up every key event for that long, so that
// typing a text keeps the sender busy for a known while.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr UINT_PTR kPoll = 1;
bool ready = false;
DWORD deadline = 0;
DWORD slowMs = 0;

void say(const char* what, WPARAM value) {
  std::printf("%s %u\n", what, static_cast<unsigned>(value));
  std::fflush(stdout);
}

LRESULT CALLBACK slowHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) Sleep(slowMs);
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
      say("down", wp);
      return 0;
    case WM_KEYUP:
      say("up", wp);
      if (wp == VK_F24) PostQuitMessage(0);
      return 0;
    case WM_SYSKEYDOWN:
      say("sysdown", wp);
      return 0;
    case WM_SYSKEYUP:
      say("sysup", wp);
      return 0;
    case WM_CHAR:
      say("char", wp);
      return 0;
    case WM_SYSCHAR:
      say("syschar", wp);
      return 0;
    case WM_TIMER:
      if (!ready && GetForegroundWindow() == w && GetFocus() == w) {
        ready = true;
        std::printf("ready\n");
        std::fflush(stdout);
      }
      if (!ready) {
        SetForegroundWindow(w);
        SetFocus(w);
      }
      if (GetTickCount() > deadline) PostQuitMessage(1);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  deadline = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  slowMs = argc > 2 ? static_cast<DWORD>(std::atoi(argv[2])) : 0;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = inst;
  wc.lpszClassName = L"keywindow";
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (!RegisterClassW(&wc)) return 2;
  HWND w = CreateWindowExW(0, L"keywindow", L"keywindow", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                           320, 200, nullptr, nullptr, inst, nullptr);
  if (!w) return 2;
  ShowWindow(w, SW_SHOW);
  SetForegroundWindow(w);
  SetFocus(w);
  if (slowMs > 0 && !SetWindowsHookExW(WH_KEYBOARD_LL, slowHook, inst, 0)) return 2;
  SetTimer(w, kPoll, 50, nullptr);
  MSG m;
  int rc = 0;
  while (true) {
    BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == 0) {
      rc = static_cast<int>(m.wParam);
      break;
    }
    if (got < 0) return 2;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return rc;
}

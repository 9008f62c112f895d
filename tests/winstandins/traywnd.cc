// A stand-in for the shell's tray window, and a few probes of other programs' windows,
// for the notification icon's tests under Wine.
//
//   traywnd serve              a topmost "Shell_TrayWnd" window; each Shell_NotifyIconW a
//                              program sends it (WM_COPYDATA) is appended to the file in
//                              DECK_TRAY_LOG as {"call":"notify","message":N,...}; it ends
//                              when its standard input closes
//   traywnd taskbar-created    broadcasts the TaskbarCreated message, as Explorer does at
//                              its start
//   traywnd post HWND MSG WPARAM LPARAM
//   traywnd windows            one JSON line per top-level window: pid, class, visible,
//                              its text and its children's texts
//   traywnd wait PID           says "waiting" once it holds the process, then waits for its
//                              end and prints its exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "record.h"

namespace {

// What Wine's shell32 sends the tray window: a layout of its own, with the window as a
// 32-bit number.
struct NotifyData {
  LONG hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  UINT uTimeoutOrVersion;
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  UINT width, height, planes, bpp;
};

std::wstring logFile;

std::string textOf(HWND w) {
  wchar_t buf[4096];
  LRESULT n = SendMessageTimeoutW(w, WM_GETTEXT, sizeof buf / sizeof buf[0], LPARAM(buf),
                                  SMTO_ABORTIFHUNG, 5000, nullptr);
  (void)n;
  buf[sizeof buf / sizeof buf[0] - 1] = 0;
  return standin::utf8(buf);
}

LRESULT CALLBACK trayProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
    if (cds->cbData >= sizeof(NotifyData)) {
      NotifyData d;
      memcpy(&d, cds->lpData, sizeof d);
      HWND owner = HWND(LONG_PTR(d.hWnd));
      DWORD pid = 0;
      GetWindowThreadProcessId(owner, &pid);
      wchar_t tip[129] = {};
      memcpy(tip, d.szTip, sizeof d.szTip);
      std::string line = "{\"call\":\"notify\",\"message\":" + std::to_string(cds->dwData) +
                         ",\"hwnd\":" + std::to_string(LONG_PTR(owner)) +
                         ",\"pid\":" + std::to_string(pid) + ",\"id\":" + std::to_string(d.uID) +
                         ",\"flags\":" + std::to_string(d.uFlags) +
                         ",\"callback\":" + std::to_string(d.uCallbackMessage) +
                         ",\"tip\":" + standin::quoted(standin::utf8(tip)) +
                         ",\"icon\":" + (d.width > 0 && d.height > 0 ? "true" : "false") + "}";
      standin::appendLine(logFile, line);
    }
    return TRUE;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

int serve() {
  logFile = standin::envVar(L"DECK_TRAY_LOG");
  WNDCLASSW wc{};
  wc.lpfnWndProc = trayProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Shell_TrayWnd";
  RegisterClassW(&wc);
  // Topmost, so it comes before any tray window of Wine's own desktop.
  HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0,
                           1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) return 1;
  HWND first = FindWindowExW(nullptr, nullptr, L"Shell_TrayWnd", nullptr);
  standin::appendLine(logFile, std::string("{\"call\":\"ready\",\"first\":") +
                                   (first == w ? "true" : "false") + "}");
  // Ends when the test closes standard input (or ends).
  std::thread([] {
    char c;
    DWORD n;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    }
    ExitProcess(0);
  }).detach();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

BOOL CALLBACK childText(HWND c, LPARAM lp) {
  auto* out = reinterpret_cast<std::string*>(lp);
  wchar_t cls[64] = {};
  GetClassNameW(c, cls, 64);
  if (out->size() > 1) out->push_back(',');
  *out += "{\"class\":" + standin::quoted(standin::utf8(cls)) +
          ",\"text\":" + standin::quoted(textOf(c)) + "}";
  return TRUE;
}

BOOL CALLBACK topWindow(HWND w, LPARAM) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[128] = {};
  GetClassNameW(w, cls, 128);
  std::string children = "[";
  EnumChildWindows(w, childText, LPARAM(&children));
  children += "]";
  std::printf(
      "{\"hwnd\":%lld,\"pid\":%lu,\"class\":%s,\"visible\":%s,\"text\":%s,\"children\":%s}\n",
      static_cast<long long>(LONG_PTR(w)), static_cast<unsigned long>(pid),
      standin::quoted(standin::utf8(cls)).c_str(), IsWindowVisible(w) ? "true" : "false",
      standin::quoted(textOf(w)).c_str(), children.c_str());
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd == L"serve") return serve();
  if (cmd == L"taskbar-created") {
    UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
    DWORD_PTR r;
    SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    return 0;
  }
  if (cmd == L"post" && argc == 6) {
    HWND w = HWND(LONG_PTR(_wtoi64(argv[2])));
    return PostMessageW(w, UINT(_wtoi(argv[3])), WPARAM(_wtoi64(argv[4])), LPARAM(_wtoi64(argv[5])))
               ? 0
               : 1;
  }
  if (cmd == L"windows") {
    EnumWindows(topWindow, 0);
    std::fflush(stdout);
    return 0;
  }
  if (cmd == L"wait" && argc == 3) {
    HANDLE p =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(_wtoi(argv[2])));
    if (!p) return 2;
    std::printf("waiting\n");
    std::fflush(stdout);
    WaitForSingleObject(p, 60000);
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    std::printf("%lu\n", static_cast<unsigned long>(code));
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr,
               "usage: traywnd serve | taskbar-created | post HWND MSG W L | windows | wait PID\n");
  return 2;
}

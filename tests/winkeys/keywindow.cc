// A window for the keyboard tests: it takes the focus, says "ready" on standard output
// once it has it, and prints each key message it receives, one per line:
//   down VK | up VK | sysdown VK | sysup VK | char UNIT | syschar UNIT
// A low-level keyboard hook prints each key event as the system passes it on, with the scan
// code and whether it carries the extended flag:
//   hook down|up VK SCAN EXTENDED
// It ends on the release of F24 (the sentinel) or after the given number of seconds.
//
//   keywindow SECONDS [SLOW_MS]
//
// With SLOW_MS, the hook holds up every key event for that long, so that typing a text
// keeps the sender busy for a known while.
//
// It takes commands on standard input, one a line:
//   held    prints "held VK VK ...": the keys GetAsyncKeyState says are down now
//   hide    hides the window, so that no window is in front; prints "hidden"
//   show    shows it and takes the focus again; prints "ready" once it has it
//
// It also starts other programs the way the tests need them, waits for them and ends
// with their status, their standard handles being its own:
//
//   keywindow -start [-limited] [-desktop NAME] PROGRAM [ARGS...]
//
// -limited runs the program on the linked limited token of this process's full one (as
// an administrator's programs run without elevation); -desktop on a new desktop of
// that name, which is not the one on screen.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr UINT_PTR kPoll = 1;
constexpr UINT kCommand = WM_APP + 1;  // wParam: one of the commands below
enum Command : WPARAM { kHeld, kHide, kShow };

// What the window is doing: taking the focus until it has it, or hiding until nothing
// is in front. Each state's end is said once.
enum class State { focusing, inFront, hiding, hidden } state = State::focusing;
DWORD deadline = 0;
DWORD slowMs = 0;

void say(const char* what, WPARAM value) {
  std::printf("%s %u\n", what, static_cast<unsigned>(value));
  std::fflush(stdout);
}

void sayLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void sayHeld() {
  std::string line = "held";
  // Keyboard keys only: 1, 2, 4, 5 and 6 are mouse buttons.
  for (int vk = 8; vk < 255; vk++) {
    if (GetAsyncKeyState(vk) & 0x8000) line += " " + std::to_string(vk);
  }
  sayLine(line.c_str());
}

LRESULT CALLBACK hook(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    bool up = (k->flags & LLKHF_UP) != 0;
    std::printf("hook %s %lu %lu %d\n", up ? "up" : "down", k->vkCode, k->scanCode,
                (k->flags & LLKHF_EXTENDED) ? 1 : 0);
    std::fflush(stdout);
    if (slowMs > 0) Sleep(slowMs);
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

void takeFocus(HWND w) {
  SetForegroundWindow(w);
  SetFocus(w);
}

void onCommand(HWND w, WPARAM command) {
  switch (command) {
    case kHeld:
      sayHeld();
      return;
    case kHide:
      ShowWindow(w, SW_HIDE);
      state = State::hiding;
      return;
    case kShow:
      ShowWindow(w, SW_SHOW);
      takeFocus(w);
      state = State::focusing;
      return;
  }
}

void onPoll(HWND w) {
  if (state == State::focusing) {
    if (GetForegroundWindow() == w && GetFocus() == w) {
      state = State::inFront;
      sayLine("ready");
    } else {
      takeFocus(w);
    }
  } else if (state == State::hiding && GetForegroundWindow() == nullptr) {
    state = State::hidden;
    sayLine("hidden");
  }
  if (GetTickCount() > deadline) PostQuitMessage(1);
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
      onPoll(w);
      return 0;
    case kCommand:
      onCommand(w, wp);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// Reads the commands; the window acts on them on its own thread.
DWORD WINAPI readCommands(void* window) {
  HWND w = static_cast<HWND>(window);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    line[std::strcspn(line, "\r\n")] = 0;
    if (!std::strcmp(line, "held")) PostMessageW(w, kCommand, kHeld, 0);
    if (!std::strcmp(line, "hide")) PostMessageW(w, kCommand, kHide, 0);
    if (!std::strcmp(line, "show")) PostMessageW(w, kCommand, kShow, 0);
  }
  return 0;
}

int runWindow(int seconds, DWORD slow) {
  deadline = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  slowMs = slow;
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
  takeFocus(w);
  if (!SetWindowsHookExW(WH_KEYBOARD_LL, hook, inst, 0)) return 2;
  SetTimer(w, kPoll, 50, nullptr);
  HANDLE reader = CreateThread(nullptr, 0, readCommands, w, 0, nullptr);
  if (!reader) return 2;
  CloseHandle(reader);
  MSG m;
  while (true) {
    BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(m.wParam);
    if (got < 0) return 2;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

// One argument as the C runtime of the started program splits it back.
void appendQuoted(std::wstring* line, const std::wstring& arg) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  line->push_back(L'"');
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    line->append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    line->push_back(c);
  }
  line->append(2 * slashes, L'\\');
  line->push_back(L'"');
}

int fail(const char* what) {
  std::fprintf(stderr, "keywindow: %s failed with %lu\n", what, GetLastError());
  return 2;
}

int runStarted(int argc, wchar_t** argv) {
  bool limited = false;
  std::wstring desktop;
  int i = 2;
  for (; i < argc && argv[i][0] == L'-'; i++) {
    if (!std::wcscmp(argv[i], L"-limited")) {
      limited = true;
    } else if (!std::wcscmp(argv[i], L"-desktop") && i + 1 < argc) {
      desktop = argv[++i];
    } else {
      std::fprintf(stderr, "keywindow: unknown option %ls\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) return fail("-start without a program");
  std::wstring line;
  for (int k = i; k < argc; k++) appendQuoted(&line, argv[k]);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (!desktop.empty()) {
    if (!CreateDesktopW(desktop.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr)) {
      return fail("CreateDesktop");
    }
    si.lpDesktop = desktop.data();
  }
  HANDLE token = nullptr;
  if (limited) {
    HANDLE own = nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD len = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return fail("OpenProcessToken");
    if (!GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &len)) {
      return fail("TokenLinkedToken");
    }
    token = linked.LinkedToken;
  }
  PROCESS_INFORMATION pi{};
  BOOL started = token ? CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, TRUE,
                                              0, nullptr, nullptr, &si, &pi)
                       : CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
  if (!started) return fail("CreateProcess");
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && !std::wcscmp(argv[1], L"-start")) return runStarted(argc, argv);
  int seconds = argc > 1 ? _wtoi(argv[1]) : 60;
  DWORD slow = argc > 2 ? static_cast<DWORD>(_wtoi(argv[2])) : 0;
  return runWindow(seconds, slow);
}

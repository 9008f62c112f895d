// The background agent: a copy without a console, its log in a file, the notification
// icon with the pairing details, and one agent per user and folder.
#include "agent/desktop.h"

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/startup.h"
#include "agent/startup_win.h"
#include "base/env.h"
#include "base/files.h"
#include "base/files_win.h"
#include "base/log.h"
#include "base/wide_win.h"

namespace agent {

const bool kBackgroundMode = true;

namespace {

// Set by the copy that starts the background one, read and cleared by that one, so its
// scripts never see it.
constexpr wchar_t kDetachedVar[] = L"KESTU8_DECK_DETACHED";
constexpr uint64_t kLogMax = 1024 * 1024;

// The log file, cut at kLogMax with one older file kept. Written by the log's one writer.
class LogFile {
 public:
  LogFile(std::filesystem::path path, std::filesystem::path older)
      : path_(std::move(path)), older_(std::move(older)) {}

  base::Error open() {
    // Made as the key is, owner-only; an earlier run's file is reopened, never through a
    // link nor as anything but a plain file.
    bool exists = false;
    if (base::Error err = base::writeFile(path_, "", base::WriteHow::kPrivateNew, &exists);
        err && !exists)
      return err;
    h_.reset();
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return base::Error(base::pathToUtf8(path_) + ": " + base::systemMessage(GetLastError()));
    base::Handle owned(h);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
      return base::Error(base::pathToUtf8(path_) + ": " + base::systemMessage(GetLastError()));
    if (DWORD kind = base::plainKind(tag.FileAttributes, tag.ReparseTag))
      return base::Error(base::pathToUtf8(path_) + ": " + base::systemMessage(kind));
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END))
      return base::Error(base::pathToUtf8(path_) + ": " + base::systemMessage(GetLastError()));
    size_ = uint64_t(end.QuadPart);
    h_ = std::move(owned);
    return {};
  }

  void write(std::string_view text) {
    if (size_ > 0 && size_ + text.size() > kLogMax) {
      h_.reset();
      // Renaming moves a link itself, never what it points at.
      MoveFileExW(path_.c_str(), older_.c_str(), MOVEFILE_REPLACE_EXISTING);
      size_ = 0;
      if (open()) return;
    }
    if (!h_) return;
    while (!text.empty()) {
      DWORD done = 0;
      if (!WriteFile(h_.get(), text.data(), DWORD(text.size()), &done, nullptr) || done == 0)
        return;
      size_ += done;
      text.remove_prefix(done);
    }
  }

 private:
  std::filesystem::path path_, older_;
  base::Handle h_;
  uint64_t size_ = 0;
};

std::filesystem::path logPath(const std::filesystem::path& dir) { return dir / L"log.txt"; }

// Named objects in Local\ are the session's; the user's SID and the folder keep apart
// two accounts in one session and two agents of different folders.
std::wstring instanceName(const std::filesystem::path& dir) {
  std::wstring sid = L"unknown";
  base::Handle token;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    DWORD len = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len);
    std::string buf(len, '\0');
    LPWSTR text = nullptr;
    if (len && GetTokenInformation(token.get(), TokenUser, buf.data(), len, &len) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  std::error_code ec;
  std::wstring folder = std::filesystem::weakly_canonical(dir, ec).wstring();
  if (ec) folder = dir.wstring();
  CharLowerBuffW(folder.data(), DWORD(folder.size()));
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (wchar_t c : folder) {
    h ^= uint16_t(c);
    h *= 1099511628211ull;
  }
  wchar_t hex[17];
  swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(h));
  return L"Local\\KESTU8 Deck agent " + sid + L" " + hex;
}

// The running agent's event: set by a second start to have the details shown.
HANDLE showEvent = nullptr;

enum Command : UINT {
  kShowDetails = 1,
  kOpenScripts,
  kOpenLog,
  kToggleStartup,
  kQuit,
  kCopyKey,
  kClose,
};

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr wchar_t kHiddenClass[] = L"KESTU8 Deck agent";
constexpr wchar_t kDetailsClass[] = L"KESTU8 Deck agent details";

struct Desktop {
  std::filesystem::path dir;
  Details details;
  bool background = false;
  std::function<void()> quit;
  UINT taskbarCreated = 0;
  HWND hidden = nullptr;
  HWND detailsWnd = nullptr;
  HICON icon = nullptr;
};
Desktop* desk = nullptr;

std::wstring crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return base::widen(out);
}

std::string detailsText(const Details& d) {
  std::string t = "Computer:     " + d.name + "\n";
  t += "Pairing key:  " + d.key + "\n";
  t += "Listening:    " + d.listening + "\n";
  t += "Scripts:      " + d.scriptsPath + "\n";
  if (!d.keysProblem.empty()) t += "Keys:         " + d.keysProblem + "\n";
  if (std::string fw = firewallLine(); !fw.empty()) t += fw + "\n";
  t += "\nOn the Show's setup page, Screen -> Deck -> Computers: pick this computer and type the "
       "key.";
  return t;
}

void iconData(NOTIFYICONDATAW* nid) {
  *nid = NOTIFYICONDATAW{};
  nid->cbSize = sizeof *nid;
  nid->hWnd = desk->hidden;
  nid->uID = kIconId;
}

void addIcon() {
  NOTIFYICONDATAW nid;
  iconData(&nid);
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kIconMessage;
  nid.hIcon = desk->icon;
  std::string tip = "KESTU8 Deck agent: " + desk->details.name;
  if (!desk->details.keysProblem.empty()) tip += "\n" + desk->details.keysProblem;
  std::wstring w = base::widen(tip);
  // The tip has room for 127 characters; a longer one ends with an ellipsis.
  constexpr size_t room = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
  if (w.size() > room) w = w.substr(0, room - 1) + L"\u2026";
  wcsncpy(nid.szTip, w.c_str(), room);
  Shell_NotifyIconW(NIM_ADD, &nid);
}

void removeIcon() {
  NOTIFYICONDATAW nid;
  iconData(&nid);
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void copyKey(HWND owner) {
  std::wstring w = base::widen(desk->details.key);
  if (!OpenClipboard(owner)) return;
  EmptyClipboard();
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
  }
  CloseClipboard();
}

LRESULT CALLBACK detailsProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wp) == kCopyKey) copyKey(w);
      if (LOWORD(wp) == kClose || LOWORD(wp) == IDCANCEL) DestroyWindow(w);
      return 0;
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      desk->detailsWnd = nullptr;
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void showDetails() {
  if (desk->detailsWnd) {
    ShowWindow(desk->detailsWnd, SW_SHOWNORMAL);
    SetForegroundWindow(desk->detailsWnd);
    return;
  }
  HINSTANCE inst = GetModuleHandleW(nullptr);
  HWND w = CreateWindowExW(0, kDetailsClass, L"KESTU8 Deck agent",
                           WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                           640, 260, nullptr, nullptr, inst, nullptr);
  if (!w) return;
  desk->detailsWnd = w;
  HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  // An edit control, read-only: its text can be selected and copied.
  HWND text = CreateWindowExW(
      WS_EX_CLIENTEDGE, L"EDIT", crlf(detailsText(desk->details)).c_str(),
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
      10, 10, 605, 170, w, nullptr, inst, nullptr);
  HWND copy =
      CreateWindowExW(0, L"BUTTON", L"Copy key", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                      10, 190, 100, 26, w, HMENU(UINT_PTR(kCopyKey)), inst, nullptr);
  HWND close =
      CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                      515, 190, 100, 26, w, HMENU(UINT_PTR(kClose)), inst, nullptr);
  for (HWND c : {text, copy, close})
    if (c) SendMessageW(c, WM_SETFONT, WPARAM(font), TRUE);
  ShowWindow(w, SW_SHOWNORMAL);
  SetForegroundWindow(w);
}

void openFile(const std::filesystem::path& path) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = desk->hidden;
  info.lpVerb = L"open";
  std::wstring file = path.wstring();
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info))
    base::logLine("opening " + base::pathToUtf8(path) + ": " + base::systemMessage(GetLastError()));
}

void toggleStartup() {
  bool on = !startupIsOn();
  if (base::Error err = setStartup(on, desk->details.carried))
    base::logLine("start at sign-in: " + err.text());
  else
    base::logLine(std::string("start at sign-in: ") + (on ? "on" : "off"));
}

void showMenu(HWND w) {
  HMENU m = CreatePopupMenu();
  if (!m) return;
  AppendMenuW(m, MF_STRING, kShowDetails, L"Pairing details");
  AppendMenuW(m, MF_STRING, kOpenScripts, L"Edit scripts");
  AppendMenuW(m, MF_STRING, kOpenLog, L"Open log");
  AppendMenuW(m, MF_STRING | (startupIsOn() ? MF_CHECKED : MF_UNCHECKED), kToggleStartup,
              L"Start at sign-in");
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kQuit, L"Quit");
  SetMenuDefaultItem(m, kShowDetails, FALSE);
  POINT p;
  GetCursorPos(&p);
  // The menu closes when clicked away only while its owner is in front.
  SetForegroundWindow(w);
  TrackPopupMenu(m, TPM_RIGHTBUTTON, p.x, p.y, 0, w, nullptr);
  PostMessageW(w, WM_NULL, 0, 0);
  DestroyMenu(m);
}

void quit() {
  if (desk->background) removeIcon();
  desk->quit();
  base::flushLog();
  std::_Exit(0);
}

LRESULT CALLBACK hiddenProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == desk->taskbarCreated && msg != 0) {
    if (desk->background) addIcon();
    return 0;
  }
  switch (msg) {
    case kIconMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONDBLCLK:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          showDetails();
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu(w);
          break;
      }
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kShowDetails:
          showDetails();
          break;
        case kOpenScripts:
          openFile(base::pathFromUtf8(desk->details.scriptsPath));
          break;
        case kOpenLog:
          openFile(logPath(desk->dir));
          break;
        case kToggleStartup:
          toggleStartup();
          break;
        case kQuit:
          quit();
          break;
      }
      return 0;
    case WM_CLOSE:
    case WM_ENDSESSION:
      if (msg == WM_CLOSE || wp) quit();
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void desktopThread() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  desk->icon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  if (!desk->icon) desk->icon = LoadIconW(nullptr, IDI_APPLICATION);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = hiddenProc;
  wc.hInstance = inst;
  wc.lpszClassName = kHiddenClass;
  RegisterClassExW(&wc);
  WNDCLASSEXW dc{};
  dc.cbSize = sizeof dc;
  dc.lpfnWndProc = detailsProc;
  dc.hInstance = inst;
  dc.hIcon = desk->icon;
  dc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  dc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  dc.lpszClassName = kDetailsClass;
  RegisterClassExW(&dc);
  desk->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window, never shown: a message-only one would miss TaskbarCreated, which
  // is broadcast.
  desk->hidden = CreateWindowExW(0, kHiddenClass, L"KESTU8 Deck agent", WS_OVERLAPPED, 0, 0, 0, 0,
                                 nullptr, nullptr, inst, nullptr);
  if (!desk->hidden) {
    // A console agent goes on as it always has; only the icon is missed.
    if (desk->background)
      base::logLine("no window for the notification icon: " + base::systemMessage(GetLastError()));
    return;
  }
  if (desk->background) addIcon();
  for (;;) {
    DWORD n = showEvent ? 1 : 0;
    DWORD r =
        MsgWaitForMultipleObjectsEx(n, &showEvent, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (n == 1 && r == WAIT_OBJECT_0) {
      showDetails();
      continue;
    }
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (desk->detailsWnd && IsDialogMessageW(desk->detailsWnd, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
}

}  // namespace

base::Error enterBackground(const std::filesystem::path& dir, bool* thisEnds) {
  *thisEnds = false;
  auto file = std::make_shared<LogFile>(logPath(dir), dir / L"log.old.txt");
  wchar_t mark[4];
  if (GetEnvironmentVariableW(kDetachedVar, mark, 4) == 0) {
    // Here, where an error can still be read; the copy has nowhere to say it.
    if (base::Error err = file->open()) return err;
    // A copy with no console at all: neither the classic console nor a terminal that
    // stands in for it opens a window for it. Its children get theirs hidden.
    std::string program;
    if (base::Error err = base::programPath(&program)) return err;
    std::wstring exe = base::widen(program);
    std::wstring line = GetCommandLineW();
    // The copy is the running agent from its start on.
    if (showEvent) CloseHandle(std::exchange(showEvent, nullptr));
    SetEnvironmentVariableW(kDetachedVar, L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
    DWORD code = GetLastError();
    SetEnvironmentVariableW(kDetachedVar, nullptr);
    if (!ok) return base::winError("starting the agent in the background", code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    *thisEnds = true;
    return {};
  }
  SetEnvironmentVariableW(kDetachedVar, nullptr);
  if (base::Error err = file->open()) return err;
  // Started at sign-in, an agent that can't serve says so where it is seen.
  base::setLogOutput([file](std::string_view text) { file->write(text); },
                     [](std::string_view text) {
                       MessageBoxW(nullptr, base::widen(text).c_str(), L"KESTU8 Deck agent",
                                   MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
                     });
  return {};
}

bool showRunning(const std::filesystem::path& dir) {
  std::wstring name = instanceName(dir);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  if (!ev) {
    // Not ours to open (another program holds the name): this agent goes on alone.
    return false;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    SetEvent(ev);
    CloseHandle(ev);
    return true;
  }
  showEvent = ev;  // held for the agent's life
  return false;
}

void startDesktop(const std::filesystem::path& dir, Details details, bool background,
                  std::function<void()> quitFn) {
  desk = new Desktop{dir, std::move(details), background, std::move(quitFn)};
  try {
    std::thread(desktopThread).detach();
  } catch (const std::system_error& e) {
    base::logLine(std::string("no notification icon: ") + e.what());
  }
}

}  // namespace agent

// Whether keys would arrive, asked of Windows: the desktop, the window in front and the
// tokens of both processes.
#include "agent/keys/keys_ready.h"

#include <windows.h>

#include <thread>

#include "agent/keys/input.h"
#include "base/library.h"
#include "base/wide_win.h"

namespace agent {
namespace {

// user32 is looked up at run time, as SendInput is, so the agent starts and serves where
// it is missing; the press then says why.
struct User32 {
  decltype(&GetForegroundWindow) foregroundWindow = nullptr;
  decltype(&GetDesktopWindow) desktopWindow = nullptr;
  decltype(&GetWindowThreadProcessId) windowThreadProcessId = nullptr;
  decltype(&GetThreadDesktop) threadDesktop = nullptr;
  decltype(&GetUserObjectInformationW) userObjectInformation = nullptr;
  decltype(&OpenInputDesktop) openInputDesktop = nullptr;
  decltype(&CloseDesktop) closeDesktop = nullptr;
};

// The desktop the agent was started on is its first thread's, and static initialisation
// runs on that thread. Every thread of a process is on it unless moved (Wine leaves
// threads after the first on the default desktop, which would hide a start on another).
const DWORD firstThread = GetCurrentThreadId();

base::Error fillUser32(User32* u) {
  return base::loadLibrary("user32.dll", nullptr,
                           {{"GetForegroundWindow", &u->foregroundWindow},
                            {"GetDesktopWindow", &u->desktopWindow},
                            {"GetWindowThreadProcessId", &u->windowThreadProcessId},
                            {"GetThreadDesktop", &u->threadDesktop},
                            {"GetUserObjectInformationW", &u->userObjectInformation},
                            {"OpenInputDesktop", &u->openInputDesktop},
                            {"CloseDesktop", &u->closeDesktop}});
}

std::string objectName(const User32& u, HANDLE object) {
  wchar_t name[256];
  DWORD needed = 0;
  if (!object || !u.userObjectInformation(object, UOI_NAME, name, sizeof name, &needed)) {
    return "";
  }
  name[std::size(name) - 1] = 0;
  return base::narrow(name);
}

// Only what a token answers is filled in; TokenUIAccess is not answered everywhere.
Rights rightsOf(HANDLE token) {
  Rights r;
  DWORD len = 0;
  alignas(TOKEN_MANDATORY_LABEL) char label[128];
  if (GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &len)) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
    UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count > 0) r.integrity = *GetSidSubAuthority(sid, count - 1);
  }
  TOKEN_ELEVATION elevation{};
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len)) {
    r.elevated = elevation.TokenIsElevated ? Answer::kYes : Answer::kNo;
  }
  DWORD uiAccess = 0;
  if (GetTokenInformation(token, TokenUIAccess, &uiAccess, sizeof uiAccess, &len)) {
    r.uiAccess = uiAccess != 0;
  }
  return r;
}

Rights processRights(HANDLE process) {
  base::Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
  return rightsOf(token.get());
}

std::string programName(HANDLE process) {
  wchar_t path[MAX_PATH * 2];
  DWORD n = static_cast<DWORD>(std::size(path));
  if (!QueryFullProcessImageNameW(process, 0, path, &n)) return "";
  std::wstring_view p(path, n);
  size_t slash = p.find_last_of(L"\\/");
  return base::narrow(slash == p.npos ? p : p.substr(slash + 1));
}

class WinKeyTarget : public KeyTargetCalls {
 public:
  explicit WinKeyTarget(const User32& u) : u_(u) {}

  Answer desktopTakesInput() override {
    BOOL io = FALSE;
    DWORD needed = 0;
    HDESK own = u_.threadDesktop(firstThread);
    if (!own || !u_.userObjectInformation(own, UOI_IO, &io, sizeof io, &needed)) {
      return Answer::kUnknown;
    }
    return io ? Answer::kYes : Answer::kNo;
  }
  std::string ownDesktop() override { return objectName(u_, u_.threadDesktop(firstThread)); }
  std::string inputDesktop() override {
    HDESK input = u_.openInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!input) return "";
    std::string name = objectName(u_, input);
    u_.closeDesktop(input);
    return name;
  }
  uintptr_t foregroundWindow() override {
    HWND w = u_.foregroundWindow();
    // The bare desktop window has the foreground when nothing else does.
    if (w == u_.desktopWindow()) return 0;
    return reinterpret_cast<uintptr_t>(w);
  }
  void pause(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
  Rights ownRights() override { return processRights(GetCurrentProcess()); }
  bool windowOwner(uintptr_t window, WindowOwner* out) override {
    *out = {};
    DWORD pid = 0;
    if (!u_.windowThreadProcessId(reinterpret_cast<HWND>(window), &pid) || pid == 0) return false;
    base::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
      // A process we may not open at all is still there: its rights are unknown.
      return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return false;
    out->program = programName(process.get());
    out->rights = processRights(process.get());
    return true;
  }

 private:
  const User32& u_;
};

}  // namespace

base::Error keysReady() {
  static const base::LibraryTable<User32> table(fillUser32);
  const User32* user32 = nullptr;
  if (table.get(&user32)) return {};
  WinKeyTarget calls(*user32);
  return checkKeyTarget(calls);
}

}  // namespace agent

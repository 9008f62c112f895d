#include "agent/apps/open.h"

#include <objbase.h>
#include <shellapi.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/child_win.h"
#include "base/wide_win.h"

namespace agent {

namespace {

// Starts cmd.exe with the line and leaves a detached task to wait for it and release it.
// The task is made first, so that when no thread can be made the request fails with
// nothing started; it is then handed the process, or nothing.
base::Error start(const std::wstring& program, const std::wstring& line, HANDLE stdio) {
  std::promise<HANDLE> handed;
  try {
    std::thread([process = handed.get_future()]() mutable {
      base::Handle p(process.get());
      if (p) WaitForSingleObject(p.get(), INFINITE);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(std::string("can't start a task to wait for the script: ") + e.what());
  }
  base::Handle process;
  // A console of its own that is never shown, not the agent's: what the script writes to
  // CON goes nowhere, and the close and Ctrl+C of the agent's window don't end it. Not
  // DETACHED_PROCESS: the console programs it runs would each open a window.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  base::Error err = base::startChild(program, line, {stdio, stdio, stdio}, flags, &process);
  handed.set_value(process.release());
  return err;
}

base::Error invalidArgument() { return base::Error("invalid argument"); }

}  // namespace

base::Error shellOpen(const std::string& target) {
  if (target.find('\0') != std::string::npos) return invalidArgument();
  std::wstring file = base::widen(target);
  // The shell may hand the work to COM objects on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // No error dialog: it would be modal on a connection's thread, with nobody before the
  // screen to answer it; the error goes back to the Show instead.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  SetLastError(0);
  BOOL opened = ShellExecuteExW(&info);
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (opened) return {};
  if (code == 0) return invalidArgument();
  return base::Error(base::systemMessage(code));
}

base::Error runScript(const std::string& command) {
  if (command.find('\0') != std::string::npos) return invalidArgument();
  std::wstring program = base::lookPath(L"cmd.exe");
  if (program.empty()) {
    return base::Error("exec: \"cmd.exe\": executable file not found in %PATH%");
  }
  // /d: no AutoRun; /s /c: run what lies between the outer quotes exactly as written.
  std::wstring line = L"/d /s /c \"" + base::widen(command) + L"\"";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  base::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return base::winError("open NUL", GetLastError());
  return start(program, line, nul.get());
}

}  // namespace agent

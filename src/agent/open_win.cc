#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <thread>

#include "agent/open.h"
#include "agent/wide_win.h"

namespace agent {

namespace {

// A child prepared to start: program, raw command line and the one handle it inherits.
struct Child {
  std::wstring program;
  std::wstring commandLine;
  HANDLE stdio = nullptr;  ///< standard input, output and error
};

// Starts the child and leaves a detached task to wait for it and release it.
deckwire::Error start(Child& child) {
  // Only the child's standard handles are inherited, never the agent's sockets.
  HANDLE inherit[1] = {child.stdio};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> buf(new char[size]);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return winError("InitializeProcThreadAttributeList", GetLastError());
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> guard(
      attrs, DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    return winError("UpdateProcThreadAttribute", GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = child.stdio;
  si.StartupInfo.hStdOutput = child.stdio;
  si.StartupInfo.hStdError = child.stdio;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  // EXTENDED_STARTUPINFO_PRESENT only says which structure is passed.
  if (!CreateProcessW(child.program.c_str(), child.commandLine.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return winError("CreateProcess", GetLastError());
  }
  CloseHandle(pi.hThread);
  std::thread([process = pi.hProcess] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }).detach();
  return {};
}

deckwire::Error invalidArgument() { return deckwire::Error("invalid argument"); }

}  // namespace

deckwire::Error shellOpen(const std::string& target) {
  if (target.find('\0') != std::string::npos) return invalidArgument();
  std::wstring file = widen(target);
  // The shell may hand the work to COM objects on this thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(0);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (reinterpret_cast<INT_PTR>(r) > 32) return {};
  if (code == 0) return invalidArgument();
  return deckwire::Error(systemMessage(code));
}

deckwire::Error runScript(const std::string& command) {
  if (command.find('\0') != std::string::npos) return invalidArgument();
  Child child;
  child.program = lookPath(L"cmd.exe");
  if (child.program.empty()) {
    return deckwire::Error("exec: \"cmd.exe\": executable file not found in %PATH%");
  }
  // /d: no AutoRun; /s /c: run what lies between the outer quotes exactly as written.
  child.commandLine = L"/d /s /c \"" + widen(command) + L"\"";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return winError("open NUL", GetLastError());
  child.stdio = nul.get();
  return start(child);
}

}  // namespace agent

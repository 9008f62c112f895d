#include "base/child_win.h"

#include <memory>

namespace base {

Error startChild(const std::wstring& program, std::wstring commandLine, const ChildStdio& stdio,
                 DWORD flags, Handle* process, HANDLE job) {
  // The inherit list names each handle once.
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : {stdio.in, stdio.out, stdio.err}) {
    bool seen = false;
    for (DWORD i = 0; i < count; i++) seen = seen || inherit[i] == h;
    if (!seen) inherit[count++] = h;
  }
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
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    return winError("UpdateProcThreadAttribute", GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = stdio.in;
  si.StartupInfo.hStdOutput = stdio.out;
  si.StartupInfo.hStdError = stdio.err;
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  // EXTENDED_STARTUPINFO_PRESENT only says which structure is passed.
  if (job) flags |= CREATE_SUSPENDED;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                      &pi)) {
    return winError("CreateProcess", GetLastError());
  }
  if (job) {
    // A child that can't be put in the job is not let run outside it.
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      DWORD err = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return winError("AssignProcessToJobObject", err);
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  *process = Handle(pi.hProcess);
  return {};
}

}  // namespace base

#include <memory>
#include <thread>

#include "agent/apps.h"
#include "agent/collect_win.h"
#include "agent/wide_win.h"

namespace agent {

namespace {

constexpr DWORD kQueryLimitMs = 20000;
constexpr wchar_t kQueryLine[] =
    L"powershell.exe -NoProfile -NonInteractive -Command \"[Console]::OutputEncoding = "
    L"[Text.Encoding]::UTF8; Get-StartApps | Select-Object Name, AppID | ConvertTo-Json "
    L"-Compress\"";

// What the pipe readers hand back. Shared, so a reader that outlives the query (a
// grandchild holding the pipe open) never touches freed memory.
struct Collected {
  std::string out;
  Handle done;  // an event set when both readers have finished
  LONG running = 2;
};

void readAll(HANDLE pipe, std::string* into) {
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (into) into->append(buf, n);
  }
}

void startReader(std::shared_ptr<Collected> c, Handle pipe, bool keep) {
  std::thread([c, p = pipe.release(), keep] {
    Handle owned(p);
    readAll(owned.get(), keep ? &c->out : nullptr);
    if (InterlockedDecrement(&c->running) == 0) SetEvent(c->done.get());
  }).detach();
}

bool makePipe(Handle* read, Handle* write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read->put(), write->put(), &sa, 0)) return false;
  // Only the child's end is inherited.
  return SetHandleInformation(read->get(), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

bool runCollect(const std::wstring& program, std::wstring commandLine, DWORD limitMs,
                std::string* out) {
  const ULONGLONG started = GetTickCount64();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  Handle outRead, outWrite, errRead, errWrite;
  if (!nul || !makePipe(&outRead, &outWrite) || !makePipe(&errRead, &errWrite)) return false;

  // Exactly these three handles reach the child, whatever else is inheritable.
  HANDLE inherit[3] = {nul.get(), outWrite.get(), errWrite.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> attrBuf(new char[size]);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> attrGuard(
      attrs, DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr)) {
    return false;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return false;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // The readers see the end of the pipes once the child's ends are its only ones.
  nul.reset();
  outWrite.reset();
  errWrite.reset();

  auto collected = std::make_shared<Collected>();
  collected->done = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!collected->done) {
    TerminateProcess(process.get(), 1);
    return false;
  }
  startReader(collected, std::move(outRead), true);
  startReader(collected, std::move(errRead), false);

  auto left = [&]() -> DWORD {
    ULONGLONG spent = GetTickCount64() - started;
    return spent >= limitMs ? 0 : DWORD(limitMs - spent);
  };
  if (WaitForSingleObject(process.get(), left()) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return false;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code) || code != 0) return false;
  // Something the child started may still hold the pipes; the limit holds for that too.
  if (WaitForSingleObject(collected->done.get(), left()) != WAIT_OBJECT_0) return false;
  *out = std::move(collected->out);
  return true;
}

std::optional<AppTable> startApps() {
  std::wstring exe = lookPath(L"powershell.exe");
  if (exe.empty()) return std::nullopt;
  std::string out;
  if (!runCollect(exe, kQueryLine, kQueryLimitMs, &out)) return std::nullopt;
  return decodeStartApps(out);
}

}  // namespace agent

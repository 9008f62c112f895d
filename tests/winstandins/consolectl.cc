// Delivers a console control event to a process the way Windows does: a thread started in
// that process at kernel32's CtrlRoutine, with the event as its argument. Wine never sends
// CTRL_CLOSE_EVENT when a console closes, so tests use this to close the agent's console.
//
//   consolectl close|break|logoff|shutdown PID
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  struct {
    const char* name;
    DWORD event;
  } const events[] = {{"close", CTRL_CLOSE_EVENT},
                      {"break", CTRL_BREAK_EVENT},
                      {"logoff", CTRL_LOGOFF_EVENT},
                      {"shutdown", CTRL_SHUTDOWN_EVENT}};
  if (argc != 3) {
    std::fprintf(stderr, "usage: consolectl close|break|logoff|shutdown PID\n");
    return 2;
  }
  DWORD event = ~0u;
  for (const auto& e : events)
    if (std::strcmp(argv[1], e.name) == 0) event = e.event;
  if (event == ~0u) {
    std::fprintf(stderr, "consolectl: no event %s\n", argv[1]);
    return 2;
  }
  // kernel32 is at the same address in every process of a session.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (!routine) {
    std::fprintf(stderr, "consolectl: kernel32 has no CtrlRoutine\n");
    return 1;
  }
  DWORD pid = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, pid);
  if (!process) {
    std::fprintf(stderr, "consolectl: cannot open process %lu (error %lu)\n", pid, GetLastError());
    return 1;
  }
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                     reinterpret_cast<void*>(uintptr_t{event}), 0, nullptr);
  if (!thread) {
    std::fprintf(stderr, "consolectl: cannot start a thread in process %lu (error %lu)\n", pid,
                 GetLastError());
    return 1;
  }
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}

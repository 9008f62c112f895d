#include "agent/apps/collect_win.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/child_win.h"

namespace agent {

using base::Handle;
using base::winError;

namespace {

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

// The reader owns the pipe once it runs; when no thread can be made the pipe stays ours.
base::Error startReader(std::shared_ptr<Collected> c, Handle* pipe, bool keep) {
  HANDLE p = pipe->get();
  try {
    std::thread([c, p, keep] {
      Handle owned(p);
      readAll(owned.get(), keep ? &c->out : nullptr);
      if (InterlockedDecrement(&c->running) == 0) SetEvent(c->done.get());
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(std::string("can't start a pipe reader: ") + e.what());
  }
  pipe->release();
  return {};
}

base::Error makePipe(Handle* read, Handle* write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read->put(), write->put(), &sa, 0)) return winError("CreatePipe", GetLastError());
  // Only the child's end is inherited.
  if (!SetHandleInformation(read->get(), HANDLE_FLAG_INHERIT, 0)) {
    return winError("SetHandleInformation", GetLastError());
  }
  return {};
}

}  // namespace

base::Error runCollect(const std::wstring& program, std::wstring commandLine, DWORD limitMs,
                       std::string* out) {
  const ULONGLONG started = GetTickCount64();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) return winError("open NUL", GetLastError());
  Handle outRead, outWrite, errRead, errWrite;
  if (base::Error err = makePipe(&outRead, &outWrite)) return err;
  if (base::Error err = makePipe(&errRead, &errWrite)) return err;

  // The readers come before the child, so that when no thread can be made the query
  // fails with nothing started. They see the end of the pipes once the child's ends are
  // the only ones, or once ours close when it does not start.
  auto collected = std::make_shared<Collected>();
  collected->done = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!collected->done) return winError("CreateEvent", GetLastError());
  if (base::Error err = startReader(collected, &outRead, true)) return err;
  if (base::Error err = startReader(collected, &errRead, false)) return err;

  // The query and whatever it starts end with the job: when the limit is up, when the
  // agent is done with it, and when the agent itself ends mid-query, which would otherwise
  // leave a stuck query holding the agent's own output open.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
      job.reset();
  }
  Handle process;
  base::ChildStdio stdio{nul.get(), outWrite.get(), errWrite.get()};
  // Without a job the limit still holds for the query itself.
  if (base::Error err = base::startChild(program, std::move(commandLine), stdio, CREATE_NO_WINDOW,
                                         &process, job.get())) {
    return err;
  }
  nul.reset();
  outWrite.reset();
  errWrite.reset();

  auto left = [&]() -> DWORD {
    ULONGLONG spent = GetTickCount64() - started;
    return spent >= limitMs ? 0 : DWORD(limitMs - spent);
  };
  if (WaitForSingleObject(process.get(), left()) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return base::Error("still running after " + std::to_string(limitMs / 1000) + " s");
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code))
    return winError("GetExitCodeProcess", GetLastError());
  if (code != 0) return base::Error("exit status " + std::to_string(code));
  // Something the child started may still hold the pipes; the limit holds for that too.
  if (WaitForSingleObject(collected->done.get(), left()) != WAIT_OBJECT_0) {
    return base::Error("its output still open after " + std::to_string(limitMs / 1000) + " s");
  }
  *out = std::move(collected->out);
  return {};
}

}  // namespace agent

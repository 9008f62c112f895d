#pragma once
// The one way a program here starts a child on Windows: a raw command line, a hidden
// window, and exactly the standard handles chosen for it inherited, never the agent's
// sockets or files. Included only by Windows files.
#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/wide_win.h"

namespace base {

/// The child's standard input, output and error: inheritable handles, the only ones it
/// gets. The same handle may stand in more than one place.
struct ChildStdio {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

/// Starts program (a full path) with the raw command line and the creation flags, its
/// window hidden. On success *process holds the child's process handle. Given a job, the
/// child is in it before it runs a single instruction, so nothing it starts escapes it.
Error startChild(const std::wstring& program, std::wstring commandLine, const ChildStdio& stdio,
                 DWORD flags, Handle* process, HANDLE job = nullptr);

}  // namespace base

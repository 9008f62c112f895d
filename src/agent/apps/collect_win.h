#pragma once
// A hidden child whose standard output is collected, for the start-menu query.
// Included only by Windows files.
#include <windows.h>

#include <string>

#include "base/error.h"

namespace agent {

/// Runs the program with a raw command line: window hidden, no console window, the
/// agent's environment and folder, standard input from NUL, standard output collected,
/// standard error drained and dropped. Fails when it cannot start, is still running
/// when limitMs has passed since the call (it is then killed), or ends with a non-zero
/// status.
base::Error runCollect(const std::wstring& program, std::wstring commandLine, DWORD limitMs,
                       std::string* out);

}  // namespace agent

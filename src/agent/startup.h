#pragma once
// Start at sign-in: the agent's own command line registered for the current user.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

/// Quotes one argument so that CommandLineToArgvW reads it back unchanged.
std::string escapeArg(std::string_view arg);
/// The program path and the carried options, each escaped, joined by blanks.
std::string startupCommandLine(const std::string& program, const std::vector<std::string>& options);
/// Registers (on) or removes (off) the start at sign-in. Removing nothing succeeds.
base::Error setStartup(bool on, const std::vector<std::string>& options);

/// Where the registration is a desktop entry (XDG autostart): the entry's Exec value,
/// each argument quoted and escaped by the desktop-entry rules.
std::string desktopExec(const std::string& program, const std::vector<std::string>& options);

}  // namespace agent

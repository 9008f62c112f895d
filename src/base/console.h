#pragma once
// The platform's side of the console.
#include <ctime>
#include <string_view>

namespace base {

enum class ConsoleStream { kOut, kErr };

/// Writes UTF-8 text whole: as characters to a console, as bytes to a file or pipe.
void writeConsole(ConsoleStream which, std::string_view text);
/// Before a process ends on an error: when it is alone on its console (started by a
/// double-click, so the window closes with it), says so and waits for Enter, or a minute,
/// so the error can be read. From a shell, or off a console, returns at once.
void holdConsoleWindow();

/// Lets a write to a pipe whose reader is gone fail, and be dropped as writeConsole
/// drops what a console can't take, rather than end the process (Linux: SIGPIPE is
/// ignored; children get the default back when they start). Called first in main.
void keepOnBrokenPipes();
/// The local date and time now.
std::tm localNow();

}  // namespace base

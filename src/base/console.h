#pragma once
// The platform's side of the console.
#include <ctime>
#include <string_view>

namespace base {

enum class ConsoleStream { kOut, kErr };

/// Writes UTF-8 text whole: as characters to a console, as bytes to a file or pipe.
void writeConsole(ConsoleStream which, std::string_view text);
/// Lets a write to a pipe whose reader is gone fail, and be dropped as writeConsole
/// drops what a console can't take, rather than end the process (Linux: SIGPIPE is
/// ignored; children get the default back when they start). Called first in main.
void keepOnBrokenPipes();
/// The local date and time now.
std::tm localNow();

}  // namespace base

#pragma once
// The platform's side of the console.
#include <ctime>
#include <string_view>

namespace base {

enum class ConsoleStream { kOut, kErr };

/// Writes UTF-8 text whole: as characters to a console, as bytes to a file or pipe.
void writeConsole(ConsoleStream which, std::string_view text);
/// The local date and time now.
std::tm localNow();

}  // namespace base

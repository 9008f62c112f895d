#pragma once
// Environment and process facts, read through the platform's wide-character calls on
// Windows so that non-ASCII values survive.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

/// The variable's value, empty when unset.
std::string getEnv(const char* name);
/// Whether the variable is set, and its value (UTF-8) when it is.
bool lookupEnv(const char* name, std::string* value);
/// Sets the variable to the UTF-8 value, or removes it when value is null.
void setEnv(const char* name, const std::string* value);
/// The computer's host name; empty when it cannot be read.
std::string hostName();
/// The full path of the running program file.
Error programPath(std::string* out);
/// The command-line arguments after the program name, as UTF-8, and the program's name
/// as invoked (for the usage listing).
std::vector<std::string> commandLineArgs(int argc, char** argv, std::string* progName);
/// A path from a UTF-8 text, and back.
std::filesystem::path pathFromUtf8(const std::string& s);
std::string pathToUtf8(const std::filesystem::path& p);
/// The user's settings folder: %AppData% on Windows; on Linux $XDG_CONFIG_HOME when it
/// is an absolute path (a relative one is ignored, as the XDG rules say), else
/// $HOME/.config.
Error settingsHome(std::filesystem::path* out);

}  // namespace base

#pragma once
// What the Windows side of files.h says of the secrets it protects.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace base {

/// Logs what became of a secret the agent made or rewrote: setResult is the result of
/// the call that set its private access list, readers the accounts besides the user,
/// SYSTEM and the Administrators that its list as read back still lets read it (Wine
/// keeps only what a file mode can say). Nothing when the call worked and nobody else
/// may read; else a line naming the file for each.
void reportSecret(const std::filesystem::path& file, DWORD setResult,
                  const std::vector<std::string>& readers);

}  // namespace base

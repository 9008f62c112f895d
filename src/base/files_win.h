#pragma once
// What the Windows side of files.h makes of a reparse point, and says of the secrets it
// protects, for its tests. Included only by Windows files.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace base {

/// Whether a reparse point of this tag stands for another file or folder (a symbolic link,
/// a junction, a mount point), which the agent never follows. Other tags (a cloud file's
/// placeholder, a deduplicated or compressed file) mark the file itself.
bool redirects(DWORD tag);

/// What attributes and a reparse tag make of an opened name: 0 for a file,
/// ERROR_DIRECTORY for a folder, ERROR_CANT_ACCESS_FILE for a reparse point that redirects
/// or whose tag is not told.
DWORD plainKind(DWORD attributes, DWORD tag);

/// Logs what became of a secret the agent made or rewrote: setResult is the result of
/// the call that set its private access list, readers the accounts besides the user,
/// SYSTEM and the Administrators that its list as read back still lets read it (Wine
/// keeps only what a file mode can say). Nothing when the call worked and nobody else
/// may read; else a line naming the file for each.
void reportSecret(const std::filesystem::path& file, DWORD setResult,
                  const std::vector<std::string>& readers);

}  // namespace base

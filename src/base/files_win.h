#pragma once
// What the Windows side of files.h makes of a reparse point, for its tests. Included only
// by Windows files.
#include <windows.h>

namespace base {

/// Whether a reparse point of this tag stands for another file or folder (a symbolic link,
/// a junction, a mount point), which the agent never follows. Other tags (a cloud file's
/// placeholder, a deduplicated or compressed file) mark the file itself.
bool redirects(DWORD tag);

/// What attributes and a reparse tag make of an opened name: 0 for a file,
/// ERROR_DIRECTORY for a folder, ERROR_CANT_ACCESS_FILE for a reparse point that redirects
/// or whose tag is not told.
DWORD plainKind(DWORD attributes, DWORD tag);

}  // namespace base

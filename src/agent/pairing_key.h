#pragma once
// The agent folder and the pairing key kept in it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace agent {

/// The folder for the key and the scripts file: dirOption when given (unchanged, a
/// relative path staying relative), else the user's settings folder joined with the
/// agent's folder name. Creates it with its parents, owner only.
base::Error agentDir(const std::string& dirOption, std::filesystem::path* out);
/// Checks the folder, the folders above it and the files the agent keeps there (the key,
/// the scripts file and the desktop's consent token) as base::Folder::check does: an
/// error stops the start, warnings are for the log. A key about to be renewed is
/// rewritten owner-only, so who may write it now does not matter.
base::Error checkAgentFolder(const base::Folder& dir, bool renewKey,
                             std::vector<std::string>* warnings);
/// The default folder, before it is created: the agent's folder in the settings folder.
base::Error defaultAgentDir(std::filesystem::path* out);

/// The pairing key stored in the folder's key file, or a new one written there (always
/// when renew). The key is returned even when writing it failed; the caller stops on the
/// error. A stored key is UTF-8 text of printable characters, else replaced as a short
/// one is; a file too big to be one is an error, and left as it is.
base::Error loadKey(const base::Folder& dir, bool renew, std::string* key);

/// The most a key file is read of.
constexpr size_t kMaxKeyFile = 4096;

/// a joined with b and tidied (no doubled or trailing separators, no "." parts).
std::filesystem::path joinClean(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace agent

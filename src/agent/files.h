#pragma once
// Whole-file reads and private writes with the system's own error texts.
#include <filesystem>
#include <string>
#include <string_view>

#include "deckwire/error.h"

namespace agent {

deckwire::Error readFile(const std::filesystem::path& path, std::string* out);
/// Creates or truncates the file, owner read and write only, and writes data.
deckwire::Error writePrivateFile(const std::filesystem::path& path, std::string_view data);
/// Creates one folder, owner only. Fails when anything exists there.
deckwire::Error makePrivateDir(const std::filesystem::path& path);

}  // namespace agent

#pragma once
// The scripts file: the commands the user lets the deck run, by name.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace agent {

/// One entry of the scripts file: the name the deck shows and the command it runs.
struct Script {
  std::string name;
  std::string command;
  bool operator==(const Script&) const = default;
};

/// The scripts file's name in the agent folder.
constexpr const char* kScriptsFile = "scripts.txt";

/// Creates the file with its commented template when nothing exists there.
base::Error ensureScriptsFile(const base::Folder& dir, std::string_view name = kScriptsFile);
/// Parses the file, of the user and that nobody else can change (base::Folder::read); on
/// an error *out holds the entries taken before it.
base::Error readScripts(const base::Folder& dir, std::string_view name, std::vector<Script>* out);
/// The same rules over a text in memory.
base::Error parseScripts(std::string_view text, std::vector<Script>* out);
/// The template ensureScriptsFile writes: what the file is for, then two examples of the
/// system's own commands, commented out. Platform code.
extern const char* const kScriptsTemplate;

constexpr size_t kMaxScripts = 500;
constexpr size_t kMaxScriptName = 100;
/// Bytes a line may hold before its "\n", a "\r" included.
constexpr size_t kMaxScriptLine = 65535;

}  // namespace agent

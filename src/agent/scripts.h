#pragma once
// The scripts file: the commands the user lets the deck run, by name.
#include <string>
#include <vector>

#include "agent/agent.h"

namespace agent {

/// Creates the file with its commented template when nothing exists at the path.
deckwire::Error ensureScriptsFile(const std::string& path);
/// Parses the file; on an error *out holds the entries taken before it.
deckwire::Error readScripts(const std::string& path, std::vector<Script>* out);
/// The template ensureScriptsFile writes.
extern const char* const kScriptsTemplate;

}  // namespace agent

#pragma once
// The agent's version, as hello and the banner show it.

namespace agent {

/// "v" and the project's version, the one in project() of CMakeLists.txt.
extern const char* const kVersion;

}  // namespace agent

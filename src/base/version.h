#pragma once
// The version both programs show: the agent in hello and its banner, either on -version.

namespace base {

/// "v" and the project's version, the one in project() of CMakeLists.txt.
extern const char* const kVersion;

}  // namespace base

#pragma once
// The version both programs show: the agent in hello and its banner, either on -version.

namespace base {

/// "v" and the project's version ("v1.6.86").
extern const char* const kVersion;

}  // namespace base

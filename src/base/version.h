#pragma once
// The agent's version, as hello and the banner show it.

namespace agent {

/// "v" and the project's version ("v1.6.86").
extern const char* const kVersion;

}  // namespace agent

#pragma once
// The name of the system the agent runs on, for hello and the advertisement.

namespace agent {

/// "windows" or "linux".
extern const char* const kOS;

}  // namespace agent

#pragma once
// The name of the system the agent runs on, for hello and the advertisement.

namespace agent {

/// "windows" or "linux".
extern const char* const kOS;
/// The agent folder's name in the user's settings folder, in the system's own manner.
extern const char* const kAgentFolder;

}  // namespace agent

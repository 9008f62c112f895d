#pragma once
// The name of the system the agent runs on, for hello and the advertisement, and how it
// ends when asked to.
#include <cstdint>
#include <functional>
#include <string>

namespace agent {

/// "windows" or "linux".
extern const char* const kOS;
/// The agent folder's name in the user's settings folder, in the system's own manner.
extern const char* const kAgentFolder;
/// What a listener on port that the system refused for want of rights should do instead.
std::string portDeniedHint(uint16_t port);
/// A log line for an agent that runs with the system's full rights (root, or elevated on
/// Windows), whose scripts then have them too; empty for a normal account.
std::string fullRightsWarning();
/// On SIGINT, SIGTERM and SIGHUP runs atEnd on a thread of its own, then ends the process
/// as that signal would have. Called before any other thread starts, so that the signals
/// reach only that thread. Windows: nothing here (the advertisement hears console events).
void endOnSignals(std::function<void()> atEnd);

}  // namespace agent

#pragma once
// The name of the system the agent runs on, for hello and the advertisement, and how it
// ends when asked to.
#include <functional>

namespace agent {

/// "windows" or "linux".
extern const char* const kOS;
/// The agent folder's name in the user's settings folder, in the system's own manner.
extern const char* const kAgentFolder;
/// On SIGINT, SIGTERM and SIGHUP runs atEnd on a thread of its own, then ends the process
/// as that signal would have. Called before any other thread starts, so that the signals
/// reach only that thread. Windows: nothing here (the advertisement hears console events).
void endOnSignals(std::function<void()> atEnd);

}  // namespace agent

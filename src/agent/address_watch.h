#pragma once
// Word of the system's address and link changes, so that the agent can say where it is
// reached now, without polling.
#include <functional>

namespace agent {

/// Calls changed, on a thread of its own or of the system's, after the computer's
/// addresses, links or default routes changed; a burst of changes calls it once. Without
/// such word from the system it returns and nothing is called.
void watchAddresses(std::function<void()> changed);

}  // namespace agent

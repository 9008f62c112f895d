#pragma once
// What the notification icon's menu asks of the start at sign-in. Included only by
// Windows files.

namespace agent {

/// Whether the start at sign-in is registered for the current user.
bool startupIsOn();

}  // namespace agent

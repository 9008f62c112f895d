#pragma once
// Opening addresses and apps through the shell, and running scripts.
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

/// Asks the shell to open the target; does not wait for it.
base::Error shellOpen(const std::string& target);
/// Starts the command through the command processor; does not wait for it.
base::Error runScript(const std::string& command);

}  // namespace agent

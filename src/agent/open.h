#pragma once
// Opening addresses and apps through the shell, and running scripts.
#include <string>
#include <string_view>

#include "deckwire/error.h"

namespace agent {

/// Whether the text is an http or https address with a host, safe to hand to the shell.
bool isWebAddress(std::string_view text);
/// Asks the shell to open the target; does not wait for it.
deckwire::Error shellOpen(const std::string& target);
/// Starts the command through the command processor; does not wait for it.
deckwire::Error runScript(const std::string& command);

}  // namespace agent

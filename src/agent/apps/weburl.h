#pragma once
// Telling a web address from an app name.
#include <string_view>

namespace agent {

/// Whether the text is an http or https address with a host, safe to hand to the shell.
bool isWebAddress(std::string_view text);

}  // namespace agent

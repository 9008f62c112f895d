#pragma once
// Telling a web address from an app name.
#include <string_view>

namespace agent {

/// Whether the text is an http or https address with a host, safe to hand to the shell.
bool isWebAddress(std::string_view text);
/// Why the text is not such an address, or null when it is one.
const char* webAddressProblem(std::string_view text);
/// Whether the text begins with a scheme and a colon ("https:", "mailto:"), as an
/// address does and an app's name mostly doesn't.
bool hasScheme(std::string_view text);

}  // namespace agent

#pragma once
// UTF-8 and UTF-16 at the Win32 boundary; bad input becomes U+FFFD.
#include <string>
#include <string_view>

namespace agent {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
/// The system's text for an error code, without the closing full stop and line end.
std::string systemText(unsigned long code);

}  // namespace agent

#pragma once
// The pairing key as typed, checked against the form an agent makes it in, so that a
// typo is told apart from a key the agent does not hold.
#include <string>
#include <string_view>

namespace show {

/// What keeps the key from the form an agent makes (32 characters of Base32, dashes,
/// blanks and letter case aside), said for the user; empty for a key of that form.
std::string keyFormProblem(std::string_view key);

/// Whether the key can only be meant as one an agent made: shorter than any key an agent
/// takes, or written in dashed groups of at most four letters and digits, as the banner
/// shows it. A key of the user's own making is any other text, and only the agent can
/// tell whether it is the one it holds.
bool meantAsMadeKey(std::string_view key);

}  // namespace show

#pragma once
// Key names and the grammar of key combinations ("ctrl+shift+esc").
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

/// Parses a combination into held modifiers (in the order ctrl, shift, alt, win) and one
/// key, all canonical names. The error text is fit to show to the Show.
base::Error parseCombo(std::string_view text, std::vector<std::string>* mods, std::string* key);
/// The canonical name of one cleaned part (lower case, trimmed).
base::Error keyName(std::string_view part, std::string* name);
/// The number n of a function key name "f1" to "f24" in plain decimal form; 0 otherwise.
int functionKey(std::string_view name);

}  // namespace agent

#pragma once
// Key names and the grammar of key combinations ("ctrl+shift+esc").
#include <string_view>

#include "agent/keys/key_events.h"
#include "base/error.h"

namespace agent {

/// Parses a combination into the modifiers held (in the order ctrl, shift, alt, win) and
/// one key. The error text is fit to show to the Show; on one, *out is empty.
base::Error parseCombo(std::string_view text, Combo* out);
/// The key one cleaned part (lower case, trimmed) names, aliases and modifier words
/// included.
base::Error keyName(std::string_view part, Key* key);
/// The number n of a function key name "f1" to "f24" in plain decimal form; 0 otherwise.
int functionKey(std::string_view name);

}  // namespace agent

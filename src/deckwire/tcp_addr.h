#pragma once
// Deadline arithmetic the socket code shares.
#include "deckwire/stream.h"
#include "deckwire/tcp.h"

namespace deckwire {

/// Milliseconds left until the deadline for poll: -1 without a deadline, 0 once it has
/// passed, otherwise rounded up so a wait never ends just before the deadline.
int pollTimeout(Deadline d);

}  // namespace deckwire

#pragma once
// The record of the spare keycodes bound, kept on the X server's root window with the
// locks a text cleared, so that the next start puts back what a killed agent left.
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "agent/keys/xcb_linux.h"

namespace agent {

struct ModState;

/// The record's values: the locks cleared (+1 for the group, 0 for none), then the
/// keycodes. cleared is the state a text cleared; nullptr outside a text.
std::vector<uint32_t> recordValues(const std::set<uint8_t>& codes, const ModState* cleared);

/// What a record says to put back. Anyone may write the property: keycodes that can't be
/// spares are left out, and a group that is none.
struct Leftover {
  std::vector<uint8_t> codes;
  uint8_t locks = 0;             ///< the modifier locks to set again
  std::optional<uint8_t> group;  ///< the group to lock again
  bool operator==(const Leftover&) const = default;
};
/// Reads n values, at least the two of the state.
Leftover readRecord(const uint32_t* v, size_t n);

/// The record's atom on this connection; XCB_ATOM_NONE when the server gave none.
xcb_atom_t recordAtom(const Xcb& x, xcb_connection_t* c, bool* timedOut);

/// The record on one connection's root window; with no atom, nothing is recorded.
class BindingRecord {
 public:
  BindingRecord(const Xcb& x, xcb_connection_t* c, xcb_atom_t atom)
      : x_(x), c_(c), atom_(atom), root_(rootOf(x, c)) {}
  /// Records the keycodes bound and, while a text has them cleared (cleared is not
  /// nullptr), the locks and group to put back; with neither, the record goes.
  void write(const std::set<uint8_t>& codes, const ModState* cleared) const;
  void erase() const;

 private:
  const Xcb& x_;
  xcb_connection_t* const c_;
  const xcb_atom_t atom_;
  const xcb_window_t root_;
};

/// Puts back what an agent killed before its end left on this server: its keys down are
/// let go, the keycodes it bound get no symbol, and the locks and group a text had
/// cleared are set again. XKB must be started on the connection (a keymap read through
/// it).
void reclaim(const Xcb& x, xcb_connection_t* c, xcb_atom_t record, bool* timedOut);

}  // namespace agent

#pragma once
// Characters bound to the spare keycodes on the X server. A client learns of a binding
// from a MappingNotify and reads the mapping back later, perhaps much later when it lags,
// and then gets the mapping of that moment: so a binding is given a settle time before
// its key is pressed, and a slot is taken back only a while after its last press. The
// slots bound are recorded on the root window with the locks a text cleared.
#include <xcb/xcb.h>

#include <cstdint>
#include <set>
#include <vector>

#include "agent/keys/x_binding_record_linux.h"
#include "agent/keys/x_spare_keys_linux.h"
#include "base/error.h"

namespace agent {

class XConnection;
struct ModState;

class SpareBinding {
 public:
  /// record is the record's atom on x (XCB_ATOM_NONE for none).
  SpareBinding(XConnection& x, xcb_atom_t record);

  SpareKeys& keys() { return keys_; }
  const SpareKeys& keys() const { return keys_; }

  /// Binds the keysyms of part not bound yet in one go, as many as the slots hold; the
  /// server's mapping of them is checked. cleared is the state a text cleared, for the
  /// record.
  base::Error bind(const std::vector<uint32_t>& part, const ModState* cleared);
  /// Records the keycodes bound, and the state a text cleared (nullptr for none).
  void record(const ModState* cleared) const;
  /// Waits until what was sent reached the server: the presses' times run from then.
  base::Error flush();
  /// Gives every slot back: the keycodes have no symbol again, and the record goes.
  void release();

 private:
  base::Error waitForReuse(const SpareKeys::Plan& plan);
  base::Error checkBound(const SpareKeys::Plan& plan);
  void writeCodes(const std::set<uint8_t>& codes);

  XConnection& x_;
  SpareKeys keys_;
  const BindingRecord record_;
};

}  // namespace agent

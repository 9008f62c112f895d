#pragma once
// The desktop portal's restore token, kept in the agent folder, owner-only, so that a
// later start restores the session with no dialog. The portal's tokens are UUIDs; the
// file is the user's, so what it holds is checked before it goes on the bus.
#include <string>
#include <string_view>

#include "base/files.h"

namespace agent {

/// Why t is not a token to hand to the bus, or nothing: libdbus aborts on a string that
/// is not UTF-8, and a token is printable and short.
std::string portalTokenProblem(std::string_view t);

class PortalTokenStore {
 public:
  /// Kept in the agent folder, which outlives the store.
  explicit PortalTokenStore(const base::Folder& dir) : dir_(dir) {}

  /// The token kept from the last start, or nothing: none there, or one that is no good,
  /// which is dropped (and logged) so the desktop asks again and its answer replaces it.
  std::string read() const;
  /// Keeps a token the portal gave in place of the last, when it is one; each is good
  /// for one restore. A failure is logged.
  void keep(const std::string& token) const;

 private:
  const base::Folder& dir_;
};

}  // namespace agent

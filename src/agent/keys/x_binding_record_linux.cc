#include "agent/keys/x_binding_record_linux.h"

#include <cstdlib>

#include "agent/keys/keycodes_linux.h"
#include "agent/keys/x_spare_keys_linux.h"
#include "agent/keys/xkbcommon_linux.h"

namespace agent {
namespace {

constexpr char kRecordAtom[] = "_DECK_AGENT_SPARE_KEYS";

// A killed agent's keys stay down (the server lets go of no client's fake keys), its
// Shift applying to every later key: all keys down are let go, only when a record shows
// that an agent was killed.
void releaseKeysDown(const Xcb& x, xcb_connection_t* c, bool* timedOut) {
  for (uint8_t code : keysDown(x, c, timedOut))
    x.fakeInput(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void putBack(const Xcb& x, xcb_connection_t* c, const Leftover& left) {
  xcb_keysym_t none[kGroups * kLevels] = {};
  for (uint8_t code : left.codes) x.changeMapping(c, 1, code, kGroups * kLevels, none);
  if (left.locks) x.latchLock(c, kCoreKeyboard, left.locks, left.locks, 0, 0, 0, 0, 0);
  if (left.group) x.latchLock(c, kCoreKeyboard, 0, 0, 1, *left.group, 0, 0, 0);
}

}  // namespace

std::vector<uint32_t> recordValues(const std::set<uint8_t>& codes, const ModState* cleared) {
  std::vector<uint32_t> v{cleared ? cleared->locked : 0, cleared ? cleared->lockedGroup + 1 : 0};
  v.insert(v.end(), codes.begin(), codes.end());
  return v;
}

Leftover readRecord(const uint32_t* v, size_t n) {
  Leftover left;
  for (size_t i = 2; i < n; i++)
    if (v[i] >= kMinXKeycode && v[i] <= kMaxXKeycode && !isStandardKey(v[i]))
      left.codes.push_back(static_cast<uint8_t>(v[i]));
  left.locks = static_cast<uint8_t>(v[0]);
  if (v[1] >= 1 && v[1] <= kGroups) left.group = static_cast<uint8_t>(v[1] - 1);
  return left;
}

xcb_atom_t recordAtom(const Xcb& x, xcb_connection_t* c, bool* timedOut) {
  auto cookie = x.internAtom(c, 0, sizeof kRecordAtom - 1, kRecordAtom);
  auto atom = static_cast<xcb_intern_atom_reply_t*>(waitReply(x, c, cookie.sequence, timedOut));
  xcb_atom_t record = XCB_ATOM_NONE;
  if (atom) record = atom->atom;
  std::free(atom);
  return record;
}

void BindingRecord::write(const std::set<uint8_t>& codes, const ModState* cleared) const {
  if (atom_ == XCB_ATOM_NONE) return;
  if (codes.empty() && !cleared) {
    x_.deleteProperty(c_, root_, atom_);
    return;
  }
  std::vector<uint32_t> v = recordValues(codes, cleared);
  x_.changeProperty(c_, XCB_PROP_MODE_REPLACE, root_, atom_, XCB_ATOM_CARDINAL, 32,
                    static_cast<uint32_t>(v.size()), v.data());
}

void BindingRecord::erase() const {
  if (atom_ != XCB_ATOM_NONE) x_.deleteProperty(c_, root_, atom_);
}

void reclaim(const Xcb& x, xcb_connection_t* c, xcb_atom_t record, bool* timedOut) {
  xcb_window_t root = rootOf(x, c);
  auto cookie = x.getProperty(c, 0, root, record, XCB_ATOM_CARDINAL, 0, 512);
  auto reply = static_cast<xcb_get_property_reply_t*>(waitReply(x, c, cookie.sequence, timedOut));
  if (!reply) return;
  if (reply->format == 32 && x.propertyLength(reply) >= 8) {
    auto* v = static_cast<const uint32_t*>(x.propertyValue(reply));
    releaseKeysDown(x, c, timedOut);
    putBack(x, c, readRecord(v, static_cast<size_t>(x.propertyLength(reply)) / 4));
    x.deleteProperty(c, root, record);
  }
  std::free(reply);
}

}  // namespace agent

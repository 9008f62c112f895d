#include "agent/keys/x_spare_binding_linux.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/x_connection_linux.h"
#include "agent/keys/xkbcommon_linux.h"

namespace agent {
namespace {

using Clock = SpareKeys::Clock;
// How long a client may take to read a binding: after it is made, and after its last
// press before its slot is taken back.
constexpr std::chrono::milliseconds kSettle{20};
constexpr std::chrono::milliseconds kReuse{60};

}  // namespace

SpareBinding::SpareBinding(XConnection& x, xcb_atom_t record)
    : x_(x), record_(x.xcb(), x.get(), record) {}

// Those bound already keep their slots; free slots are taken first, then the ones
// pressed longest ago, once a client has read their last press.
base::Error SpareBinding::bind(const std::vector<uint32_t>& part, const ModState* cleared) {
  SpareKeys::Plan plan = keys_.plan(part);
  if (plan.binds.empty()) return {};
  // Not grabbed while it waits: other clients go on; what they changed is seen after.
  bool wasGrabbed = x_.grabbed();
  x_.ungrab();
  if (auto err = waitForReuse(plan)) return err;
  std::set<uint8_t> codes = SpareKeys::apply(plan);
  record(cleared);
  writeCodes(codes);
  if (auto err = checkBound(plan)) return err;
  std::this_thread::sleep_for(kSettle);
  if (wasGrabbed) x_.grab();
  return {};
}

base::Error SpareBinding::waitForReuse(const SpareKeys::Plan& plan) {
  if (!plan.takesBack) return {};
  // The settle time runs from when the presses reach the server, not from when XCB
  // buffered them.
  if (auto err = flush()) return err;
  Clock::time_point last{};
  for (auto& [s, sym] : plan.binds) last = std::max(last, s->used);
  std::this_thread::sleep_until(last + kReuse);
  return {};
}

// What the server made of them, checked: a key that would type something else is never
// pressed.
base::Error SpareBinding::checkBound(const SpareKeys::Plan& plan) {
  std::unique_ptr<LiveKeymap> km;
  if (auto err = x_.readKeymap(&km)) return err;
  for (auto& [s, sym] : plan.binds) {
    if (!SpareKeys::types(*km, *s)) {
      s->sym = 0;
      return base::Error("the X server did not take a binding for key code " +
                         std::to_string(s->code));
    }
  }
  return {};
}

void SpareBinding::record(const ModState* cleared) const {
  record_.write(keys_.boundCodes(), cleared);
}

base::Error SpareBinding::flush() {
  if (!x_.roundTrip()) return x_.whyGone();
  keys_.sent(Clock::now());
  return {};
}

void SpareBinding::release() {
  Clock::time_point last{};
  std::set<uint8_t> codes = keys_.unbindAll(&last);
  if (!codes.empty()) {
    // A client reads the last of them first.
    if (!keyboardStopping()) std::this_thread::sleep_until(last + kReuse);
    writeCodes(codes);
  }
  record_.erase();
  x_.roundTrip();
}

// Writes the mapping of these keycodes from the slots, a request per run of adjacent
// ones.
void SpareBinding::writeCodes(const std::set<uint8_t>& codes) {
  for (const KeyMapping& m : keys_.mappings(codes))
    x_.xcb().changeMapping(x_.get(), m.count, m.first, m.width, m.syms.data());
}

}  // namespace agent

#include "agent/keys/portal_keymap_linux.h"

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

constexpr uint32_t kShiftL = 0xffe1, kLevel3Shift = 0xfe03;
// More levels than any key has: the search goes on past the third, as the compositor's does.
constexpr uint32_t kMaxLevels = 8;

}  // namespace

PortalKeymap::PortalKeymap(std::unique_ptr<LiveKeymap> km) : km_(std::move(km)) {
  for (uint32_t kc = km_->minKeycode(); kc < km_->maxKeycode(); kc++)
    for (uint32_t level = 0; level < kMaxLevels; level++)
      if (uint32_t sym = km_->keysymAt(kc, level)) first_.emplace(sym, Place{kc, level});
  const uint32_t holders[3] = {0, kShiftL, kLevel3Shift};
  for (int level = 1; level < 3; level++) {
    auto h = first_.find(holders[level]);
    if (h == first_.end()) continue;
    levelKey_[level] = true;
    levelMods_[level] = km_->heldMods(h->second.keycode);
  }
  // Each character by the first of its keysyms, in key-code order, that types it; its
  // Unicode keysym counts as one of them.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> inOrder;
  for (auto& [sym, p] : first_) inOrder.emplace(std::make_pair(p.keycode, p.level), sym);
  for (auto& [place, sym] : inOrder) {
    char32_t c = LiveKeymap::keysymChar(sym);
    if (c == 0 || chars_.count(c) || LiveKeymap::isDead(sym)) continue;
    if (typesAsSent(sym, first_.at(sym))) chars_.emplace(c, sym);
  }
}

bool PortalKeymap::typesAsSent(uint32_t keysym, const Place& p) const {
  if (p.level >= 3 || !levelKey_[p.level]) return false;
  ModState held;
  held.depressed = levelMods_[p.level];
  return km_->typedKeysym(p.keycode, held) == keysym;
}

bool PortalKeymap::charKeysym(char32_t c, uint32_t* keysym) const {
  auto k = chars_.find(c);
  if (k == chars_.end()) return false;
  *keysym = k->second;
  return true;
}

bool PortalKeymap::onFirstLevel(uint32_t keysym) const {
  auto p = first_.find(keysym);
  return p != first_.end() && p->second.level == 0;
}

}  // namespace agent

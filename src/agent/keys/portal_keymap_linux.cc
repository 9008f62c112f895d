#include "agent/keys/portal_keymap_linux.h"

#include <algorithm>
#include <set>

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

constexpr uint32_t kShiftL = 0xffe1, kLevel3Shift = 0xfe03;
// More levels than any key has: the search goes on past the third, as the compositor's does.
constexpr uint32_t kMaxLevels = 8;

}  // namespace

PortalKeymap::PortalKeymap(std::unique_ptr<LiveKeymap> km, const ComposeTable* compose, int group)
    : km_(std::move(km)) {
  if (group > 0 && static_cast<uint32_t>(group) < km_->groups()) group_ = group;
  bool known = group >= 0 && static_cast<uint32_t>(group) < km_->groups();
  // Where no key switches groups, the first stays on (mutter adds a Latin group to a
  // Russian layout for the shortcuts alone).
  groupKnown_ = known || km_->groups() == 1 || !switchesGroups();
  km_->setState(held(0));
  indexKeysyms();
  indexChars();
  // A combination's letter by keysym only where the active group has it on a first level
  // (the compositor looks for it there), or every group when which is active is not known
  // (ctrl+v with Russian active on us,ru is otherwise a lone Control).
  indexFirstLevels(known);
  indexOtherGroups();
  if (!groupKnown_) keepWhatEveryGroupTypes();
  km_->setState(held(0));
  if (!groupKnown_) return;  // a key code types by the active group, whichever it is
  addStrokes(compose);
}

// Whether a key of a keyboard switches groups (the keymap's keys past the X range, such
// as the next-group key of some input-assist keyboards, left out).
bool PortalKeymap::switchesGroups() {
  constexpr uint32_t kFirstGroupSym = 0xfe08, kLastGroupSym = 0xfe0f;  // ISO_Next_Group...
  for (uint32_t g = 0; g < km_->groups(); g++) {
    ModState s;
    s.lockedGroup = g;
    km_->setState(s);
    for (uint32_t kc = km_->minKeycode(); kc <= std::min(km_->maxKeycode(), kMaxXKeycode); kc++)
      for (uint32_t level = 0; level < kMaxLevels; level++)
        if (uint32_t sym = km_->keysymAt(kc, level); sym >= kFirstGroupSym && sym <= kLastGroupSym)
          return true;
  }
  return false;
}

// Which of several groups is active is not known: the compositor types a keysym by the
// active one, and drops it where that one lacks it. Only what every group types alike goes.
void PortalKeymap::keepWhatEveryGroupTypes() {
  for (auto it = chars_.begin(); it != chars_.end();) {
    bool everywhere = true;
    for (uint32_t g = 1; g < km_->groups() && everywhere; g++)
      everywhere = typesInGroup(it->second, g);
    if (everywhere) {
      ++it;
    } else {
      unsure_.insert(it->first);
      it = chars_.erase(it);
    }
  }
}

// Whether the compositor's rule types keysym in this group: its first place there, with
// that level's modifiers held.
bool PortalKeymap::typesInGroup(uint32_t keysym, uint32_t group) {
  ModState s;
  s.lockedGroup = group;
  km_->setState(s);
  for (uint32_t kc = km_->minKeycode(); kc < km_->maxKeycode(); kc++)
    for (uint32_t level = 0; level < kMaxLevels; level++)
      if (km_->keysymAt(kc, level) == keysym) {
        if (level >= 3 || !levelKey_[level]) return false;
        ModState h = s;
        h.depressed = levelMods_[level];
        return km_->typedKeysym(kc, h) == keysym;
      }
  return false;
}

void PortalKeymap::indexKeysyms() {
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
}

// Each character by the first of its keysyms, in key-code order, that types it; its
// Unicode keysym counts as one of them.
void PortalKeymap::indexChars() {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> inOrder;
  for (auto& [sym, p] : first_) inOrder.emplace(std::make_pair(p.keycode, p.level), sym);
  for (auto& [place, sym] : inOrder) {
    char32_t c = LiveKeymap::keysymChar(sym);
    if (c == 0 || chars_.count(c) || LiveKeymap::isDead(sym)) continue;
    if (typesAsSent(sym, first_.at(sym))) chars_.emplace(c, sym);
  }
}

void PortalKeymap::indexFirstLevels(bool known) {
  for (uint32_t g = known ? group_ : 0; g < (known ? group_ + 1 : km_->groups()); g++) {
    ModState s;
    s.lockedGroup = g;
    km_->setState(s);
    std::set<uint32_t> here;
    for (uint32_t kc = km_->minKeycode(); kc < km_->maxKeycode(); kc++)
      if (uint32_t sym = km_->keysymAt(kc, 0); g == 0 || known || firstLevel_.count(sym))
        here.insert(sym);
    firstLevel_ = std::move(here);
  }
}

void PortalKeymap::indexOtherGroups() {
  for (uint32_t g = 0; g < km_->groups(); g++) {
    if (g == group_) continue;
    ModState s;
    s.lockedGroup = g;
    km_->setState(s);
    for (uint32_t kc = km_->minKeycode(); kc < km_->maxKeycode(); kc++)
      for (uint32_t level = 0; level < kMaxLevels; level++)
        if (char32_t c = LiveKeymap::keysymChar(km_->keysymAt(kc, level))) otherGroups_.insert(c);
  }
}

// Whether the key at p, with its level's modifiers held, types keysym.
bool PortalKeymap::strokeOf(uint32_t keysym, const KeyPlace& p, Stroke* out) const {
  if (km_->typedKeysym(p.keycode, held(p.mods)) != keysym) return false;
  *out = Stroke{p.keycode, p.mods};
  return true;
}

void PortalKeymap::addStrokes(const ComposeTable* compose) {
  // Every character on a key at any level, by the first key that types it.
  std::map<char32_t, Stroke> keys;
  std::vector<std::pair<uint32_t, Stroke>> dead;
  for (uint32_t kc = km_->minKeycode(); kc < km_->maxKeycode(); kc++)
    for (uint32_t level = 0; level < kMaxLevels; level++) {
      uint32_t sym = km_->keysymAt(kc, level);
      KeyPlace p;
      Stroke st;
      if (LiveKeymap::isDead(sym)) {
        if (km_->findKeysym(sym, &p, kMaxLevels) && p.keycode == kc && strokeOf(sym, p, &st))
          dead.emplace_back(sym, st);
        continue;
      }
      char32_t c = LiveKeymap::keysymChar(sym);
      if (c == 0 || keys.count(c)) continue;
      if (km_->findChar(c, &p, kMaxLevels) && !p.dead && strokeOf(sym, p, &st)) keys.emplace(c, st);
    }
  for (auto& [c, st] : keys)
    if (!chars_.count(c)) strokes_[c] = {st};
  if (!compose) return;
  // A dead key, then a key: what the Compose table makes of the two.
  for (auto& [deadSym, deadStroke] : dead)
    for (auto& [base, baseStroke] : keys) {
      char32_t c =
          compose->compose(deadSym, km_->typedKeysym(baseStroke.keycode, held(baseStroke.mods)));
      if (c != 0 && !typeable(c)) strokes_[c] = {deadStroke, baseStroke};
    }
}

bool PortalKeymap::charStrokes(char32_t c, std::vector<Stroke>* strokes) const {
  auto s = strokes_.find(c);
  if (s == strokes_.end()) return false;
  *strokes = s->second;
  return true;
}

bool PortalKeymap::typesAsSent(uint32_t keysym, const Place& p) const {
  if (p.level >= 3 || !levelKey_[p.level]) return false;
  return km_->typedKeysym(p.keycode, held(levelMods_[p.level])) == keysym;
}

// These modifiers held, on the group the keymap types by.
ModState PortalKeymap::held(uint32_t mods) const {
  ModState s;
  s.depressed = mods;
  s.lockedGroup = group_;
  return s;
}

bool PortalKeymap::charKeysym(char32_t c, uint32_t* keysym) const {
  auto k = chars_.find(c);
  if (k == chars_.end()) return false;
  *keysym = k->second;
  return true;
}

bool PortalKeymap::charStroke(char32_t c, Stroke* stroke) const {
  auto k = chars_.find(c);
  if (!groupKnown_ || k == chars_.end()) return false;
  const Place& p = first_.at(k->second);
  *stroke = Stroke{p.keycode, levelMods_[p.level]};
  return true;
}

bool PortalKeymap::onFirstLevel(uint32_t keysym) const { return firstLevel_.count(keysym) != 0; }

}  // namespace agent

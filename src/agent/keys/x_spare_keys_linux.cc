#include "agent/keys/x_spare_keys_linux.h"

#include <algorithm>
#include <iterator>

#include "agent/keys/keycodes_linux.h"
#include "agent/keys/xkbcommon_linux.h"

namespace agent {

bool isStandardKey(uint32_t xcode) {
  for (int i = 1; i < kKeyCount; i++)
    if (xKeycode(evdevCode(static_cast<Key>(i))) == xcode) return true;
  return false;
}

std::vector<uint8_t> SpareKeys::spareCodes(const LiveKeymap& km) const {
  std::vector<uint8_t> codes;
  for (uint32_t code = km.minKeycode(); code <= km.maxKeycode() && code <= kMaxXKeycode; code++)
    if (bound(code) || (!isStandardKey(code) && !km.hasSymbols(code)))
      codes.push_back(static_cast<uint8_t>(code));
  return codes;
}

// Group by group, so that a text of few characters binds few groups.
void SpareKeys::take(const std::vector<uint8_t>& codes) {
  std::vector<Slot> out;
  for (uint8_t g = 0; g < kGroups; g++)
    for (uint8_t code : codes)
      for (uint8_t level = 0; level < kLevels; level++) {
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
          return s.code == code && s.group == g && s.level == level;
        });
        out.push_back(it != slots_.end() ? *it : Slot{code, g, level});
      }
  slots_ = std::move(out);
}

bool SpareKeys::holds(uint32_t code) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.code == code; });
}

bool SpareKeys::bound(uint32_t code) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const Slot& s) { return s.code == code && s.sym != 0; });
}

SpareKeys::Slot* SpareKeys::boundTo(uint32_t sym) {
  for (Slot& s : slots_)
    if (s.sym == sym) return &s;
  return nullptr;
}

std::set<uint8_t> SpareKeys::boundCodes() const {
  std::set<uint8_t> codes;
  for (const Slot& s : slots_)
    if (s.sym) codes.insert(s.code);
  return codes;
}

// Those bound already keep their slots; free slots are taken first, then the ones
// pressed longest ago.
SpareKeys::Plan SpareKeys::plan(const std::vector<uint32_t>& part) {
  std::vector<Slot*> free;
  for (Slot& s : slots_)
    if (std::find(part.begin(), part.end(), s.sym) == part.end()) free.push_back(&s);
  std::stable_sort(free.begin(), free.end(), [](const Slot* a, const Slot* b) {
    return std::make_pair(a->sym != 0, a->used) < std::make_pair(b->sym != 0, b->used);
  });
  Plan p;
  size_t taken = 0;
  for (uint32_t sym : part) {
    if (boundTo(sym)) continue;
    if (taken == free.size()) break;
    Slot* s = free[taken++];
    p.takesBack |= s->sym != 0;
    p.binds.emplace_back(s, sym);
  }
  return p;
}

std::set<uint8_t> SpareKeys::apply(const Plan& p) {
  std::set<uint8_t> codes;
  for (auto& [s, sym] : p.binds) {
    s->sym = sym;
    codes.insert(s->code);
  }
  return codes;
}

bool SpareKeys::types(const LiveKeymap& km, const Slot& s) {
  ModState st{.depressed = s.level ? kModShift : 0, .lockedGroup = s.group};
  return km.typedKeysym(s.code, st) == s.sym;
}

void SpareKeys::keepTyped(const LiveKeymap& km) {
  for (Slot& s : slots_)
    if (s.sym && !types(km, s)) s.sym = 0;
}

std::set<uint8_t> SpareKeys::unbindAll(Clock::time_point* lastUsed) {
  std::set<uint8_t> codes;
  for (Slot& s : slots_)
    if (s.sym) {
      codes.insert(s.code);
      *lastUsed = std::max(*lastUsed, s.used);
      s.sym = 0;
    }
  return codes;
}

void SpareKeys::pressed(Slot* s, Clock::time_point now) {
  s->used = now;
  s->unsent = true;
}

void SpareKeys::sent(Clock::time_point now) {
  for (Slot& s : slots_) {
    if (s.unsent) s.used = now;
    s.unsent = false;
  }
}

uint32_t SpareKeys::symAt(uint8_t code, int group, int level) const {
  for (const Slot& s : slots_)
    if (s.code == code && s.group == group && s.level == level) return s.sym;
  return 0u;
}

int SpareKeys::lastGroup(uint8_t code) const {
  int last = -1;
  for (const Slot& s : slots_)
    if (s.code == code && s.sym) last = std::max(last, static_cast<int>(s.group));
  return last;
}

// Groups below a key's last bound one keep their place with VoidSymbol, so that XKB
// sees every group where it was put.
KeyMapping SpareKeys::mapping(std::set<uint8_t>::const_iterator first,
                              std::set<uint8_t>::const_iterator end) const {
  int width = kLevels;
  for (auto c = first; c != end; ++c) width = std::max(width, kLevels * (lastGroup(*c) + 1));
  KeyMapping m{
      *first, static_cast<uint8_t>(std::distance(first, end)), static_cast<uint8_t>(width), {}};
  for (auto c = first; c != end; ++c) {
    int last = lastGroup(*c);
    for (int g = 0; g < width / kLevels; g++)
      for (int level = 0; level < kLevels; level++) {
        uint32_t sym = symAt(*c, g, level);
        m.syms.push_back(sym ? sym : g <= last ? kVoidSymbol : 0);
      }
  }
  return m;
}

// A request per run of adjacent keycodes.
std::vector<KeyMapping> SpareKeys::mappings(const std::set<uint8_t>& codes) const {
  std::vector<KeyMapping> out;
  for (auto it = codes.begin(); it != codes.end();) {
    auto end = std::next(it);
    uint8_t prev = *it;
    while (end != codes.end() && *end == prev + 1) prev = *end++;
    out.push_back(mapping(it, end));
    it = end;
  }
  return out;
}

}  // namespace agent

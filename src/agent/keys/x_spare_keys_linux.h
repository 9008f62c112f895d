#pragma once
// The spare keycodes of an X server (ones without symbols) as places for characters the
// layout lacks: each holds eight, four groups of two levels. Which place holds which
// keysym, which places a text's characters take, and the mappings that bind them; what
// is sent to the server, and when, is the backend's.
#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace agent {

class LiveKeymap;

constexpr int kGroups = 4, kLevels = 2;     // what XKB gives a key from its core mapping
constexpr uint32_t kVoidSymbol = 0xffffff;  // a symbol that types nothing: keeps a group's place

/// Whether an X keycode is the place of one of our standard keys: such a place is never
/// a spare, even where the keymap gives it no symbol (Xvfb's F24).
bool isStandardKey(uint32_t xcode);

/// One ChangeKeyboardMapping request: count keycodes from first, width keysyms each.
struct KeyMapping {
  uint8_t first, count, width;
  std::vector<uint32_t> syms;
  bool operator==(const KeyMapping&) const = default;
};

class SpareKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // One place for a character: a group and level of a spare keycode.
  struct Slot {
    uint8_t code, group, level;
    uint32_t sym = 0;          // what it is bound to now; 0 for nothing
    Clock::time_point used{};  // when its last press reached the server
    bool unsent = false;       // a press of it still waits in XCB's buffer
  };
  /// Slots to bind and the keysym each gets; takesBack when one of them held another.
  struct Plan {
    std::vector<std::pair<Slot*, uint32_t>> binds;
    bool takesBack = false;
  };

  /// The keycodes usable as spares on km: those with no symbol, and ours.
  std::vector<uint8_t> spareCodes(const LiveKeymap& km) const;
  /// Makes these keycodes the slots, keeping what the slots of any of them held.
  void take(const std::vector<uint8_t>& codes);

  size_t size() const { return slots_.size(); }
  const std::vector<Slot>& slots() const { return slots_; }
  /// Whether a keycode is one of the slots' (so its mapping is ours to change).
  bool holds(uint32_t code) const;
  /// Whether a keycode is a slot's bound to something.
  bool bound(uint32_t code) const;
  Slot* boundTo(uint32_t sym);
  std::set<uint8_t> boundCodes() const;

  /// The slots for the keysyms of part that are not bound yet, as many as there are.
  Plan plan(const std::vector<uint32_t>& part);
  /// Binds the planned slots; the keycodes whose mapping changes.
  static std::set<uint8_t> apply(const Plan& p);
  /// Whether km types s's keysym at s.
  static bool types(const LiveKeymap& km, const Slot& s);
  /// Unbinds the slots whose keysym km no longer types there.
  void keepTyped(const LiveKeymap& km);
  /// Unbinds every slot; the keycodes, and when the last of them was pressed.
  std::set<uint8_t> unbindAll(Clock::time_point* lastUsed);

  /// A press of s waits in XCB's buffer from now.
  static void pressed(Slot* s, Clock::time_point now);
  /// What was buffered has reached the server now.
  void sent(Clock::time_point now);

  /// The mappings of these keycodes, from the slots.
  std::vector<KeyMapping> mappings(const std::set<uint8_t>& codes) const;

 private:
  uint32_t symAt(uint8_t code, int group, int level) const;
  int lastGroup(uint8_t code) const;
  KeyMapping mapping(std::set<uint8_t>::const_iterator first,
                     std::set<uint8_t>::const_iterator end) const;

  std::vector<Slot> slots_;
};

}  // namespace agent

#include "agent/keys/kde_keyboard_linux.h"

#include <bit>
#include <chrono>
#include <thread>

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

constexpr int kCallMs = 1000;
// Levels 1 to 4: Shift, AltGr and both are keys like any other here.
constexpr uint32_t kLevels = 4;
// How long keys sent through the portal may take to reach KWin.
constexpr std::chrono::milliseconds kSwitchSettle{50};

}  // namespace

std::unique_ptr<KdeKeys> KdeKeys::open() {
  std::unique_ptr<BusConnection> bus;
  if (BusConnection::openSession(&bus) || !bus->hasOwner("org.kde.KWin", kCallMs)) return nullptr;
  // KWin says each switch, the user's or ours; without the signal a switch during a text
  // is seen at the next request only.
  bus->addMatch(
      "type='signal',sender='org.kde.keyboard',path='/Layouts',"
      "interface='org.kde.KeyboardLayouts',member='layoutChanged'",
      "KDE's keyboard layouts");
  return std::unique_ptr<KdeKeys>(new KdeKeys(std::move(bus)));
}

base::Error KdeKeys::readGroup() {
  // KWin offers the service only while the keymap has more than one layout.
  service_ = bus_->hasOwner("org.kde.keyboard", kCallMs);
  if (!service_) {
    group_ = 0;
    return {};
  }
  auto m = BusMessage::methodCall("org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                                  "getLayout");
  BusMessage reply;
  if (auto err = bus_->call(m, kCallMs, "KDE's keyboard layouts", &reply)) return err;
  uint32_t g;
  if (!reply.read().readUint32(&g))
    return base::Error("KDE's keyboard layouts did not say which layout is active");
  group_ = g;
  return {};
}

bool KdeKeys::switched(uint32_t* group) {
  bool any = false;
  bus_->readWrite(0);
  while (BusMessage m = bus_->pop()) {
    uint32_t g;
    if (m.isSignal("org.kde.KeyboardLayouts", "layoutChanged") && m.read().readUint32(&g)) {
      *group = g;
      any = true;
    }
  }
  return any;
}

base::Error KdeKeys::update(const std::string& keymapText, const ComposeTable* compose) {
  if (!keymap_ || keymapText != text_ || compose != compose_) {
    std::unique_ptr<LiveKeymap> km;
    if (auto err = LiveKeymap::fromString(keymapText, &km)) return err;
    keymap_ = std::move(km);
    text_ = keymapText;
    compose_ = compose;
    byGroup_.clear();
  }
  uint32_t ignored;
  switched(&ignored);  // what came before is overtaken by the answer below
  if (auto err = readGroup()) return err;
  if (group_ >= keymap_->groups())
    return base::Error("KDE's active keyboard layout is not in the compositor's keymap");
  user_ = group_;
  return {};
}

base::Error KdeKeys::follow() {
  uint32_t g;
  // Our own switch comes back too: only another layout is the user's.
  if (!switched(&g) || g == group_) return {};
  if (g >= keymap_->groups())
    return base::Error("KDE's active keyboard layout is not in the compositor's keymap");
  user_ = group_ = g;
  return {};
}

base::Error KdeKeys::switchTo(uint32_t group) {
  if (group == group_) return {};
  // The keys go through the portal to KWin, the switch straight to it: the keys before it
  // are let reach KWin first.
  std::this_thread::sleep_for(kSwitchSettle);
  auto m = BusMessage::methodCall("org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                                  "setLayout");
  m.write().uint32(group);
  // KWin has switched when it answers.
  if (auto err = bus_->call(m, kCallMs, "KDE's keyboard layouts")) return err;
  group_ = group;
  return {};
}

bool KdeKeys::charKeys(char32_t c, std::vector<uint16_t>* codes, uint32_t* group) {
  if (!keymap_) return false;
  // Other layouts only where KWin can be switched to them.
  uint32_t n = service_ ? keymap_->groups() : 1;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t g = (user_ + i) % n;
    ModState s;
    s.lockedGroup = g;
    keymap_->setState(s);
    bool found = findOnGroup(c, codes);
    if (found) {
      *group = g;
      return true;
    }
  }
  return false;
}

bool KdeKeys::findOnGroup(char32_t c, std::vector<uint16_t>* codes) {
  codes->clear();
  KeyPlace p;
  if (!keymap_->findChar(c, &p, kLevels) || p.dead) return false;
  for (uint32_t mods = p.mods; mods; mods &= mods - 1) {
    uint32_t key = keymap_->modifierKey(1u << std::countr_zero(mods));
    if (key < kMinXKeycode) return false;
    codes->push_back(static_cast<uint16_t>(evdevOfXKeycode(key)));
  }
  // What the key types with those held, as the compositor will see it.
  ModState s = keymap_->state();
  s.depressed = p.mods;
  char32_t typed = LiveKeymap::keysymChar(keymap_->typedKeysym(p.keycode, s));
  if (typed != (c == U'\n' ? U'\r' : c)) return false;
  codes->push_back(static_cast<uint16_t>(evdevOfXKeycode(p.keycode)));
  return true;
}

const PortalKeymap* KdeKeys::onGroup(uint32_t group) {
  auto& km = byGroup_[group];
  std::unique_ptr<LiveKeymap> live;
  if (!km && LiveKeymap::fromString(text_, &live).ok())
    km = std::make_unique<PortalKeymap>(std::move(live), compose_, static_cast<int>(group));
  return km.get();
}

bool KdeKeys::charStrokes(char32_t c, std::vector<PortalKeymap::Stroke>* strokes, uint32_t* group) {
  if (!keymap_) return false;
  uint32_t n = service_ ? keymap_->groups() : 1;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t g = (user_ + i) % n;
    const PortalKeymap* km = onGroup(g);
    if (km && km->charStrokes(c, strokes)) {
      *group = g;
      return true;
    }
  }
  return false;
}

uint16_t KdeKeys::comboKey(uint32_t keysym, uint16_t pcCode) {
  if (!keymap_) return pcCode;
  ModState s;
  s.lockedGroup = group_;
  keymap_->setState(s);
  uint32_t key = keymap_->comboKey(keysym, xKeycode(pcCode));
  return key ? static_cast<uint16_t>(evdevOfXKeycode(key)) : pcCode;
}

}  // namespace agent

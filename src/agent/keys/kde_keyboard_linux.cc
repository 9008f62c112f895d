#include "agent/keys/kde_keyboard_linux.h"

#include <bit>

#include "agent/keys/keycodes_linux.h"

namespace agent {
namespace {

constexpr int kCallMs = 1000;
// Levels 1 to 4: Shift, AltGr and both are keys like any other here.
constexpr uint32_t kLevels = 4;

bool hasOwner(BusConnection& bus, const char* name) {
  auto m = BusMessage::methodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner");
  m.write().string(name);
  return bus.call(m, kCallMs, "the session bus").ok();
}

}  // namespace

std::unique_ptr<KdeKeys> KdeKeys::open() {
  std::unique_ptr<BusConnection> bus;
  if (BusConnection::openSession(&bus) || !hasOwner(*bus, "org.kde.KWin")) return nullptr;
  return std::unique_ptr<KdeKeys>(new KdeKeys(std::move(bus)));
}

base::Error KdeKeys::readGroup() {
  // KWin offers the service only while the keymap has more than one layout.
  if (!hasOwner(*bus_, "org.kde.keyboard")) {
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

base::Error KdeKeys::update(const std::string& keymapText) {
  if (!keymap_ || keymapText != text_) {
    std::unique_ptr<LiveKeymap> km;
    if (auto err = LiveKeymap::fromString(keymapText, &km)) return err;
    keymap_ = std::move(km);
    text_ = keymapText;
  }
  if (auto err = readGroup()) return err;
  if (group_ >= keymap_->groups())
    return base::Error("KDE's active keyboard layout is not in the compositor's keymap");
  ModState s;
  s.lockedGroup = group_;
  keymap_->setState(s);
  return {};
}

bool KdeKeys::charKeys(char32_t c, std::vector<uint16_t>* codes) const {
  codes->clear();
  KeyPlace p;
  if (!keymap_ || !keymap_->findChar(c, &p, kLevels) || p.dead) return false;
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

uint16_t KdeKeys::comboKey(uint32_t keysym, uint16_t pcCode) const {
  if (!keymap_) return pcCode;
  uint32_t key = keymap_->comboKey(keysym, xKeycode(pcCode));
  return key ? static_cast<uint16_t>(evdevOfXKeycode(key)) : pcCode;
}

}  // namespace agent

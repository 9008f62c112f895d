#include "agent/keys/xkbcommon_linux.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "base/library.h"
#include "base/log.h"

namespace agent {
namespace {

struct Xkb {
  decltype(&xkb_context_new) contextNew;
  decltype(&xkb_context_set_log_fn) setLogFn;
  decltype(&xkb_context_unref) contextUnref;
  decltype(&xkb_keymap_new_from_buffer) keymapFromBuffer;
  decltype(&xkb_keymap_new_from_names) keymapFromNames;
  decltype(&xkb_keymap_unref) keymapUnref;
  decltype(&xkb_keymap_get_as_string) asString;
  decltype(&xkb_keymap_min_keycode) minKeycode;
  decltype(&xkb_keymap_max_keycode) maxKeycode;
  decltype(&xkb_keymap_num_layouts) numLayouts;
  decltype(&xkb_keymap_num_layouts_for_key) numLayoutsForKey;
  decltype(&xkb_keymap_num_levels_for_key) numLevelsForKey;
  decltype(&xkb_keymap_key_get_syms_by_level) symsByLevel;
  decltype(&xkb_keymap_key_get_mods_for_level) modsForLevel;
  decltype(&xkb_state_new) stateNew;
  decltype(&xkb_state_unref) stateUnref;
  decltype(&xkb_state_update_mask) updateMask;
  decltype(&xkb_state_update_key) updateKey;
  decltype(&xkb_state_serialize_mods) serializeMods;
  decltype(&xkb_state_serialize_layout) serializeLayout;
  decltype(&xkb_state_key_get_one_sym) keyOneSym;
  decltype(&xkb_state_key_get_layout) keyLayout;
  decltype(&xkb_keysym_to_utf32) keysymToUtf32;
  decltype(&xkb_compose_table_new_from_locale) composeTableNew;
  decltype(&xkb_compose_table_unref) composeTableUnref;
  decltype(&xkb_compose_state_new) composeStateNew;
  decltype(&xkb_compose_state_unref) composeStateUnref;
  decltype(&xkb_compose_state_reset) composeReset;
  decltype(&xkb_compose_state_feed) composeFeed;
  decltype(&xkb_compose_state_get_status) composeStatus;
  decltype(&xkb_compose_state_get_utf8) composeUtf8;
  xkb_context* ctx;
};

struct XkbX11 {
  decltype(&xkb_x11_setup_xkb_extension) setup;
  decltype(&xkb_x11_get_core_keyboard_device_id) coreDevice;
  decltype(&xkb_x11_keymap_new_from_device) keymapFromDevice;
  decltype(&xkb_x11_state_new_from_device) stateFromDevice;
};

// libxkbcommon's messages go to the log, escaped (they quote keymap text, which comes
// from the compositor): those of one compile as one line, and each line once, as a keymap
// that fails fails at every request.
void logXkbOnce(const std::string& text) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> l(mu);
    if (seen.size() >= 64 || !seen.insert(text).second) return;
  }
  base::logLine("keys: libxkbcommon: " + text);
}

thread_local std::string* compileMessages = nullptr;

void logXkb(xkb_context*, xkb_log_level, const char* format, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view text = buf;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  if (!compileMessages) return logXkbOnce(std::string(text));
  if (!compileMessages->empty()) *compileMessages += "; ";
  compileMessages->append(text);
}

// Gathers the messages of a compile on this thread, logged as one line at its end.
class OneLine {
 public:
  OneLine() { compileMessages = &text_; }
  ~OneLine() {
    compileMessages = nullptr;
    if (!text_.empty()) logXkbOnce(text_);
  }

 private:
  std::string text_;
};

// Loaded once and kept, with one context for every keymap: it only holds the include
// paths and the log settings.
base::Error fillXkb(Xkb* x) {
  base::Error err =
      base::loadLibrary("libxkbcommon.so.0", "libxkbcommon0",
                        {{"xkb_context_new", &x->contextNew},
                         {"xkb_context_set_log_fn", &x->setLogFn},
                         {"xkb_context_unref", &x->contextUnref},
                         {"xkb_keymap_new_from_buffer", &x->keymapFromBuffer},
                         {"xkb_keymap_new_from_names", &x->keymapFromNames},
                         {"xkb_keymap_unref", &x->keymapUnref},
                         {"xkb_keymap_get_as_string", &x->asString},
                         {"xkb_keymap_min_keycode", &x->minKeycode},
                         {"xkb_keymap_max_keycode", &x->maxKeycode},
                         {"xkb_keymap_num_layouts", &x->numLayouts},
                         {"xkb_keymap_num_layouts_for_key", &x->numLayoutsForKey},
                         {"xkb_keymap_num_levels_for_key", &x->numLevelsForKey},
                         {"xkb_keymap_key_get_syms_by_level", &x->symsByLevel},
                         {"xkb_keymap_key_get_mods_for_level", &x->modsForLevel},  // since 1.0
                         {"xkb_state_new", &x->stateNew},
                         {"xkb_state_unref", &x->stateUnref},
                         {"xkb_state_update_mask", &x->updateMask},
                         {"xkb_state_update_key", &x->updateKey},
                         {"xkb_state_serialize_mods", &x->serializeMods},
                         {"xkb_state_serialize_layout", &x->serializeLayout},
                         {"xkb_state_key_get_one_sym", &x->keyOneSym},
                         {"xkb_state_key_get_layout", &x->keyLayout},
                         {"xkb_keysym_to_utf32", &x->keysymToUtf32},
                         // The compose API, since 0.5.
                         {"xkb_compose_table_new_from_locale", &x->composeTableNew},
                         {"xkb_compose_table_unref", &x->composeTableUnref},
                         {"xkb_compose_state_new", &x->composeStateNew},
                         {"xkb_compose_state_unref", &x->composeStateUnref},
                         {"xkb_compose_state_reset", &x->composeReset},
                         {"xkb_compose_state_feed", &x->composeFeed},
                         {"xkb_compose_state_get_status", &x->composeStatus},
                         {"xkb_compose_state_get_utf8", &x->composeUtf8}});
  if (err) return err;
  x->ctx = x->contextNew(XKB_CONTEXT_NO_FLAGS);
  if (!x->ctx) return base::Error("libxkbcommon can't find its keymap files");
  x->setLogFn(x->ctx, logXkb);
  return {};
}

base::Error loadXkb(const Xkb** out) {
  static const base::LibraryTable<Xkb> table(fillXkb);
  return table.get(out);
}

base::Error fillXkbX11(XkbX11* x) {
  return base::loadLibrary("libxkbcommon-x11.so.0", "libxkbcommon-x11-0",
                           {{"xkb_x11_setup_xkb_extension", &x->setup},
                            {"xkb_x11_get_core_keyboard_device_id", &x->coreDevice},
                            {"xkb_x11_keymap_new_from_device", &x->keymapFromDevice},
                            {"xkb_x11_state_new_from_device", &x->stateFromDevice}});
}

base::Error loadXkbX11(const XkbX11** out) {
  static const base::LibraryTable<XkbX11> table(fillXkbX11);
  return table.get(out);
}

const Xkb& xkb() {
  const Xkb* x = nullptr;
  loadXkb(&x);  // a keymap exists only once this succeeded
  return *x;
}

bool isKeypad(uint32_t sym) { return sym >= 0xff80 && sym <= 0xffbd; }

}  // namespace

LiveKeymap::LiveKeymap(xkb_keymap* km) : keymap_(km), state_obj_(xkb().stateNew(km)) {
  const Xkb& x = xkb();
  // The modifier keys, found by what pressing each one does.
  xkb_state* probe = x.stateNew(km);
  for (uint32_t kc = minKeycode(); kc <= maxKeycode() && probe; kc++) {
    x.updateKey(probe, kc, XKB_KEY_DOWN);
    uint32_t held = x.serializeMods(probe, XKB_STATE_MODS_DEPRESSED);
    uint32_t locked = x.serializeMods(probe, XKB_STATE_MODS_LOCKED) |
                      x.serializeMods(probe, XKB_STATE_MODS_LATCHED);
    x.updateKey(probe, kc, XKB_KEY_UP);
    if (x.serializeMods(probe, XKB_STATE_MODS_EFFECTIVE) != 0 ||
        x.serializeLayout(probe, XKB_STATE_LAYOUT_EFFECTIVE) != 0) {
      // A lock or latch stays behind: start again from a clean state.
      x.stateUnref(probe);
      probe = x.stateNew(km);
    }
    if (locked == 0 && std::popcount(held) == 1) {
      int bit = std::countr_zero(held);
      if (bit < 8 && modKey_[bit] == 0) modKey_[bit] = kc;
    }
  }
  if (probe) x.stateUnref(probe);
}

LiveKeymap::~LiveKeymap() {
  if (state_obj_) xkb().stateUnref(state_obj_);
  xkb().keymapUnref(keymap_);
}

base::Error LiveKeymap::fromString(std::string_view text, std::unique_ptr<LiveKeymap>* out) {
  const Xkb* x;
  if (auto err = loadXkb(&x)) return err;
  OneLine messages;
  xkb_keymap* km = x->keymapFromBuffer(x->ctx, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                       XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) return base::Error("the keymap does not compile");
  out->reset(new LiveKeymap(km));
  return {};
}

base::Error LiveKeymap::fromNames(const std::string& layout, const std::string& variant,
                                  std::unique_ptr<LiveKeymap>* out, const std::string& options) {
  const Xkb* x;
  if (auto err = loadXkb(&x)) return err;
  xkb_rule_names names{};
  names.layout = layout.c_str();
  names.variant = variant.c_str();
  names.options = options.c_str();
  OneLine messages;
  xkb_keymap* km = x->keymapFromNames(x->ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) return base::Error("no keymap for the layout \"" + layout + "\"");
  out->reset(new LiveKeymap(km));
  return {};
}

base::Error LiveKeymap::fromX11(xcb_connection_t* conn, std::unique_ptr<LiveKeymap>* out) {
  const Xkb* x;
  const XkbX11* x11;
  if (auto err = loadXkb(&x)) return err;
  if (auto err = loadXkbX11(&x11)) return err;
  if (!x11->setup(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return base::Error("the X server has no XKB extension");
  int32_t device = x11->coreDevice(conn);
  if (device < 0) return base::Error("the X server has no core keyboard");
  xkb_keymap* km = x11->keymapFromDevice(x->ctx, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!km) return base::Error("can't read the X server's keymap");
  xkb_state* st = x11->stateFromDevice(km, conn, device);
  if (!st) {
    x->keymapUnref(km);
    return base::Error("can't read the X server's keyboard state");
  }
  std::unique_ptr<LiveKeymap> k(new LiveKeymap(km));
  ModState s;
  s.depressed = x->serializeMods(st, XKB_STATE_MODS_DEPRESSED);
  s.latched = x->serializeMods(st, XKB_STATE_MODS_LATCHED);
  s.locked = x->serializeMods(st, XKB_STATE_MODS_LOCKED);
  s.depressedGroup = x->serializeLayout(st, XKB_STATE_LAYOUT_DEPRESSED);
  s.latchedGroup = x->serializeLayout(st, XKB_STATE_LAYOUT_LATCHED);
  s.lockedGroup = x->serializeLayout(st, XKB_STATE_LAYOUT_LOCKED);
  x->stateUnref(st);
  k->setState(s);
  *out = std::move(k);
  return {};
}

void LiveKeymap::setState(const ModState& s) {
  state_ = s;
  xkb().updateMask(state_obj_, s.depressed, s.latched, s.locked, s.depressedGroup, s.latchedGroup,
                   s.lockedGroup);
}

uint32_t LiveKeymap::group() const {
  return xkb().serializeLayout(state_obj_, XKB_STATE_LAYOUT_EFFECTIVE);
}
uint32_t LiveKeymap::groups() const { return xkb().numLayouts(keymap_); }
uint32_t LiveKeymap::minKeycode() const { return xkb().minKeycode(keymap_); }
uint32_t LiveKeymap::maxKeycode() const { return xkb().maxKeycode(keymap_); }

uint32_t LiveKeymap::modifierKey(uint32_t mod) const {
  if (std::popcount(mod) != 1 || std::countr_zero(mod) >= 8) return 0;
  return modKey_[std::countr_zero(mod)];
}

uint32_t LiveKeymap::heldMods(uint32_t keycode) const {
  const Xkb& x = xkb();
  xkb_state* probe = x.stateNew(keymap_);
  if (!probe) return 0;
  x.updateKey(probe, keycode, XKB_KEY_DOWN);
  uint32_t held = x.serializeMods(probe, XKB_STATE_MODS_DEPRESSED);
  uint32_t locked = x.serializeMods(probe, XKB_STATE_MODS_LOCKED);
  x.stateUnref(probe);
  return locked ? 0 : held;
}

std::string LiveKeymap::text() const {
  char* t = xkb().asString(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!t) return "";
  std::string s = t;
  free(t);
  return s;
}

uint32_t LiveKeymap::keysymAt(uint32_t keycode, uint32_t level) const {
  const Xkb& x = xkb();
  if (x.numLayoutsForKey(keymap_, keycode) == 0) return 0;
  const xkb_keysym_t* syms;
  int n = x.symsByLevel(keymap_, keycode, x.keyLayout(state_obj_, keycode), level, &syms);
  return n == 1 ? syms[0] : 0;
}

bool LiveKeymap::hasSymbols(uint32_t keycode) const {
  const Xkb& x = xkb();
  uint32_t layouts = x.numLayoutsForKey(keymap_, keycode);
  for (uint32_t g = 0; g < layouts; g++)
    for (uint32_t l = 0; l < x.numLevelsForKey(keymap_, keycode, g); l++) {
      const xkb_keysym_t* syms;
      if (x.symsByLevel(keymap_, keycode, g, l, &syms) > 0) return true;
    }
  return false;
}

uint32_t LiveKeymap::typedKeysym(uint32_t keycode, const ModState& s) const {
  const Xkb& x = xkb();
  xkb_state* probe = x.stateNew(keymap_);
  if (!probe) return 0;
  x.updateMask(probe, s.depressed, s.latched, s.locked, s.depressedGroup, s.latchedGroup,
               s.lockedGroup);
  uint32_t sym = x.keyOneSym(probe, keycode);
  x.stateUnref(probe);
  return sym;
}

bool LiveKeymap::isDead(uint32_t keysym) {
  return keysym >= XKB_KEY_dead_grave && keysym <= XKB_KEY_dead_longsolidusoverlay;
}

char32_t LiveKeymap::keysymChar(uint32_t keysym) {
  const Xkb* x;
  if (loadXkb(&x)) return 0;
  return x->keysymToUtf32(keysym);
}

bool LiveKeymap::findChar(char32_t c, KeyPlace* out, uint32_t maxLevels) const {
  // Enter's keysym types a carriage return; a text's line ends go by it.
  return find(c == U'\n' ? U'\r' : c, 0, out, maxLevels);
}

bool LiveKeymap::findKeysym(uint32_t keysym, KeyPlace* out, uint32_t maxLevels) const {
  return keysym != 0 && find(0, keysym, out, maxLevels);
}

bool LiveKeymap::find(char32_t c, uint32_t keysym, KeyPlace* out, uint32_t maxLevels) const {
  const Xkb& x = xkb();
  uint32_t holdable = 0;
  for (int bit = 0; bit < 8; bit++)
    if (modKey_[bit]) holdable |= 1u << bit;
  bool found = false;
  std::tuple<bool, uint32_t, uint32_t> best;  // keypad, level, key code: the least wins
  for (uint32_t kc = minKeycode(); kc <= maxKeycode(); kc++) {
    if (x.numLayoutsForKey(keymap_, kc) == 0) continue;
    uint32_t layout = x.keyLayout(state_obj_, kc);
    uint32_t levels = std::min(x.numLevelsForKey(keymap_, kc, layout), maxLevels);
    for (uint32_t level = 0; level < levels; level++) {
      const xkb_keysym_t* syms;
      if (x.symsByLevel(keymap_, kc, layout, level, &syms) != 1) continue;
      if (keysym ? syms[0] != keysym : x.keysymToUtf32(syms[0]) != c) continue;
      xkb_mod_mask_t masks[16];
      size_t n = x.modsForLevel(keymap_, kc, layout, level, masks, 16);
      // The fewest modifiers that can be held for it.
      int chosen = -1;
      for (size_t i = 0; i < n; i++)
        if ((masks[i] & ~holdable) == 0 &&
            (chosen < 0 || std::popcount(masks[i]) < std::popcount(masks[chosen])))
          chosen = static_cast<int>(i);
      if (chosen < 0) continue;
      auto rank = std::make_tuple(isKeypad(syms[0]), level, kc);
      if (found && rank >= best) continue;
      found = true;
      best = rank;
      *out = KeyPlace{kc, level, masks[chosen], isDead(syms[0])};
    }
  }
  return found;
}

uint32_t LiveKeymap::comboKey(uint32_t keysym, uint32_t pcCode) const {
  for (uint32_t level = 0; level < 2; level++)
    for (uint32_t kc = minKeycode(); kc <= maxKeycode(); kc++)
      if (keysymAt(kc, level) == keysym) return kc;
  return pcCode;
}

base::Error ComposeTable::forLocale(std::unique_ptr<ComposeTable>* out) {
  const Xkb* x;
  if (auto err = loadXkb(&x)) return err;
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  // The C locale's own table is Latin-1's; a UTF-8 desktop's is the one apps use.
  if (locale.empty() || locale == "C" || locale == "POSIX") locale = "C.UTF-8";
  xkb_compose_table* t = x->composeTableNew(x->ctx, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
  if (!t) return base::Error("no Compose table for the locale " + locale);
  xkb_compose_state* st = x->composeStateNew(t, XKB_COMPOSE_STATE_NO_FLAGS);
  if (!st) {
    x->composeTableUnref(t);
    return base::Error("can't read the Compose table");
  }
  out->reset(new ComposeTable(t, st));
  return {};
}

ComposeTable::~ComposeTable() {
  xkb().composeStateUnref(state_);
  xkb().composeTableUnref(table_);
}

char32_t ComposeTable::compose(uint32_t first, uint32_t second) const {
  const Xkb& x = xkb();
  x.composeReset(state_);
  x.composeFeed(state_, first);
  if (x.composeStatus(state_) != XKB_COMPOSE_COMPOSING) return 0;
  x.composeFeed(state_, second);
  if (x.composeStatus(state_) != XKB_COMPOSE_COMPOSED) return 0;
  char buf[16];
  int n = x.composeUtf8(state_, buf, sizeof buf);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return 0;
  // One character only: its UTF-8 decoded here.
  auto b = reinterpret_cast<const unsigned char*>(buf);
  int len = b[0] < 0x80 ? 1 : b[0] >= 0xf0 ? 4 : b[0] >= 0xe0 ? 3 : b[0] >= 0xc0 ? 2 : 0;
  if (len != n) return 0;
  char32_t c = len == 1 ? b[0] : b[0] & (0x7f >> len);
  for (int i = 1; i < len; i++) c = (c << 6) | (b[i] & 0x3f);
  return c;
}

}  // namespace agent

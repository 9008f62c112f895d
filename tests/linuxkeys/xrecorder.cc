// A window on an X display that records the keys it gets, as an application sees them:
// it reads the keyboard mapping at start and again after every MappingNotify, and resolves
// each key event to a keysym with the modifiers held.
//
// It prints "keymap HASH" and "ready" once it has the focus, then one line per key event:
// "press KEYCODE KEYSYM STATE" or "release ...", numbers in hex. On the release of the F24
// key (keycode 202; its keysym depends on the keymap) it prints the keymap hash again, read
// afresh, and ends.
//
// With an argument, it sleeps that many milliseconds after each key press it printed: an
// application that is slow to take keys, and reads each later than it was sent.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned kF24 = 194 + 8;  // KEY_F24 + 8

// FNV-1a over the whole core mapping: equal hashes, equal keymaps.
uint64_t keymapHash(Display* dpy) {
  int min, max, per;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < (max - min + 1) * per; i++) {
    uint64_t s = syms[i];
    for (int b = 0; b < 8; b++) {
      h ^= (s >> (8 * b)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  XFree(syms);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  long delayMs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "xrecorder: no display\n");
    return 1;
  }
  // Xlib reads the XKB keymap it resolves keys with at its first lookup, and only after
  // that reply asks for notice of changes: a change that falls between the two is never
  // told, and its keys resolve with the keymap of before. Read it now, before "ready".
  int minKeycode, maxKeycode;
  XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
  XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(minKeycode), 0, 0);
  XSync(dpy, False);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapWindow(dpy, w);
  XEvent ev;
  do XNextEvent(dpy, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  do XNextEvent(dpy, &ev);
  while (ev.type != FocusIn);
  printf("keymap %016llx\nready\n", static_cast<unsigned long long>(keymapHash(dpy)));
  for (;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    KeySym sym = NoSymbol;
    char buf[32];
    XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
    printf("%s %x %lx %x\n", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode, sym,
           ev.xkey.state);
    if (ev.type == KeyRelease && ev.xkey.keycode == kF24) break;
    if (ev.type == KeyPress && delayMs > 0) {
      timespec busy{delayMs / 1000, (delayMs % 1000) * 1000000};
      nanosleep(&busy, nullptr);
    }
  }
  printf("keymap %016llx\n", static_cast<unsigned long long>(keymapHash(dpy)));
  XCloseDisplay(dpy);
  return 0;
}

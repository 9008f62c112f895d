// Sets and reads an X server's keyboard state as another client would, for the tests:
//   xstate lock MASK      locks these modifiers (2 Caps Lock, 16 Num Lock)
//   xstate group N        locks group N (0 for the first)
//   xstate press KEYCODE  presses a key through XTest and leaves it down
//   xstate                prints "base B latched L locked K group G" and "down K1 K2 ..."
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    fprintf(stderr, "xstate: no display\n");
    return 1;
  }
  if (argc == 3) {
    unsigned v = static_cast<unsigned>(strtoul(argv[2], nullptr, 0));
    if (!strcmp(argv[1], "lock"))
      XkbLockModifiers(dpy, XkbUseCoreKbd, v, v);
    else if (!strcmp(argv[1], "group"))
      XkbLockGroup(dpy, XkbUseCoreKbd, v);
    else if (!strcmp(argv[1], "press"))
      XTestFakeKeyEvent(dpy, v, True, CurrentTime);
    else
      return 2;
    XSync(dpy, False);
  } else {
    XkbStateRec s;
    XkbGetState(dpy, XkbUseCoreKbd, &s);
    printf("base %x latched %x locked %x group %d\n", s.base_mods, s.latched_mods, s.locked_mods,
           s.group);
    char keys[32];
    XQueryKeymap(dpy, keys);
    printf("down");
    for (int k = 8; k < 256; k++)
      if (keys[k / 8] & (1 << (k % 8))) printf(" %d", k);
    printf("\n");
  }
  XCloseDisplay(dpy);
  return 0;
}

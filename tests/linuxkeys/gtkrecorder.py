"""A GTK3 window with a text view on an X display that records the keys it gets, as GTK
gives them to the view: the lines of xrecorder.cc ("ready" once it has the focus, then
"press KEYCODE KEYVAL STATE" or "release ...", numbers in hex), GTK's key values being X's
keysyms. It ends on the release of the F24 key (keycode 202; its keysym depends on the
keymap)."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

F24 = 194 + 8  # KEY_F24 + 8


def main():
    win = Gtk.Window(title="recorder")
    win.set_default_size(300, 200)
    view = Gtk.TextView()
    win.add(view)

    def key(_, ev):
        kind = "press" if ev.type == Gdk.EventType.KEY_PRESS else "release"
        print("%s %x %x %x" % (kind, ev.hardware_keycode, ev.keyval, int(ev.state)), flush=True)
        if kind == "release" and ev.hardware_keycode == F24:
            Gtk.main_quit()
        return False  # the view types it, as in any application

    def focused(*_):
        print("keymap -\nready", flush=True)
        return False

    win.connect("key-press-event", key)
    win.connect("key-release-event", key)
    win.connect("focus-in-event", focused)
    win.connect("map-event", lambda *_: win.get_window().focus(Gdk.CURRENT_TIME) or False)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    view.grab_focus()
    Gtk.main()
    print("keymap -", flush=True)


if __name__ == "__main__":
    sys.exit(main())

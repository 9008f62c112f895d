"""A GTK window that records what reaches it, as a Wayland client of the compositor.

One line a key event: "press|release KEYVAL STATE HWCODE"; "text HEX" after each change of
its text (the whole text, UTF-8 in hex); "select-all", "copy" and "paste" when those shortcuts act.
It prints "ready" once its window is shown and "focus" when it has the keyboard."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def out(*parts):
    print(*parts, flush=True)


def main():
    win = Gtk.Window(title="deck key window")
    win.set_default_size(600, 400)
    view = Gtk.TextView()
    buf = view.get_buffer()
    win.add(view)

    def key(_w, ev):
        kind = "press" if ev.type == Gdk.EventType.KEY_PRESS else "release"
        out(kind, "%x" % ev.keyval, "%x" % int(ev.state), ev.hardware_keycode)
        return False

    view.connect("key-press-event", key)
    view.connect("key-release-event", key)
    buf.connect("changed", lambda b: out("text", b.get_text(b.get_start_iter(), b.get_end_iter(), True)
                                         .encode("utf-8").hex()))
    view.connect("select-all", lambda _v, select: out("select-all") if select else None)
    view.connect("copy-clipboard", lambda _v: out("copy"))
    view.connect("paste-clipboard", lambda _v: out("paste"))
    win.connect("focus-in-event", lambda *_: out("focus") and False)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    view.grab_focus()
    out("ready")
    Gtk.main()


if __name__ == "__main__":
    main()

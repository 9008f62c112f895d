"""A GTK text view that stops reading for a while now and then, as a busy application does,
as a Wayland client of the compositor.

    slowwindow.py [--gtk4] EVERY MS

It stops its main loop for MS milliseconds each time its text grows by EVERY characters,
prints "len N" after each change of its text, "text HEX" (UTF-8 in hex) on a line "text" on
its standard input, and "ready" once its window is shown."""

import sys
import threading
import time

import gi

GTK4 = "--gtk4" in sys.argv
gi.require_version("Gtk", "4.0" if GTK4 else "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def out(*parts):
    print(*parts, flush=True)


def main():
    every, ms = (int(a) for a in sys.argv[1:] if a != "--gtk4")
    win = Gtk.Window(title="deck slow window")
    win.set_default_size(600, 400)
    view = Gtk.TextView()
    buf = view.get_buffer()
    if GTK4:
        win.set_child(view)
    else:
        win.add(view)
    stalled = [0]

    def changed(b):
        n = b.get_char_count()
        out("len", n)
        if n // every > stalled[0]:
            stalled[0] = n // every
            time.sleep(ms / 1000)

    def dump():
        out("text", buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True).encode("utf-8").hex())
        return False

    def read():
        for line in sys.stdin:
            if line.strip() == "text":
                GLib.idle_add(dump)

    buf.connect("changed", changed)
    loop = GLib.MainLoop()
    win.connect("destroy", lambda *_: loop.quit())
    if GTK4:
        win.present()
    else:
        win.show_all()
    view.grab_focus()
    threading.Thread(target=read, daemon=True).start()
    out("ready")
    loop.run()


if __name__ == "__main__":
    main()

"""Presses keys through mutter's own remote-desktop interface on the session bus, as a
keyboard of someone else's would: each line "KEYCODE 1|0" on standard input presses or
releases that evdev key; "ok" answers each. It prints "ready" once its session runs."""

import sys

import dbus

BUS = "org.gnome.Mutter.RemoteDesktop"


def main():
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object(BUS, "/org/gnome/Mutter/RemoteDesktop"), BUS)
    session = dbus.Interface(bus.get_object(BUS, rd.CreateSession()), BUS + ".Session")
    session.Start()
    print("ready", flush=True)
    for line in sys.stdin:
        code, state = line.split()
        session.NotifyKeyboardKeycode(dbus.UInt32(int(code)), dbus.Boolean(state == "1"))
        print("ok", flush=True)


if __name__ == "__main__":
    main()

"""A stand-in for systemd's org.freedesktop.locale1, on a private system bus, for a
compositor that takes its keyboard layout from it (plain mutter does).

    locale1.py LAYOUT [VARIANT [OPTIONS]]

It prints "ready" once it owns its name; each line "LAYOUT [VARIANT [OPTIONS]]" on its
standard input changes the layout and announces it with PropertiesChanged."""

import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.locale1"
PROPS = "org.freedesktop.DBus.Properties"


class Locale(dbus.service.Object):
    def __init__(self, bus, layout, variant, options):
        super().__init__(bus, "/org/freedesktop/locale1")
        self.values = {"Locale": dbus.Array(["LANG=C.UTF-8"], signature="s"),
                       "VConsoleKeymap": "", "VConsoleKeymapToggle": "",
                       "X11Layout": layout, "X11Model": "pc105", "X11Variant": variant,
                       "X11Options": options}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.values[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.values

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def set_layout(self, layout, variant, options):
        self.values.update(X11Layout=layout, X11Variant=variant, X11Options=options)
        self.PropertiesChanged(IFACE, {"X11Layout": layout, "X11Variant": variant, "X11Options": options}, [])


def main():
    args = sys.argv[1:] + ["", ""]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loc = Locale(bus, args[0], args[1], args[2])
    name = dbus.service.BusName(IFACE, bus)
    print("ready", flush=True)

    def read():
        for line in sys.stdin:
            parts = line.split() + ["", ""]
            GLib.idle_add(lambda p=parts: (loc.set_layout(p[0], p[1], p[2]), print("set", flush=True)) and False)

    threading.Thread(target=read, daemon=True).start()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

"""A D-Bus activated app of the tests' own: the bus starts it for its name, and it
records each org.freedesktop.Application call it answers as a line of JSON."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME, OUT = sys.argv[1], sys.argv[2]
IFACE = "org.freedesktop.Application"


class App(dbus.service.Object):
    def record(self, call, **fields):
        with open(OUT, "a") as f:
            f.write(json.dumps(dict(call=call, **fields)) + "\n")

    @dbus.service.method(IFACE, in_signature="a{sv}")
    def Activate(self, platform_data):
        self.record("Activate")

    @dbus.service.method(IFACE, in_signature="asa{sv}")
    def Open(self, uris, platform_data):
        self.record("Open", uris=[str(u) for u in uris])


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
# The bus that started it, which need not be the one its environment names.
bus = dbus.StarterBus()
name = dbus.service.BusName(NAME, bus)
App(bus, "/" + NAME.replace(".", "/"))
GLib.timeout_add_seconds(60, GLib.MainLoop.quit, loop := GLib.MainLoop())
loop.run()

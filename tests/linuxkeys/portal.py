"""A stand-in for the desktop's RemoteDesktop portal, on a private session bus.

    portal.py LOG grant|deny|v1|forged

It owns org.freedesktop.portal.Desktop and answers as the portal does: each call returns
a Request object's path and the answer comes as that object's Response signal, after the
call returned. Every call is appended to LOG as one JSON line:
{"call": NAME, "args": [...], "options": {...}}. Start hands out the restore tokens
token-1, token-2, ... (counted in LOG), or answers 1 (refused) with "deny". Its
RemoteDesktop interface says version 2; with "v1" it says 1 and, like Debian 12's portal,
hands out no token. With "forged" it grants, and before each answer another connection of
its own (another client of the bus) sends a Response in its place on the same path: one
that grants with a session handle that is no object path and a restore token of its own,
and one of the wrong signature. On SIGUSR1 it closes every session it started, with the
session's Closed signal, as a desktop does when the user ends the sharing. It prints
"ready" once it owns its name."""

import os

import json
import signal
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.portal.RemoteDesktop"
PATH = "/org/freedesktop/portal/desktop"


def plain(v):
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.UInt32, dbus.Int32, dbus.UInt64, dbus.Int64, dbus.Boolean)):
        return int(v)
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    return str(v)


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, log, mode, forger=None):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log = log
        self.deny = mode == "deny"
        self.version = 1 if mode == "v1" else 2
        self.sessions = []
        self.forger = forger
        # Tokens go on counting across restarts of this stand-in.
        self.starts = sum(1 for l in open(log) if '"call": "Start"' in l)

    def record(self, call, args, options):
        with open(self.log, "a") as f:
            f.write(json.dumps({"call": call, "args": [plain(a) for a in args],
                                "options": plain(options)}) + "\n")

    def answer(self, sender, options, code, results):
        """The Request object's path; its Response follows once the call has returned."""
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["handle_token"])

        def respond():
            req = Request(self.bus, path)
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            req.remove_from_connection()
            return False

        if self.forger:
            self.forge(path)
        GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    def forge(self, path):
        """Answers first, from another connection; flushed, so the bus has it before the
        call's own reply."""
        grant = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
        grant.append(dbus.UInt32(0), dbus.Dictionary({"session_handle": dbus.String("forged handle!"),
                                                      "restore_token": dbus.String("forged-token")},
                                                     signature="sv"), signature="ua{sv}")
        odd = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request", "Response")
        odd.append(dbus.String("no code"), dbus.Int32(7), signature="si")
        for m in (grant, odd):
            self.forger.send_message(m)
        self.forger.flush()

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.record("CreateSession", [], options)
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        return self.answer(sender, options, 0, {"session_handle": dbus.String(session)})

    @dbus.service.method(IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        self.record("SelectDevices", [session], options)
        return self.answer(sender, options, 0, {})

    @dbus.service.method(IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.record("Start", [session, parent], options)
        if self.deny:
            return self.answer(sender, options, 1, {})
        self.starts += 1
        self.sessions.append(str(session))
        results = {"devices": dbus.UInt32(1)}
        if self.version >= 2:
            results["restore_token"] = dbus.String("token-%d" % self.starts)
        return self.answer(sender, options, 0, results)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != IFACE or name != "version":
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.UInt32(self.version)

    @dbus.service.method(IFACE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session, options, keycode, state):
        self.record("NotifyKeyboardKeycode", [session, keycode, state], options)

    @dbus.service.method(IFACE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        self.record("NotifyKeyboardKeysym", [session, keysym, state], options)


def main():
    log, mode = sys.argv[1], sys.argv[2]
    open(log, "a").close()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    forger = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"]) if mode == "forged" else None
    portal = Portal(bus, log, mode, forger)

    def close_all():
        for path in portal.sessions:
            s = Session(bus, path)
            s.Closed(dbus.Dictionary({}, signature="sv"))
            s.remove_from_connection()
        portal.sessions = []
        return True

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close_all)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

"""Apps on a Linux desktop, through the real agent and Show. The catalogue is what GIO
lists in private XDG folders; "open" of an app starts its desktop entry in a session of
its own, with the null device for its streams and nothing else of the agent's, and the
agent reaps it; "open" of a web address reaches the default handler of its scheme, else
xdg-open, else a refusal that says so."""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import deck

HERE = Path(__file__).resolve().parent
RECORDER = HERE / "record_launch.py"
IN_CI = os.environ.get("CI") == "true"
NOTHING_OPENS = "nothing here opens https addresses (no default web browser, and xdg-open is not installed)"
GONE = "this app is no longer installed; refresh the app list"
NO_GIO = "no apps to open by name: libgio-2.0.so.0 is not installed (package libglib2.0-0)"


request = deck.request


class Desktop:
    """Private XDG folders: two data folders (high before low in XDG_DATA_DIRS), the
    user's own data and config folders, and a folder for what the started programs
    record. Nothing of the machine's own desktop is seen."""

    def __init__(self, root):
        self.root = root
        self.high, self.low = root / "high", root / "low"
        self.out, self.bin = root / "out", root / "bin"
        for d in (self.high, self.low, self.out, self.bin, root / "home", root / "config", root / "xdg"):
            d.mkdir(parents=True)

    def envs(self, **extra):
        e = {"XDG_DATA_DIRS": "%s:%s" % (self.high, self.low), "XDG_DATA_HOME": str(self.root / "home"),
             "XDG_CONFIG_HOME": str(self.root / "config"), "XDG_CONFIG_DIRS": str(self.root / "xdg"),
             "XDG_CURRENT_DESKTOP": "DeckTest", "LANGUAGE": "de",
             # No session bus: every launch is GIO's own spawn, never D-Bus activation.
             "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/deck-session-bus",
             # Only what the test puts there: no xdg-open of the machine's.
             "PATH": str(self.bin)}
        e.update(extra)
        return e

    def records(self, tag):
        """The command line that has the recorder write out/TAG.json."""
        return "/usr/bin/python3 %s %s" % (RECORDER, self.out / (tag + ".json"))

    def entry(self, folder, file_id, *lines):
        path = folder / "applications" / (file_id + ".desktop")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("[Desktop Entry]\nType=Application\n" + "".join(l + "\n" for l in lines), encoding="utf-8")
        return path

    def app(self, folder, file_id, name, *lines):
        return self.entry(folder, file_id, "Name=" + name, "Exec=" + self.records(file_id), *lines)

    def browser(self):
        """A default handler for https in the high folder, registered as the desktop does."""
        self.entry(self.high, "deck-browser", "Name=Deck Browser", "Exec=%s %%u" % self.records("deck-browser"),
                   "MimeType=x-scheme-handler/http;x-scheme-handler/https;")
        (self.high / "applications" / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=deck-browser.desktop\n")

    def xdg_open(self):
        """An xdg-open on PATH that records what it was given, in its own place."""
        p = self.bin / "xdg-open"
        p.write_text('#!/bin/sh\nexec %s "$@"\n' % self.records("xdg-open"))
        p.chmod(0o755)

    def wait_record(self, tag):
        f = self.out / (tag + ".json")
        deck.wait_until(f.exists, 15, tag + " to start")
        return json.loads(f.read_text(encoding="utf-8"))


class Launches(unittest.TestCase):
    def setUp(self):
        if deck.WINDOWS:
            self.skipTest("desktop entries are the Linux catalogue")
        self.desk = Desktop(Path(tempfile.mkdtemp(prefix="deck-desktop-")))
        self.addCleanup(shutil.rmtree, self.desk.root, ignore_errors=True)

    def agent(self, **extra):
        a = deck.Agent(**self.desk.envs(**extra))
        a.start()
        self.addCleanup(a.stop)
        return a

    def session_bus(self, *argv):
        """A dbus-daemon of the test's own, run with argv (by default a plain session bus
        in the desktop's folder "bus"): its address."""
        if not shutil.which("dbus-daemon"):
            self.skipTest("no dbus-daemon")
        if not argv:
            bus_dir = self.desk.root / "bus"
            bus_dir.mkdir()
            argv = ("--session", "--address=unix:path=%s/socket" % bus_dir)
        daemon = subprocess.Popen(["dbus-daemon", *argv, "--nofork", "--print-address=1"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(daemon.stdout.close)
        self.addCleanup(deck._kill, daemon)
        return daemon.stdout.readline().decode().strip()

    def apps(self, agent):
        status, r = request(agent, "hello")
        self.assertEqual(status, 0)
        return r["hello"].get("apps", [])

    def assert_detached(self, agent, rec):
        """Started by the agent in a session of its own, with the null device for its
        three streams and nothing else open, and reaped once it ended."""
        self.assertEqual(rec["sid"], rec["pid"], "a session of its own")
        self.assertEqual(rec["ppid"], agent.proc.pid, "the agent's own child, for the agent to reap")
        self.assertEqual(rec["fds"], {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"})
        # A child nobody reaps stays in /proc as a zombie for as long as its parent lives.
        deck.wait_until(lambda: not Path("/proc/%d" % rec["pid"]).exists(), 15, "the agent to reap it")

    def test_the_catalogue_is_what_the_desktop_shows(self):
        d = self.desk
        d.app(d.high, "deck-alpha", "Deck Alpha")
        d.app(d.high, "deck-beta", "deck beta")
        d.app(d.high, "deck-nodisplay", "Deck NoDisplay", "NoDisplay=true")
        d.app(d.high, "deck-elsewhere", "Deck Elsewhere", "OnlyShowIn=OtherDesktop;")
        d.app(d.high, "deck-notthere", "Deck NotThere", "TryExec=/nonexistent/deck-program")
        d.app(d.high, "deck-uninstall", "Deck Uninstall")
        # The same desktop file id in both folders: the high one stands for it, and a
        # Hidden entry there hides the id altogether.
        d.app(d.high, "deck-shadow", "Deck Shadow")
        d.app(d.low, "deck-shadow", "Deck Shadowed")
        d.app(d.high, "deck-masked", "Deck Masked", "Hidden=true")
        d.app(d.low, "deck-masked", "Deck Unmasked")
        d.app(d.low, "deck-colour", "Deck Colour", "Name[de]=Deck Größe")
        # One name three times: the high folder first, then the smaller id.
        d.app(d.low, "deck-aa-twin", "Deck Twin")
        d.app(d.high, "deck-twin-b", "Deck Twin")
        d.app(d.high, "deck-twin-a", "Deck Twin")
        a = self.agent()
        self.assertEqual(deck.first_apps(a), ["Deck Alpha", "deck beta", "Deck Größe", "Deck Shadow", "Deck Twin"])
        self.assertFalse([l for l in a.log_lines() if "apps" in l], "nothing logged")

        self.assertEqual(request(a, "open", "Deck Twin"), (0, {"ok": True}))
        self.assert_detached(a, d.wait_record("deck-twin-a"))
        self.assertEqual(request(a, "open", "Deck Größe"), (0, {"ok": True}))
        d.wait_record("deck-colour")
        status, r = request(a, "open", "Deck Shadowed")
        self.assertEqual((status, r["error"]), (1, 'no app called "Deck Shadowed" here'))

        # A new entry shows after a refresh, which runs in the background.
        d.app(d.low, "deck-delta", "Deck Delta")
        self.assertNotIn("Deck Delta", self.apps(a))
        status, r = request(a, "refresh")
        self.assertEqual((status, r["ok"]), (0, True))
        deck.wait_until(lambda: "Deck Delta" in self.apps(a), 30, "the refreshed list")

    def test_hello_answers_while_the_catalogue_is_built(self):
        # A desktop file that is a named pipe holds GIO's scan in its open until a writer
        # comes; GIO then passes it over, as it is no regular file.
        d = self.desk
        d.app(d.high, "deck-alpha", "Deck Alpha")
        pipe = d.high / "applications" / "deck-slow.desktop"
        os.mkfifo(pipe)
        a = deck.Agent(scripts="Backup = /bin/true\n", **d.envs())
        a.start()
        self.addCleanup(a.stop)
        try:
            status, r = request(a, "hello")
            self.assertEqual(status, 0)
            self.assertEqual(r["hello"]["scripts"], ["Backup"])
            self.assertNotIn("apps", r["hello"], "nothing listed before the scan ends")
            # "open" of a name waits for the catalogue rather than refuse it.
            opened = concurrent.futures.ThreadPoolExecutor(1).submit(request, a, "open", "Deck Alpha")
        finally:
            os.close(deck.wait_until(lambda: self.writer(pipe), 15, "the scan to open the pipe"))
        self.assertEqual(deck.first_apps(a), ["Deck Alpha"])
        self.assertEqual(opened.result(timeout=30), (0, {"ok": True}))
        d.wait_record("deck-alpha")

    @staticmethod
    def writer(pipe):
        """The pipe's write end once a reader has it open, else None."""
        try:
            return os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None

    def test_names_that_would_not_fit_a_reply(self):
        d = self.desk
        cases = [  # what, entries (file id, name), names kept whole, log line
            ("one name of 70 000 characters", [("deck-long", "L" * 70000)], 0,
             "apps: 1 names cut to 200 bytes, 0 left off the end of the list so that it fits a reply"),
            ("2000 names of 200 characters", [("deck-%04d" % i, "%04d" % i + "é" * 98) for i in range(2000)], 2000,
             r"apps: 0 names cut to 200 bytes, \d+ left off the end of the list so that it fits a reply"),
        ]
        for what, entries, whole, logged in cases:
            with self.subTest(what):
                apps = d.high / "applications"
                shutil.rmtree(apps, ignore_errors=True)
                for file_id, name in entries:
                    d.app(d.high, file_id, name)
                a = self.agent()
                a.wait_for_log("^" + logged + "$")
                with deck.Client(a) as c:
                    for op in ("hello", "refresh"):
                        c.send(op)
                        record = c.recv_record()
                        self.assertLess(len(record), 65536 - 4096, op)
                        names = json.loads(c.recv_cs.decrypt_with_ad(b"", record))["hello"]["apps"]
                        self.assertTrue(all(len(n.encode()) <= 200 for n in names))
                        self.assertEqual([n for n in names if any(n == e[1] for e in entries)], names[:min(whole, len(names))])
                # The name the Show was given opens the app.
                status, r = request(a, "open", names[0])
                self.assertEqual((status, r), (0, {"ok": True}))
                a.stop()
                self.assertEqual(len([l for l in a.log_lines() if l.startswith("apps: ")]), 1, "said once")

    def test_a_dbus_activated_entry_whose_service_is_missing(self):
        d = self.desk
        address = self.session_bus()
        d.app(d.high, "org.deck.Missing", "Deck Missing", "DBusActivatable=true")
        a = self.agent(DBUS_SESSION_BUS_ADDRESS=address)
        status, r = request(a, "open", "Deck Missing")
        self.assertEqual(status, 1, r)
        self.assertRegex(r["error"], r'^can\'t start "Deck Missing": GDBus\.Error:org\.freedesktop\.DBus\.Error\.'
                                     r'ServiceUnknown: .*org\.deck\.Missing')
        self.assertFalse((d.out / "org.deck.Missing.json").exists(), "not started behind the bus's back")

    def test_a_dbus_activated_entry_whose_name_is_no_bus_name(self):
        # Started as GIO starts it, by its program, and GLib's complaint, were there one,
        # would be a log line.
        d = self.desk
        address = self.session_bus()
        d.app(d.high, "org.deck.9bad", "Deck Bad Name", "DBusActivatable=true")
        a = self.agent(DBUS_SESSION_BUS_ADDRESS=address)
        self.assertEqual(request(a, "open", "Deck Bad Name"), (0, {"ok": True}))
        d.wait_record("org.deck.9bad")
        self.assertEqual([l for l in a.raw_log() if "CRITICAL" in l or not deck.STAMP.match(l)], [])

    def test_a_dbus_activated_entry_is_started_by_the_bus(self):
        d = self.desk
        bus_dir = d.root / "bus"
        services = bus_dir / "services"
        services.mkdir(parents=True)
        calls = d.root / "calls.json"
        (services / "org.deck.Present.service").write_text(
            "[D-BUS Service]\nName=org.deck.Present\nExec=/usr/bin/python3 %s org.deck.Present %s\n"
            % (Path(__file__).with_name("app_service.py"), calls))
        config = bus_dir / "session.conf"
        config.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig><type>session</type><listen>unix:path=%s/socket</listen>"
            "<servicedir>%s</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow own=\"*\"/><allow receive_sender=\"*\"/><allow user=\"*\"/></policy></busconfig>\n" % (bus_dir, services))
        address = self.session_bus("--config-file=%s" % config)
        d.app(d.high, "org.deck.Present", "Deck Present", "DBusActivatable=true")
        a = self.agent(DBUS_SESSION_BUS_ADDRESS=address)
        # The ok comes with the app's own answer: the bus started it and it took the call.
        self.assertEqual(request(a, "open", "Deck Present"), (0, {"ok": True}))
        self.assertEqual([json.loads(l) for l in calls.read_text().splitlines()], [{"call": "Activate"}])
        self.assertFalse((d.out / "org.deck.Present.json").exists(), "activated, not run as a program")

    def test_a_session_bus_that_never_answers(self):
        import socket
        import time
        d = self.desk
        path = str(d.root / "silent-bus")
        bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        bus.bind(path)
        bus.listen(8)
        self.addCleanup(bus.close)
        d.app(d.high, "org.deck.Present", "Deck Present", "DBusActivatable=true")
        a = self.agent(DBUS_SESSION_BUS_ADDRESS="unix:path=" + path)
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor() as pool:
            opened = pool.submit(deck.show, a, "open", "Deck Present")
            # Meanwhile the agent answers.
            self.assertEqual(request(a, "hello")[0], 0)
            status, out, err = opened.result(deck.RUN_TIMEOUT)
            self.assertEqual((status, json.loads(out)["error"]), (
                1, "can't start \"Deck Present\": the session bus did not answer within 5 s"), err)
        self.assertLess(time.monotonic() - start, 8)
        self.assertFalse((d.out / "org.deck.Present.json").exists())

    def test_flatpak_apps_where_the_session_names_no_folders(self):
        # Without XDG_DATA_DIRS the usual folders are read, and the Flatpak exports with
        # them: here the user's own, below the private XDG_DATA_HOME.
        d = self.desk
        d.app(d.root / "home" / "flatpak" / "exports" / "share", "org.deck.Flat", "Deck Flat")
        envs = d.envs()
        del envs["XDG_DATA_DIRS"]
        saved = os.environ.pop("XDG_DATA_DIRS", None)
        try:
            a = deck.Agent(**envs)
            a.start()
        finally:
            if saved is not None:
                os.environ["XDG_DATA_DIRS"] = saved
        self.addCleanup(a.stop)
        self.assertIn("Deck Flat", deck.first_apps(a))
        self.assertEqual(request(a, "open", "Deck Flat"), (0, {"ok": True}))
        self.assert_detached(a, d.wait_record("org.deck.Flat"))

    def test_open_starts_the_entry_detached_and_reaped(self):
        d = self.desk
        d.app(d.high, "deck-alpha", "Deck Alpha")
        a = self.agent()
        self.assertEqual(request(a, "open", "Deck Alpha"), (0, {"ok": True}))
        rec = d.wait_record("deck-alpha")
        self.assertEqual(rec["args"], [])
        self.assert_detached(a, rec)

    def test_an_entry_that_cannot_start(self):
        d = self.desk
        d.app(d.high, "deck-nowhere", "Deck Nowhere", "Path=/nonexistent/deck-folder")
        a = self.agent()
        status, r = request(a, "open", "Deck Nowhere")
        self.assertEqual(status, 1)
        self.assertRegex(r["error"], r'^can\'t start "Deck Nowhere": .*/nonexistent/deck-folder')

    def test_an_entry_gone_since_the_refresh(self):
        # GIO takes an entry whose program is missing for no entry at all.
        d = self.desk
        program = d.bin / "deck-program"
        shutil.copy(RECORDER, program)
        program.chmod(0o755)
        gone = d.app(d.high, "deck-gone", "Deck Gone")
        d.entry(d.high, "deck-lost", "Name=Deck Lost", "Exec=%s %s" % (program, d.out / "lost.json"))
        a = self.agent()
        self.assertEqual(deck.first_apps(a), ["Deck Gone", "Deck Lost"])
        gone.unlink()
        program.unlink()
        for name in ("Deck Gone", "Deck Lost"):
            status, r = request(a, "open", name)
            self.assertEqual((status, r["error"]), (1, GONE))

    def test_a_web_address_reaches_the_default_handler(self):
        d = self.desk
        d.browser()
        d.xdg_open()  # there, but the desktop's handler comes first
        a = self.agent()
        url = "HTTPS://example.test/a?b=c#d"
        self.assertEqual(request(a, "open", url), (0, {"ok": True}))
        rec = d.wait_record("deck-browser")
        self.assertEqual(rec["args"], [url], "the address exactly as received")
        self.assert_detached(a, rec)
        self.assertFalse((d.out / "xdg-open.json").exists())

    def test_without_a_handler_xdg_open_then_a_refusal(self):
        d = self.desk
        d.xdg_open()
        a = self.agent()
        self.assertEqual(request(a, "open", "https://example.test/"), (0, {"ok": True}))
        rec = d.wait_record("xdg-open")
        self.assertEqual(rec["args"], ["https://example.test/"])
        self.assert_detached(a, rec)

        (d.bin / "xdg-open").unlink()
        status, r = request(a, "open", "https://example.test/")
        self.assertEqual((status, r["error"]), (1, NOTHING_OPENS))

    def test_without_gio(self):
        # GIO hidden from the agent alone: a mount namespace with the null device over it.
        if os.geteuid() != 0:
            if IN_CI:
                self.fail("CI must run this test as root")
            self.skipTest("hiding a library needs a mount namespace, and so root")
        lib = gio_library()
        d = self.desk
        d.app(d.high, "deck-alpha", "Deck Alpha")
        d.browser()
        d.xdg_open()
        saved = deck.EMULATOR
        # The agent's PATH is the test's own folder; these come from the machine's.
        unshare, mount = shutil.which("unshare"), shutil.which("mount")
        deck.EMULATOR = [unshare, "--mount", "/bin/sh", "-c", '"$0" --bind /dev/null "$1" && shift && exec "$@"',
                         mount, lib] + saved
        try:
            a = self.agent()
        finally:
            deck.EMULATOR = saved
        a.wait_for_log("^" + re.escape(NO_GIO) + "$")
        self.assertEqual(self.apps(a), [])
        status, r = request(a, "refresh")
        self.assertEqual((status, r["ok"]), (0, True))
        self.assertEqual(request(a, "open", "https://example.test/"), (0, {"ok": True}))
        self.assertEqual(d.wait_record("xdg-open")["args"], ["https://example.test/"])
        self.assertEqual(request(a, "hello")[0], 0)
        # Log lines are written by a thread of their own, after the reply may have gone.
        a.wait_for_log(r"^127\.0\.0\.1: open https://example\.test/")
        lines = a.log_lines()
        self.assertEqual([l for l in lines if "apps" in l], [NO_GIO], "said once, at start-up")
        self.assertLess(lines.index(NO_GIO), lines.index("127.0.0.1: refresh "), "before any request")


def gio_library():
    """The file behind libgio-2.0.so.0, as the dynamic loader finds it."""
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import ctypes; ctypes.CDLL('libgio-2.0.so.0'); print(open('/proc/self/maps').read())"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"(/\S*libgio-2\.0\.so\S*)$", out, re.M)
    if not m:
        raise AssertionError("libgio-2.0.so.0 is not on this machine")
    return m.group(1)


if __name__ == "__main__":
    unittest.main()

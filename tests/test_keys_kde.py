"""Keys through KDE Plasma's real RemoteDesktop portal: headless kwin_wayland as the
compositor, xdg-desktop-portal with its KDE backend on a private session bus, and wev, a
Wayland client of kwin, as the recorder. KDE's portal asks no consent for keys alone.

One kwin serves a class's cases, its keymap four layouts (de, fr, us, ru) or one; a case
picks the active one through KWin's own keyboard layouts service, then starts the portal
and the agent afresh, so that each text is the first one after a start."""

import os
import re
import shutil
import subprocess
import threading
import unittest

import deck
from private_desktop import PrivateDesktop, spawn
from test_keys_linux import MODIFIER_SYMS, WevRecorder, need

CTRL = 4
# How many keys may be on their way from the portal to KWin at once: the agent waits for
# each call's answer, and the portal hands the key on before it answers.
IN_FLIGHT = 4
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
LAYOUTS = ["de", "fr", "us", "ru"]


class Kwin(PrivateDesktop):
    """Headless kwin_wayland on a session bus of its own, its layouts from kxkbrc."""

    def __init__(self, layouts):
        PrivateDesktop.__init__(self, "deck-kde-", layouts)

    def _start(self, layouts):
        d = self.dir
        config = os.path.join(d, "config")
        os.makedirs(config)
        with open(os.path.join(config, "kxkbrc"), "w") as f:
            f.write("[Layout]\nLayoutList=%s\nUse=true\n" % ",".join(layouts))
        self.base = deck.env(XDG_RUNTIME_DIR=d, HOME=d, XDG_CONFIG_HOME=config,
                             XDG_DATA_HOME=os.path.join(d, "data"), XDG_CACHE_HOME=os.path.join(d, "cache"),
                             DBUS_SESSION_BUS_ADDRESS="unix:path=%s/session" % d,
                             XDG_CURRENT_DESKTOP="KDE", WAYLAND_DISPLAY="", DISPLAY="")
        self.procs["session"] = spawn(["dbus-daemon", "--session", "--nofork",
                                        "--address=unix:path=%s/session" % d], self.base, self._log)
        deck.wait_until(lambda: os.path.exists(os.path.join(d, "session")), deck.START_TIMEOUT, "the session bus")
        # A copy without the file capability the installed one carries, which a container
        # may refuse to grant; kwin knows itself by the end of its name.
        kwin = os.path.join(d, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland"), kwin)
        self.procs["kwin"] = spawn([kwin, "--virtual", "--socket", "wayland-deck", "--width", "1024",
                                     "--height", "768", "--no-lockscreen", "--no-global-shortcuts"],
                                    dict(self.base, KWIN_COMPOSE="Q"), self._log)
        deck.wait_until(lambda: self._alive("kwin") and os.path.exists(os.path.join(d, "wayland-deck")),
                        deck.START_TIMEOUT, "kwin's socket")
        if len(layouts) > 1:
            deck.wait_until(lambda: self._has_name("org.kde.keyboard"), deck.START_TIMEOUT, "KDE's keyboard layouts")
        self.env = dict(WAYLAND_DISPLAY="wayland-deck", XDG_SESSION_TYPE="wayland", DISPLAY="",
                        XDG_RUNTIME_DIR=d, XDG_CURRENT_DESKTOP="KDE",
                        DBUS_SESSION_BUS_ADDRESS=self.base["DBUS_SESSION_BUS_ADDRESS"])

    def start_portal(self):
        """The portal and its KDE backend, started again: what they learn comes afresh."""
        self.stop_portal()
        wl = dict(self.base, WAYLAND_DISPLAY="wayland-deck")
        self.procs["permissions"] = spawn(["/usr/libexec/xdg-permission-store", "--replace"], wl, self._log)
        self.procs["backend"] = spawn([PORTAL_KDE], dict(wl, QT_QPA_PLATFORM="wayland"), self._log)
        deck.wait_until(lambda: self._has_name("org.freedesktop.impl.portal.desktop.kde"),
                        deck.START_TIMEOUT, "the KDE portal backend")
        self.procs["portal"] = spawn(["/usr/libexec/xdg-desktop-portal", "--replace"], wl, self._log)
        deck.wait_until(lambda: self._has_name("org.freedesktop.portal.Desktop"), deck.START_TIMEOUT, "the portal")

    def stop_portal(self):
        for name in ("portal", "backend", "permissions"):
            if name in self.procs:
                deck._kill(self.procs.pop(name))

    def set_layout(self, index):
        self._bus("--dest=org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts.setLayout", "uint32:%d" % index)
        deck.wait_until(lambda: self.layout() == index, deck.RUN_TIMEOUT, "layout %d" % index)

    def layout(self):
        out = self._bus("--dest=org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts.getLayout")
        return int(out.split()[-1])

    def _bus(self, *argv):
        r = subprocess.run(["dbus-send", "--session", "--print-reply"] + list(argv), env=self.base,
                           capture_output=True, text=True, timeout=deck.RUN_TIMEOUT)
        if r.returncode != 0:
            raise AssertionError("dbus-send %s: %s" % (argv, r.stderr))
        return r.stdout

    def stop(self):
        self.stop_portal()
        self._kill(("kwin", "session"))
        self._remove()


class Wev(WevRecorder):
    """wev on kwin, run as ourselves: kwin runs as us. wev takes a keyboard each time the
    seat says it has one, and kwin says so again as devices come and go, then sends each
    key to every one of them, under one serial: a key is recorded the first time its
    serial comes, whichever keyboard it comes on."""

    _seen = None

    def parse(self, line):
        m = re.match(r"\[\d+:\s+wl_keyboard\] key: serial: (\d+);", line)
        if m:
            if self._seen is None:
                self._seen = set()
            self._skip = m.group(1) in self._seen
            self._seen.add(m.group(1))
        if getattr(self, "_skip", False) and not line.strip().startswith(("depressed:", "[")):
            return None
        return WevRecorder.parse(self, line)

    def took(self, line):
        # The text as wev has the client read it (utf8), keysyms of any script alike.
        e = self.parse(line)
        if e:
            self._events.append(e)
            if e[0] == "press" and e[2] not in MODIFIER_SYMS:
                m = re.search(r"utf8: '(.*)'$", line)
                self._typed.append(m.group(1) if m else "")

    def __init__(self, kwin):
        from test_keys_linux import Recorder
        Recorder.__init__(self, ["stdbuf", "-oL", "wev", "-f", "wl_keyboard", "-f", "xdg_surface"],
                          lambda l: "xdg_surface] configure" in l, env=dict(kwin.base, WAYLAND_DISPLAY="wayland-deck"))


# Per active layout, a text of its own characters that a keymap read on another layout, or
# by keysym on the first, gets wrong.
FIRST_TEXTS = [
    ("de", "Gr\u00fc\u00dfe, yz @\u20ac"),
    ("fr", "\u00e0\u00e9\u00e8 123 azq"),
    ("ru", "hello \u043f\u0440\u0438\u0432\u0435\u0442"),
]


class KwinCases:
    """A kwin of the class's own, with these layouts."""
    layouts = LAYOUTS

    @classmethod
    def setUpClass(cls):
        for tool in ("kwin_wayland", "wev", "dbus-daemon", "dbus-send"):
            need(tool)
        if not os.path.exists(PORTAL_KDE):
            need(PORTAL_KDE)
        cls.kwin = Kwin(cls.layouts)
        try:
            cls.rec = Wev(cls.kwin)
        except BaseException:
            cls.kwin.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rec.stop()
        cls.kwin.stop()

    def agent(self):
        self.kwin.start_portal()
        a = deck.Agent(**self.kwin.env)
        a.start()
        return a

    def type_and_wait(self, agent, text):
        before = self.rec.typed()
        status, out, err = deck.show(agent, "type", text)
        self.assertEqual(status, 0, out + err)
        try:
            self.rec.wait(lambda: len(self.rec.typed()) >= len(before) + len(text), deck.RUN_TIMEOUT, repr(text))
        except AssertionError as e:
            # What the agent said, and whether the recorder was cut off.
            raise AssertionError("%s; the agent's log ends %s; the recorder %s" % (
                e, agent.log_lines()[-3:], "ended %s" % self.rec.proc.poll()
                if self.rec.proc.poll() is not None else "runs")) from None
        return self.rec.typed()[len(before):]


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class KdeSingleLayoutTest(KwinCases, unittest.TestCase):
    """One layout: KWin then offers no keyboard layouts service."""
    layouts = ["fr"]

    def test_the_first_text_after_a_start_arrives_exactly(self):
        agent = self.agent()
        self.addCleanup(agent.stop)
        text = "\u00e0\u00e9\u00e8 123 azq"
        self.assertEqual(self.type_and_wait(agent, text), text)


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class KdeTest(KwinCases, unittest.TestCase):

    def test_the_first_text_after_a_start_arrives_exactly(self):
        for layout, text in FIRST_TEXTS:
            with self.subTest(layout):
                self.kwin.set_layout(LAYOUTS.index(layout))
                agent = self.agent()
                self.addCleanup(agent.stop)
                self.assertEqual(self.type_and_wait(agent, text), text)
                # The user's layout is on again after a text that needed another.
                self.assertEqual(self.kwin.layout(), LAYOUTS.index(layout))
                # KDE asks no consent for keys alone, nor says it will.
                self.assertIn("  Keys:         can press keys and type\n", agent.banner)
                self.assertNotIn("asks at every start", agent.banner)
                agent.stop()

    def test_a_combination_goes_by_the_active_layout(self):
        # ctrl+z: on de the key that types z (y's place on a PC); on ru, which has no z,
        # the PC place. X key codes, as wev gives them.
        agent = self.agent()
        self.addCleanup(agent.stop)
        for layout, key in (("de", 29), ("ru", 52), ("us", 52)):
            with self.subTest(layout):
                self.kwin.set_layout(LAYOUTS.index(layout))
                before = len(self.rec.events())
                status, out, err = deck.show(agent, "keys", "ctrl+z")
                self.assertEqual(status, 0, out + err)
                self.rec.wait(lambda: len(self.rec.events()) >= before + 4, deck.RUN_TIMEOUT, "ctrl+z")
                got = [(e[1], e[3]) for e in self.rec.events()[before:] if e[0] == "press"]
                self.assertEqual(got, [(37, 0), (key, CTRL)])

    def test_a_layout_switched_during_a_text_is_followed(self):
        agent = self.agent()
        self.addCleanup(agent.stop)
        self.kwin.set_layout(LAYOUTS.index("us"))
        text = "azqw yz 1234 " * 60
        before = len(self.rec.typed())
        switched = []

        def switch():
            self.rec.wait(lambda: len(self.rec.typed()) >= before + 100, deck.RUN_TIMEOUT, "100 characters")
            self.kwin.set_layout(LAYOUTS.index("fr"))
            switched.append(len(self.rec.typed()) - before)

        t = threading.Thread(target=switch)
        t.start()
        got = self.type_and_wait(agent, text)
        t.join()
        self.assertLess(switched[0], len(text))
        self.assertEqual(len(got), len(text))
        # Keys already on their way through the portal when the user switched are read
        # under the new layout; from the next one on, the text is as sent.
        wrong = [i for i, (a, b) in enumerate(zip(got, text)) if a != b]
        if wrong:
            self.assertLess(wrong[-1] - wrong[0], IN_FLIGHT, got)
        self.assertEqual(self.kwin.layout(), LAYOUTS.index("fr"))



@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class KdeDeadKeyTest(unittest.TestCase):
    """Characters behind a dead key, into a GTK window on kwin (GTK's own input method does
    the composing, as an application does; wev composes nothing): us and fr, where ê is
    the dead circumflex and then e."""

    @classmethod
    def setUpClass(cls):
        for tool in ("kwin_wayland", "dbus-daemon", "dbus-send"):
            need(tool)
        if not os.path.exists(PORTAL_KDE):
            need(PORTAL_KDE)
        from test_keys_gnome import KeyWindow
        cls.kwin = Kwin(["us", "fr"])
        try:
            cls.win = KeyWindow(cls.kwin, GTK_IM_MODULE="gtk-im-context-simple", NO_AT_BRIDGE="1")
        except BaseException:
            cls.kwin.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.win.stop()
        cls.kwin.stop()

    def type_and_wait(self, agent, text):
        before = self.win.text()
        status, out, err = deck.show(agent, "type", text)
        self.assertEqual(status, 0, out + err)
        self.win.wait(lambda: len(self.win.text()) >= len(before) + len(text), deck.RUN_TIMEOUT, repr(text))
        return self.win.text()[len(before):]

    def test_dead_keys_on_the_active_layout_and_on_the_other(self):
        agent = deck.Agent(**self.kwin.env)
        self.kwin.start_portal()
        agent.start()
        self.addCleanup(agent.stop)
        # Before: refused, "can't type ê through the desktop portal: not on the keyboard layout".
        for active, text in (("fr", "for\u00eat \u00e7a \u00e2ge"), ("us", "h\u00eatre")):
            with self.subTest(active):
                self.kwin.set_layout(["us", "fr"].index(active))
                self.assertEqual(self.type_and_wait(agent, text), text)
                # The user's layout is theirs again after the text.
                self.assertEqual(self.kwin.layout(), ["us", "fr"].index(active))

if __name__ == "__main__":
    unittest.main()

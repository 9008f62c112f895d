"""Keys through GNOME's real RemoteDesktop portal: headless mutter as the compositor, the
portal and its GNOME backend on a private session bus, the consent dialog on an Xvfb display
answered by the test, and a GTK window of the test's own, a Wayland client of mutter, that
records its key events and its text. Plain mutter takes its layout from
org.freedesktop.locale1 on the system bus: a stand-in on a private system bus sets it.

Each layout gets a desktop of its own and one agent (the consent is asked at every start on
a version 1 portal, and the test answers it each time)."""

import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

import deck
from private_desktop import PrivateDesktop, spawn
from program_lines import ProgramLines
from test_keys_linux import Recorder, need, three_clients_at_once


class Helper(Recorder):
    """A helper program that reads commands on its standard input."""

    def __init__(self, argv, env):
        self._events, self._typed = [], []
        ProgramLines.__init__(self, argv, "the recorder", stdin=subprocess.PIPE, env=env)
        self.wait_started(lambda: "ready" in self.lines, argv[1])

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

HERE = os.path.dirname(os.path.abspath(__file__))
GNOME = os.path.join(HERE, "gnome")
PY = "/usr/bin/python3"
PORTAL_GNOME = "/usr/libexec/xdg-desktop-portal-gnome"

SYSTEM_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""

CONTROL = 0x4
# evdev codes
CAPS_LOCK = 58
ISO_NEXT_GROUP = 0xfe08


def need_mutter():
    for tool in ("mutter", "xdotool", "Xvfb", "dbus-daemon"):
        need(tool)


def _gone(dialog, seconds):
    """Whether the dialog goes within seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not dialog():
            return True
        time.sleep(0.1)
    return False


def _pixel(env, x, y):
    """"blue" when the screen's pixel at x, y is the accent colour of a switch that is on."""
    code = ("import gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk\n"
            "p = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), %d, %d, 1, 1).get_pixels()\n"
            "print('blue' if p[2] > 180 and p[0] < 120 else 'other')" % (x, y))
    r = subprocess.run([PY, "-c", code], env=dict(env, GDK_BACKEND="x11"), capture_output=True, text=True)
    return r.stdout.strip()


class Desktop(PrivateDesktop):
    """Headless mutter with the GNOME portal, on buses of its own, under a layout."""

    def __init__(self, layout, variant="", options="", shell_sources=None):
        """With shell_sources (GNOME's input sources, as "[('xkb','us')]"), GNOME Shell
        runs instead of plain mutter and keeps them, with options as their xkb-options."""
        self.shell_sources = shell_sources
        PrivateDesktop.__init__(self, "deck-gnome-", layout, variant, options)

    def _start(self, layout, variant, options):
        d = self.dir
        with open(os.path.join(d, "system.conf"), "w") as f:
            f.write(SYSTEM_BUS_CONF % os.path.join(d, "system"))
        base = deck.env(XDG_RUNTIME_DIR=d, HOME=d, XDG_CONFIG_HOME=os.path.join(d, "config"),
                        XDG_DATA_HOME=os.path.join(d, "data"), XDG_CACHE_HOME=os.path.join(d, "cache"),
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/system" % d,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/session" % d,
                        XDG_CURRENT_DESKTOP="GNOME", GSETTINGS_BACKEND="memory",
                        NO_AT_BRIDGE="1", WAYLAND_DISPLAY="", DISPLAY="")
        if self.shell_sources:
            # The shell and the agent share the settings, in dconf as on a desktop.
            del base["GSETTINGS_BACKEND"]
        self.base = base
        for name, argv in (("system", ["dbus-daemon", "--nofork", "--config-file=" + os.path.join(d, "system.conf")]),
                           ("session", ["dbus-daemon", "--session", "--nofork",
                                        "--address=unix:path=%s/session" % d])):
            self.procs[name] = spawn(argv, base, self._log)
            deck.wait_until(lambda n=name: os.path.exists(os.path.join(d, n)), deck.START_TIMEOUT, "the %s bus" % name)
        self.locale = Helper([PY, os.path.join(GNOME, "locale1.py"), layout, variant, options], base)
        from test_keys_window import Xvfb
        self.xvfb = Xvfb()
        compositor = ["mutter"]
        if self.shell_sources:
            for key, value in (("sources", self.shell_sources), ("xkb-options", "[%r]" % options)):
                subprocess.run(["gsettings", "set", "org.gnome.desktop.input-sources", key, value], env=base,
                               check=True, capture_output=True)
            compositor = ["gnome-shell"]
        self.procs["mutter"] = spawn(compositor + ["--wayland", "--headless", "--virtual-monitor", "1280x720",
                                                    "--no-x11", "--wayland-display=wayland-deck"], base, self._log)
        deck.wait_until(lambda: self._alive("mutter") and os.path.exists(os.path.join(d, "wayland-deck")),
                        deck.START_TIMEOUT, "mutter's socket")
        self.procs["permissions"] = spawn(["/usr/libexec/xdg-permission-store", "--replace"], base, self._log)
        self.start_backend()
        self.procs["portal"] = spawn(["/usr/libexec/xdg-desktop-portal", "--replace"], base, self._log)
        deck.wait_until(lambda: self._has_name("org.freedesktop.portal.Desktop"), deck.START_TIMEOUT, "the portal")
        self.env = dict(WAYLAND_DISPLAY="wayland-deck", XDG_SESSION_TYPE="wayland", DISPLAY="",
                        XDG_RUNTIME_DIR=d, DBUS_SESSION_BUS_ADDRESS=base["DBUS_SESSION_BUS_ADDRESS"],
                        XDG_CONFIG_HOME=base["XDG_CONFIG_HOME"])

    def start_backend(self):
        self.procs["backend"] = spawn([PORTAL_GNOME, "--replace"],
                                       dict(self.base, DISPLAY=self.xvfb.display, GDK_BACKEND="x11"), self._log)
        deck.wait_until(lambda: self._has_name("org.freedesktop.impl.portal.desktop.gnome"),
                        deck.START_TIMEOUT, "the GNOME portal backend")

    def kill_backend(self):
        deck._kill(self.procs.pop("backend"))

    def set_layout(self, layout):
        self.locale.send(layout)

    def window(self, **env):
        return KeyWindow(self, **env)

    def answer_consent(self, share=True):
        """Waits for the consent dialog and presses Share (or Cancel) in its header bar."""
        xd = dict(self.base, DISPLAY=self.xvfb.display)

        def dialog():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Remote desktop$"], env=xd, capture_output=True,
                               text=True)
            return r.stdout.split()[:1]

        win = deck.wait_until(dialog, deck.START_TIMEOUT, "the consent dialog")[0]
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], env=xd, capture_output=True,
                             text=True).stdout
        g = dict(l.split("=") for l in geo.split())
        left, top, width = int(g["X"]), int(g["Y"]), int(g["WIDTH"])
        # The dialog's header bar has Cancel at its left and Share at its right; Share
        # takes a click once the switch "Allow remote interaction" below it is on.
        switch = (width - 85, 78)

        def click(x, y):
            subprocess.run(["xdotool", "mousemove", "--window", win, str(x), str(y), "click", "1"], env=xd,
                           capture_output=True)

        def step():
            if not share:
                click(50, 27)
            elif _pixel(xd, left + switch[0], top + switch[1]) != "blue":
                click(*switch)
            else:
                click(width - 50, 27)
            # A dialog just mapped may not take a click yet: looked at again and again.
            return _gone(dialog, 0.5)

        deck.wait_until(step, deck.START_TIMEOUT, "the dialog to close")

    def agent(self, share=True):
        """An agent whose consent is answered as it starts; its banner comes after."""
        a = deck.Agent(**self.env)
        t = threading.Thread(target=self.answer_consent, args=(share,), daemon=True)
        t.start()
        a.start()
        t.join(deck.START_TIMEOUT)
        return a

    def stop(self):
        self._kill(("portal", "backend", "permissions", "mutter", "session", "system"))
        for r in ("locale", "xvfb"):
            if hasattr(self, r):
                getattr(self, r).stop()
        self._remove()


class KeyWindow(Recorder):
    """tests/gnome/keywindow.py on mutter."""

    def __init__(self, desktop, **env):
        super().__init__([PY, os.path.join(GNOME, "keywindow.py")], lambda l: l == "ready",
                         env=dict(desktop.base, WAYLAND_DISPLAY="wayland-deck", GDK_BACKEND="wayland", **env))

    def text(self):
        with self._cond:
            texts = [l.split(" ", 1)[1] if " " in l else "" for l in self.lines if l.startswith("text")]
        return bytes.fromhex(texts[-1]).decode() if texts else ""

    def count(self, line):
        with self._cond:
            return self.lines.count(line)

    def presses(self):
        with self._cond:
            return [(int(p[1], 16), int(p[2], 16)) for p in (l.split() for l in self.lines) if p[0] == "press"]


def us_desktop(case):
    """A desktop under the us layout, stopped at the case's end."""
    need_mutter()
    desktop = Desktop("us")
    case.addCleanup(desktop.stop)
    return desktop


def show_ok(agent, op, arg):
    status, out, err = deck.show(agent, op, arg)
    if status != 0:
        raise AssertionError("%s %r failed: %s %s" % (op, arg, out, err))


def focus(agent, win):
    """A new window in headless mutter takes its focus with the first key it gets: Shift
    until one arrives."""

    def press():
        show_ok(agent, "keys", "shift")
        return _gone(lambda: not win.presses(), 0.5)

    deck.wait_until(press, deck.START_TIMEOUT, "a key in the window")


def show_error(agent, op, arg):
    status, out, err = deck.show(agent, op, arg)
    if status == 0:
        raise AssertionError("%s %r succeeded" % (op, arg))
    return json.loads(out)["error"]


# Per layout ("layout" or "layout(variant)"): a character of the layout that the agent types
# only when it has read the layout; texts that arrive exactly, dead keys and levels 3 and 4
# among them; texts refused, with the characters named.
LAYOUTS = {
    "us": dict(first="~", ok=["Hello, World! 123 ~`|\\@#$%^&*()_+-={}[]:;\"'<>?,./\t"],
               refused=[("ab\u00e4c\u00e9", "\u00e4 \u00e9")]),
    "de": dict(first="\u00e4", ok=["Gr\u00fc\u00dfe \u00e4\u00f6\u00fc \u00c4\u00d6\u00dc \u00df \u20ac @ {[]} \\ | ~ yz YZ 09",
                                    "a^b`c \u00e9\u00ea\u00e0"],
               refused=[("x\u0436y\u00e6", "\u0436")]),
    "ru,us": dict(first="\u0436", ok=["\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! 123 \u0451\u0401"],
               refused=[("\u043c\u0438\u0440 abc", "a b c", "in use (switch layouts to type them)")]),
    # Dead keys on ' " ` ~ ^ and levels 3 and 4 on AltGr.
    "us(intl)": dict(first="\"", ok=['"^~ \'` caf\u00e9 na\u00efve \u00e7a \u00f1 \u00c9 \u00a1\u00bf'],
                     refused=[("ab\u0436", "\u0436")]),
    "fr": dict(first="\u00ea", ok=["\u00ea\u00e2\u00ee\u00f4\u00fb \u00eb\u00ef \u00e0\u00e9\u00e8\u00f9 azqw 123 #{[|`\\^@]}"],
               refused=[("a\u0436", "\u0436")]),
    "gb": dict(first="\u00a6", ok=["\u00a6\u00e9\u00c9 \u00a3 # ~ @ \" \u00ac |"],
               refused=[("a\u0436", "\u0436")]),
}


class WindowCases:
    """A class's desktop with its window and agent, stopped at the class's end."""

    @classmethod
    def tearDownClass(cls):
        for r in ("agent", "win"):
            if hasattr(cls, r):
                getattr(cls, r).stop()
        cls.desktop.stop()

    def type_and_wait(self, text):
        before = self.win.text()
        show_ok(self.agent, "type", text)
        self.win.wait(lambda: len(self.win.text()) >= len(before + text), deck.RUN_TIMEOUT, "%r" % text)
        return self.win.text()[len(before):]


class LayoutCases(WindowCases):
    layout = "us"

    @classmethod
    def setUpClass(cls):
        need_mutter()
        if not os.path.exists(PORTAL_GNOME):
            need(PORTAL_GNOME)
        layout, _, variant = cls.layout.rstrip(")").partition("(")
        cls.desktop = Desktop(layout, variant)
        try:
            cls.win = cls.desktop.window()
            cls.agent = cls.desktop.agent()
            # The first request right after the session starts, which may come before the
            # compositor has given its seat the session's keyboard.
            cls.first = deck.show(cls.agent, "type", LAYOUTS[cls.layout]["first"])
            focus(cls.agent, cls.win)
        except BaseException:
            cls.tearDownClass()
            raise

    def test_banner_and_hello(self):
        # The banner waits a moment for the answer; on a slow machine the dialog is
        # answered after it, and hello follows once it is.
        keys_line = re.search(r"^  Keys:         (.*)$", self.agent.banner, re.M).group(1)
        self.assertIn(keys_line, ("can press keys and type",
                                  "can't press keys: waiting for the desktop's permission to press keys"))
        deck.wait_until(lambda: json.loads(deck.show(self.agent, "hello")[1])["hello"]["keys"] is True,
                        deck.START_TIMEOUT, "hello to say keys work")

    def test_the_first_text_goes_by_the_layout(self):
        status, out, err = self.first
        self.assertEqual(status, 0, out + err)

    def test_characters_on_the_layout_arrive_exactly(self):
        for text in LAYOUTS[self.layout]["ok"]:
            self.assertEqual(self.type_and_wait(text), text)

    def test_characters_off_the_layout_are_refused_whole(self):
        # What was sent before (the class's first text) has arrived once a "1" sent after it has.
        show_ok(self.agent, "type", "1")
        self.win.wait(lambda: self.win.text().endswith("1"), deck.RUN_TIMEOUT, "the text so far")
        for text, named, *why in LAYOUTS[self.layout]["refused"]:
            before = self.win.text()
            self.assertEqual(show_error(self.agent, "type", text),
                             "can't type %s through the desktop portal: not on the keyboard layout%s"
                             % (named, " " + why[0] if why else ""))
            # Nothing of it was typed: the next text follows the earlier ones directly.
            self.assertEqual(self.type_and_wait("1"), "1")
            self.assertEqual(self.win.text(), before + "1")

    def test_ctrl_a_and_ctrl_c_act_as_shortcuts(self):
        self.type_and_wait("0")
        for combo, line in (("ctrl+a", "select-all"), ("ctrl+c", "copy")):
            n = self.win.count(line)
            show_ok(self.agent, "keys", combo)
            self.win.wait(lambda: self.win.count(line) > n, deck.RUN_TIMEOUT, line)
        # Nothing typed into the text by them.
        self.assertTrue(self.win.text().endswith("0"))


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class UsLayoutTest(LayoutCases, unittest.TestCase):
    layout = "us"

    def test_three_clients_at_once(self):
        three_clients_at_once(self, self.agent, self.win.text)

    def test_caps_lock_swaps_the_case_of_letters(self):
        # The portal cannot read the lock state: with Caps Lock on, letters arrive in the
        # other case, as the README says; digits and punctuation are as sent.
        keys = Helper([PY, os.path.join(GNOME, "mutter_keys.py")], self.desktop.base)
        self.addCleanup(keys.stop)

        def caps():
            n = keys.lines.count("ok")
            keys.send("%d 1\n%d 0" % (CAPS_LOCK, CAPS_LOCK))
            keys.wait(lambda: keys.lines.count("ok") >= n + 2, deck.RUN_TIMEOUT, "caps lock")

        caps()
        self.addCleanup(caps)
        self.assertEqual(self.type_and_wait("Hello World 123!"), "hELLO wORLD 123!")


# The other layouts, a class each, so that each has a desktop of its own.
for _name, _layout in (("German", "de"), ("Russian", "ru,us"), ("UsInternational", "us(intl)"),
                       ("French", "fr"), ("British", "gb")):
    _case = type(_name + "LayoutTest", (LayoutCases, unittest.TestCase), {"layout": _layout})
    globals()[_case.__name__] = unittest.skipIf(deck.WINDOWS, "Linux desktops")(_case)
del _name, _layout, _case


class SecondGroupCases:
    """A desktop whose second group, Russian, the desktop itself switched on."""

    @classmethod
    def tearDownClass(cls):
        for r in ("keys", "agent", "win"):
            if hasattr(cls, r):
                getattr(cls, r).stop()
        cls.desktop.stop()

    def test_combinations_act_as_shortcuts(self):
        for combo, line in (("ctrl+v", "paste"), ("ctrl+a", "select-all"), ("ctrl+c", "copy")):
            n = self.win.count(line)
            show_ok(self.agent, "keys", combo)
            self.win.wait(lambda: self.win.count(line) > n, deck.RUN_TIMEOUT, line)


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SecondGroupTest(SecondGroupCases, unittest.TestCase):
    """us,ru with Russian switched on by the desktop itself: a group-toggle key (Caps Lock
    here) pressed through mutter's own remote-desktop interface, as a keyboard would."""

    @classmethod
    def setUpClass(cls):
        need_mutter()
        cls.desktop = Desktop("us,ru", "", "grp:caps_toggle")
        try:
            cls.win = cls.desktop.window()
            cls.agent = cls.desktop.agent()
            focus(cls.agent, cls.win)
            cls.keys = Helper([PY, os.path.join(GNOME, "mutter_keys.py")], cls.desktop.base)
            cls.keys.send("%d 1\n%d 0" % (CAPS_LOCK, CAPS_LOCK))
            cls.win.wait(lambda: (ISO_NEXT_GROUP, 0) in cls.win.presses(), deck.RUN_TIMEOUT, "the group toggle")
        except BaseException:
            cls.tearDownClass()
            raise

    def test_text_goes_only_where_every_layout_types_it_alike(self):
        # Plain mutter says nowhere which group is on: letters would be dropped unseen.
        self.assertEqual(show_error(self.agent, "type", "hi 1"),
                         "can't type h i through the desktop portal: this desktop does not tell which "
                         "of its keyboard layouts is in use")
        before = self.win.text()
        show_ok(self.agent, "type", "1 2")
        self.win.wait(lambda: len(self.win.text()) >= len(before) + 3, deck.RUN_TIMEOUT, "1 2")
        self.assertEqual(self.win.text()[len(before):], "1 2")


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class ShellSecondLayoutTest(SecondGroupCases, unittest.TestCase):
    """GNOME Shell with English and Russian as its input sources, Russian switched on by
    the shell itself: its group-toggle key (Caps Lock here) pressed through mutter's own
    remote-desktop interface, as a keyboard would. The shell records the source it
    switched to in its settings (once its input-method service, IBus, is up)."""

    @classmethod
    def setUpClass(cls):
        for tool in ("gnome-shell", "ibus-daemon", "gsettings", "xdotool", "Xvfb", "dbus-daemon"):
            need(tool)
        cls.desktop = Desktop("us", "", "grp:caps_toggle", shell_sources="[('xkb','us'),('xkb','ru')]")
        try:
            # GTK's own input method, not the shell's (IBus, test_keys_ime.py): keys
            # still inside IBus when the user switches layouts come out by the new one,
            # which no sender can help, so a switch would not stop the text exactly.
            cls.win = cls.desktop.window(GTK_IM_MODULE="gtk-im-context-simple")
            cls.agent = cls.desktop.agent()
            # The shell starts in its overview: Escape gives the desktop back to the window.
            show_ok(cls.agent, "keys", "esc")
            focus(cls.agent, cls.win)
            cls.keys = Helper([PY, os.path.join(GNOME, "mutter_keys.py")], cls.desktop.base)

            def russian():
                r = subprocess.run(["gsettings", "get", "org.gnome.desktop.input-sources", "mru-sources"],
                                   env=cls.desktop.base, capture_output=True, text=True)
                return r.stdout.startswith("[('xkb', 'ru')")

            def toggle():
                cls.keys.send("%d 1\n%d 0" % (CAPS_LOCK, CAPS_LOCK))
                return _gone(lambda: not russian(), 1)

            # Until IBus is up the shell keeps no record; a toggle made before that is
            # taken back by one more.
            deck.wait_until(lambda: russian() or toggle(), deck.START_TIMEOUT, "the shell to switch to Russian")
        except BaseException:
            cls.tearDownClass()
            raise

    def end_of_text(self):
        """The cursor at the end, nothing selected: a case before may have selected all."""
        show_ok(self.agent, "keys", "ctrl+end")
        time.sleep(0.2)  # nothing to see when nothing was selected

    def type_and_wait(self, text):
        self.end_of_text()
        before = self.win.text()
        show_ok(self.agent, "type", text)
        self.win.wait(lambda: len(self.win.text()) >= len(before + text), deck.RUN_TIMEOUT, "%r" % text)
        return self.win.text()[len(before):]

    def test_russian_arrives(self):
        self.assertEqual(self.type_and_wait("\u043f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! 123"),
                         "\u043f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! 123")

    def test_a_layout_switched_during_a_text_stops_it(self):
        # Russian letters alone, which English lacks: once the shell has switched, what
        # arrived is the text's start, exactly, and the log says why the rest did not.
        text = "\u043f\u0440\u0438\u0432\u0435\u0442\u043c\u0438\u0440" * 100
        self.end_of_text()
        before = self.win.text()
        show_ok(self.agent, "type", text)
        self.win.wait(lambda: len(self.win.text()) >= len(before) + 50, deck.RUN_TIMEOUT, "50 characters")
        self.addCleanup(self.switch_to, "ru")
        self.switch_to("us")
        self.agent.wait_for_log(r"^typing failed: .*layout")
        got = self.win.text()[len(before):]
        self.assertLess(len(got), len(text))
        self.assertEqual(got, text[:len(got)])

    def switch_to(self, source):
        """Presses the shell's group toggle until its settings have source first."""
        def active():
            r = subprocess.run(["gsettings", "get", "org.gnome.desktop.input-sources", "mru-sources"],
                               env=self.desktop.base, capture_output=True, text=True)
            return r.stdout.startswith("[('xkb', '%s')" % source)

        def toggle():
            self.keys.send("%d 1\n%d 0" % (CAPS_LOCK, CAPS_LOCK))
            return _gone(lambda: not active(), 1)

        deck.wait_until(lambda: active() or toggle(), deck.RUN_TIMEOUT, "the shell to switch to " + source)

    def test_latin_is_refused_not_dropped(self):
        self.assertEqual(show_error(self.agent, "type", "hello"),
                         "can't type h e l o through the desktop portal: not on the keyboard layout in use "
                         "(switch layouts to type them)")


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SessionEndTest(unittest.TestCase):
    def test_a_backend_that_goes_away_ends_the_keys(self):
        desktop = us_desktop(self)
        win = desktop.window()
        self.addCleanup(win.stop)
        agent = desktop.agent()
        self.addCleanup(agent.stop)
        focus(agent, win)
        desktop.kill_backend()
        # mutter closes the session and the portal says so: hello knows it without a key.
        deck.wait_until(lambda: json.loads(deck.show(agent, "hello")[1])["hello"]["keys"] is False,
                        deck.RUN_TIMEOUT, "hello to say keys false")
        self.assertIn("can't press keys", show_error(agent, "keys", "f24"))


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class ConsentTest(unittest.TestCase):
    def test_sigterm_while_the_consent_dialog_is_up(self):
        desktop = us_desktop(self)
        # Nobody answers the dialog.
        a = deck.Agent(**desktop.env)
        a.start()
        self.addCleanup(a.stop)
        self.assertIn("can't press keys: waiting for the desktop's permission to press keys", a.banner)
        xd = dict(desktop.base, DISPLAY=desktop.xvfb.display)
        deck.wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Remote desktop$"],
                                               env=xd, capture_output=True, text=True).stdout.strip(),
                        deck.START_TIMEOUT, "the consent dialog")
        self.assertEqual(json.loads(deck.show(a, "hello")[1])["hello"]["keys"], False)
        start = time.monotonic()
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.proc.wait(deck.RUN_TIMEOUT), -signal.SIGTERM)
        self.assertLess(time.monotonic() - start, 1.0)


if __name__ == "__main__":
    unittest.main()

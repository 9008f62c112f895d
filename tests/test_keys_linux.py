"""Key events reach real Linux desktops: the native agent types and presses into a window
that records what it gets, on an X server (Xvfb, with tests/linuxkeys/xrecorder.cc) and on
a Wayland compositor (headless sway run as an unprivileged user, with wev); and it says
why it cannot when there is no display or a library is missing.

The recorders see keys as applications do: keysyms resolved through the keymap they were
last given, with the modifiers held."""

import json
import os
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import deck
from program_lines import ProgramLines

XRECORDER = os.environ.get("DECK_XRECORDER", "")
XSTATE = os.environ.get("DECK_XSTATE", "")
IN_CI = os.environ.get("CI") == "true"
IS_ROOT = os.geteuid() == 0 if hasattr(os, "geteuid") else False

SHIFT, CTRL, ALT, SUPER = 1, 4, 8, 64
# X keycodes of PC keys: evdev code + 8.
KC = {"ctrl": 37, "shift": 50, "alt": 64, "esc": 9, "f4": 70, "f13": 191, "f24": 202,
      "volume_up": 123, "media_play_pause": 172, "printscreen": 107, "win": 133}
MODIFIER_SYMS = {0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9, 0xffea, 0xffeb, 0xffec}

# Characters no standard US layout has, for texts that need the spare keycodes.
OFF_LAYOUT = ("αβγδεζηθικλμνξοπρστυφχψω" "абвгдежзийклмнопрстуфхцчшщ" "€£¥©®°±µ¶ßæøåñ"
              "→←↑↓✓✗♥★" "中文字日本語" "😀😎🎉🚀")


def sym_char(sym):
    """The character a keysym types, or None for keys that type none."""
    if sym == 0xff09:
        return "\t"
    if sym == 0xff0d:
        return "\n"
    if 0x20 <= sym <= 0x7e or 0xa0 <= sym <= 0xff:
        return chr(sym)
    if 0x01000000 <= sym <= 0x0110ffff:
        return chr(sym - 0x01000000)
    if sym == 0x20ac:  # EuroSign, the keysym of European layouts' euro key
        return "\u20ac"
    return None


def expected_text(text):
    return text.replace("\r\n", "\n").replace("\r", "")


def wide_text(seed):
    """300 distinct characters, about twice what one keymap of spare keys holds: the next
    keymap takes keys pressed just before it."""
    import random
    text = [chr(0x4e00 + i) for i in range(300)]
    random.Random(seed).shuffle(text)
    return "".join(text)


def mixed_text(n, seed=1):
    """n characters, most of them off the layout, in a fixed shuffled order."""
    import random
    r = random.Random(seed)
    pool = OFF_LAYOUT + "abcXYZ019 !?"
    return "".join(r.choice(pool) for _ in range(n))


class Recorder(ProgramLines):
    """A recording program's lines, gathered as they come."""

    def __init__(self, argv, ready, env=None, user=None):
        # Parsed as the lines come, so that a wait's condition takes no longer as the
        # lines grow: it runs under the lock the reader needs, and a recorder whose
        # output is not read in time is dropped by its display server.
        self._events, self._typed = [], []
        super().__init__(argv, "the recorder", env=env, user=user)
        self.wait_started(lambda: any(ready(l) for l in self.lines), "the recorder")

    def took(self, line):
        e = self.parse(line)
        if e:
            self._events.append(e)
            if e[0] == "press" and e[2] not in MODIFIER_SYMS:
                self._typed.append(sym_char(e[2]) or "")

    def parse(self, line):
        """The key event a line records, (press or release, keycode, keysym, modifiers);
        None for other lines."""
        return None

    def wait(self, cond, timeout, what):
        # What arrived says whether keys were lost or typed wrong (their presses recorded,
        # their characters missing) rather than late.
        try:
            super().wait(cond, timeout, what)
        except AssertionError as e:
            raise AssertionError("%s; typed so far %r" % (e, self.typed())) from None

    def events(self):
        """The key events so far."""
        with self._cond:
            return list(self._events)

    def typed(self):
        """The characters typed so far: the keysyms of the presses, modifiers left out."""
        with self._cond:
            return "".join(self._typed)

    def press_sentinel(self, agent):
        status, out, err = deck.show(agent, "keys", "f24")
        if status != 0:
            raise AssertionError("the sentinel key failed: %s %s" % (out, err))


class XRecorder(Recorder):
    """tests/linuxkeys/xrecorder.cc on an X display; with busy_ms, it sleeps that long after
    each key press."""

    def __init__(self, display, unprivileged=False, busy_ms=0):
        argv = [XRECORDER] + ([str(busy_ms)] if busy_ms else [])
        argv = as_unprivileged(argv) if unprivileged else argv
        opts = deck.unprivileged_options() if unprivileged and IS_ROOT else {}
        super().__init__(argv, lambda l: l == "ready", env=deck.env(DISPLAY=display, **opts))
        self.keymap_at_start = self.lines[0]

    def parse(self, line):
        parts = line.split()
        if parts and parts[0] in ("press", "release"):
            return (parts[0], int(parts[1], 16), int(parts[2], 16), int(parts[3], 16))
        return None

    def finish(self, agent):
        """Ends the recorder with the F24 key; returns the keymap line it printed last."""
        self.press_sentinel(agent)
        self.proc.wait(deck.RUN_TIMEOUT)
        self.wait(lambda: self.lines[-1].startswith("keymap"), 5, "the final keymap")
        return self.lines[-1]


def type_and_wait(agent, rec, text, timeout=60):
    """Types text and waits until the recorder has all of it (or times out)."""
    before = rec.typed()
    status, out, err = deck.show(agent, "type", text)
    if status != 0:
        raise AssertionError("type failed: %s %s" % (out, err))
    want = before + expected_text(text)
    rec.wait(lambda: len(rec.typed()) >= len(want), timeout, "%d characters" % len(want))
    return rec.typed()[len(before):]


def presses(events):
    return [(kc, state) for kind, kc, _, state in events if kind == "press"]


def three_clients_at_once(test, agent, typed, off_layout=""):
    """One client types, one presses keys, one asks hello, all at once: every request
    succeeds and each text arrives whole, in order. typed() is what the window got."""
    texts = ["ab%d%s " % (i, off_layout) for i in range(4)]
    failures = []

    def client(op, args):
        for arg in args:
            status, out, err = deck.show(agent, op, arg)
            if status != 0:
                failures.append((op, arg, out, err))

    threads = [threading.Thread(target=client, args=a) for a in
               (("type", texts), ("keys", ["shift", "f24", "ctrl"] * 3), ("hello", [None] * 12))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(deck.RUN_TIMEOUT * 2)
    test.assertEqual(failures, [])
    deck.wait_until(lambda: typed().endswith("".join(texts)), deck.RUN_TIMEOUT, "the texts")


def need(tool):
    if shutil.which(tool) is None:
        if IN_CI:
            raise AssertionError("%s is not installed (scripts/deps installs it)" % tool)
        raise unittest.SkipTest("%s is not installed" % tool)


COMBOS = [
    ("ctrl+shift+esc", [(KC["ctrl"], 0), (KC["shift"], CTRL), (KC["esc"], CTRL | SHIFT)]),
    ("alt+f4", [(KC["alt"], 0), (KC["f4"], ALT)]),
    ("win+printscreen", [(KC["win"], 0), (KC["printscreen"], SUPER)]),
    ("f13", [(KC["f13"], 0)]),
    ("volume_up", [(KC["volume_up"], 0)]),
    ("media_play_pause", [(KC["media_play_pause"], 0)]),
]


class DesktopCases:
    """What every desktop must show; a test class sets self.agent and self.rec, and says
    whether the user's keymap is to be checked afterwards."""

    def keymap_kept(self, last):
        pass

    def test_banner_and_hello_say_keys_work(self):
        self.assertIn("  Keys:         can press keys and type\n", self.agent.banner)
        status, out, _ = deck.show(self.agent, "hello")
        self.assertEqual(status, 0)
        self.assertIs(json.loads(out)["hello"]["keys"], True)

    def test_text_arrives_as_its_characters(self):
        text = "Hello, World! 123 ~`|\\\u00e9\u00fc\U0001F600\t\r\nnext line\n"
        self.assertEqual(type_and_wait(self.agent, self.rec, text), expected_text(text))
        self.keymap_kept(self.rec.finish(self.agent))

    def test_combinations_arrive_with_their_modifiers(self):
        for combo, _ in COMBOS:
            status, out, err = deck.show(self.agent, "keys", combo)
            self.assertEqual(status, 0, out + err)
        self.rec.finish(self.agent)
        want = [p for _, ps in COMBOS for p in ps] + [(KC["f24"], 0)]
        self.assertEqual(presses(self.rec.events()), want)
        # Every key went up again, and no modifier stayed held.
        self.assertEqual(sum(1 for e in self.rec.events() if e[0] == "release"), len(want))
        self.assertEqual(self.rec.events()[-1][3], 0)

    def test_a_letter_in_a_combination_is_found_by_what_it_types(self):
        status, out, err = deck.show(self.agent, "keys", "ctrl+z")
        self.assertEqual(status, 0, out + err)
        self.rec.finish(self.agent)
        ev = [e for e in self.rec.events() if e[0] == "press"]
        self.assertEqual((ev[1][2], ev[1][3]), (ord("z"), CTRL))

    def test_texts_off_the_layout_sent_back_to_back(self):
        # Each text needs a keymap of its own, and the next comes with no pause: keys of one
        # keymap must not be read with the next. Three at a time: with the last of the ones
        # before perhaps still ending, the agent takes four.
        texts = [OFF_LAYOUT[i::7] for i in range(7)]
        for run in range(3):
            group = [texts[(run * 3 + i) % 7] for i in range(3)]
            before = self.rec.typed()
            for t in group:
                status, out, err = deck.show(self.agent, "type", t)
                self.assertEqual(status, 0, out + err)
            want = before + "".join(group)
            self.rec.wait(lambda: len(self.rec.typed()) >= len(want), 60, "%d characters" % len(want))
            self.assertEqual(self.rec.typed(), want, "run %d" % run)
        self.keymap_kept(self.rec.finish(self.agent))

    def test_a_text_of_more_characters_than_a_keymap_holds(self):
        for run in range(3):
            text = wide_text(run)
            self.assertEqual(type_and_wait(self.agent, self.rec, text), text, "run %d" % run)
        self.keymap_kept(self.rec.finish(self.agent))

    def test_texts_off_the_layout_arrive_whole_and_in_order(self):
        for run in range(3):
            text = mixed_text(300, seed=run)
            self.assertEqual(type_and_wait(self.agent, self.rec, text), text, "run %d" % run)
        self.keymap_kept(self.rec.finish(self.agent))


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class X11Test(DesktopCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("Xvfb")
        from test_keys_window import Xvfb
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.stop()

    def setUp(self):
        need("xmodmap")
        self.rec = XRecorder(self.xvfb.display)
        self.addCleanup(self.rec.stop)
        self.keymap = x_tool(self.xvfb.display, "xmodmap", "-pke")
        self.agent = deck.Agent(DISPLAY=self.xvfb.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11")
        self.agent.start()
        self.addCleanup(self.agent.stop)

    def keymap_kept(self, last):
        # The bindings stay for the next text while the agent runs, and go at its end.
        end_agent(self.agent)
        self.assertEqual(x_tool(self.xvfb.display, "xmodmap", "-pke"), self.keymap,
                         "the keymap differs after the agent")


def as_unprivileged(argv):
    """argv run as nobody when we are root: sway refuses to run as root here."""
    if IS_ROOT:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
    return argv


class Sway:
    """Headless sway with a runtime folder of its own; .env has what a client needs, and
    with xwayland, .display is its Xwayland's X display."""

    def __init__(self, xwayland=False):
        self.dir = tempfile.mkdtemp(prefix="deck-sway-")
        os.chmod(self.dir, 0o700)
        display_file = os.path.join(self.dir, "display")
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write("output HEADLESS-1 resolution 800x600\n")
            if xwayland:
                # Started with sway, not at the first X client: sway's children then have
                # its DISPLAY.
                f.write("xwayland force\nexec sh -c 'echo $DISPLAY > %s.new && mv %s.new %s'\n"
                        % (display_file, display_file, display_file))
        if IS_ROOT:
            for p in (self.dir, os.path.join(self.dir, "config")):
                os.chown(p, 65534, 65534)
        base = {"HOME": self.dir, "XDG_RUNTIME_DIR": self.dir, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.proc = subprocess.Popen(
            as_unprivileged(["sway", "-c", os.path.join(self.dir, "config")]),
            env=dict(base, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            name = deck.wait_until(self._socket, deck.START_TIMEOUT, "the sway socket")
        except BaseException:
            self.stop()
            raise
        self.env = dict(base, WAYLAND_DISPLAY=name)
        if xwayland:
            try:
                self.display = deck.wait_until(lambda: self._display(display_file),
                                               deck.START_TIMEOUT, "sway's Xwayland")
            except BaseException:
                self.stop()
                raise

    def _display(self, path):
        if self.proc.poll() is not None:
            raise AssertionError("sway ended with %s" % self.proc.returncode)
        try:
            with open(path) as f:
                return f.read().strip() or None
        except FileNotFoundError:
            return None

    def _socket(self):
        if self.proc.poll() is not None:
            raise AssertionError("sway ended with %s" % self.proc.returncode)
        for n in sorted(os.listdir(self.dir)):
            if n.startswith("wayland-") and not n.endswith(".lock"):
                return n
        return None

    def stop(self):
        deck._kill(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class WevRecorder(Recorder):
    """wev in a window of its own on sway, its keyboard events only."""

    def __init__(self, sway):
        super().__init__(as_unprivileged(["stdbuf", "-oL", "wev", "-f", "wl_keyboard", "-f", "xdg_surface"]),
                         lambda l: "xdg_surface] configure" in l, env=sway.env)

    def wait_focus(self):
        """The seat gets a keyboard when the agent makes its own; wev then gets the focus."""
        self.wait(lambda: any("wl_keyboard] enter" in l for l in self.lines), deck.START_TIMEOUT,
                  "the keyboard focus")

    # wev spreads one event over lines: the key, then its keysym; modifiers on their own.
    _key, _mods = None, 0

    def parse(self, line):
        l = line.strip()
        if "wl_keyboard] key:" in l:
            parts = dict(p.strip().split(": ", 1) for p in l.split("] key: ", 1)[1].split(";") if ": " in p)
            self._key = ("press" if parts["state"].startswith("1") else "release", int(parts["key"]))
        elif l.startswith("sym:") and self._key:
            sym = int(l.split("(", 1)[1].split(")", 1)[0])
            key, self._key = self._key, None
            return (key[0], key[1], sym, self._mods)
        elif l.startswith("depressed:"):
            self._mods = int(l.split()[1].rstrip(":"), 16)
        return None

    def finish(self, agent):
        self.press_sentinel(agent)
        self.wait(lambda: any(e[0] == "release" and e[2] == 0xffd5 for e in self.events()), 10, "F24")


def wev_and_agent(case, sway):
    """case.rec, wev with the focus on sway, and case.agent there, both stopped at the
    case's end."""
    case.rec = WevRecorder(sway)
    case.addCleanup(case.rec.stop)
    case.agent = deck.Agent(DISPLAY="", **sway.env)
    case.agent.start()
    case.addCleanup(case.agent.stop)
    case.rec.wait_focus()


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class WaylandTest(DesktopCases, unittest.TestCase):
    """The keyboard is the agent's own, and so is its keymap: nothing of the user's to check."""

    @classmethod
    def setUpClass(cls):
        need("sway")
        need("wev")
        cls.sway = Sway()

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def setUp(self):
        wev_and_agent(self, self.sway)

    def test_three_clients_at_once(self):
        three_clients_at_once(self, self.agent, self.rec.typed, off_layout="\u00e4\u2211")


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class XwaylandTest(DesktopCases, unittest.TestCase):
    """The agent's virtual keyboard on sway, typing into an X client under sway's Xwayland:
    each keymap the agent gives its keyboard reaches the X client through Xwayland."""

    @classmethod
    def setUpClass(cls):
        need("sway")
        need("Xwayland")
        cls.sway = Sway(xwayland=True)

    @classmethod
    def tearDownClass(cls):
        cls.sway.stop()

    def setUp(self):
        self.agent = deck.Agent(DISPLAY="", **self.sway.env)
        self.agent.start()
        self.addCleanup(self.agent.stop)
        # The seat has a keyboard once the agent has made its own: the X window then gets
        # the focus.
        # Xwayland lets in only clients of its own user.
        self.rec = XRecorder(self.sway.display, unprivileged=True)
        self.addCleanup(self.rec.stop)


def swaymsg(sway, *argv):
    """A sway command through its IPC socket, as the user of that sway."""
    socks = [n for n in os.listdir(sway.dir) if n.startswith("sway-ipc.")]
    env = dict(sway.env, SWAYSOCK=os.path.join(sway.dir, socks[0]))
    subprocess.run(as_unprivileged(["swaymsg"] + list(argv)), env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=deck.RUN_TIMEOUT)


def sway_reload_de(sway):
    with open(os.path.join(sway.dir, "config"), "a") as f:
        f.write("input type:keyboard xkb_layout de\n")
    swaymsg(sway, "reload")


def sway_switch_fr(sway):
    swaymsg(sway, "input", "type:keyboard", "xkb_layout", "fr")


def sway_second_of_us_fr(sway):
    with open(os.path.join(sway.dir, "config"), "a") as f:
        f.write("input type:keyboard xkb_layout us,fr\n")
    swaymsg(sway, "reload")
    swaymsg(sway, "input", "type:keyboard", "xkb_switch_layout", "1")


# Letters whose keys differ between us, de (y, z) and fr (a, q, w, z, digits).
LAYOUT_TEXT = "azqw yz 1234"


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SwayUserLayoutTest(unittest.TestCase):
    """The user's layout put on every keyboard of the seat, the agent's own too (a reload
    or an input command does that): the agent's keys still type what was asked."""

    def setUp(self):
        need("sway")
        need("wev")
        need("swaymsg")
        self.sway = Sway()
        self.addCleanup(self.sway.stop)
        wev_and_agent(self, self.sway)
        self.assertEqual(type_and_wait(self.agent, self.rec, LAYOUT_TEXT), LAYOUT_TEXT)

    def test_after_the_layout_changed(self):
        for name, change in (("reload with de", sway_reload_de), ("switch to fr", sway_switch_fr),
                             ("us,fr with fr on", sway_second_of_us_fr)):
            with self.subTest(name):
                change(self.sway)
                self.assertEqual(type_and_wait(self.agent, self.rec, LAYOUT_TEXT), LAYOUT_TEXT)
                before = len(self.rec.events())
                status, out, err = deck.show(self.agent, "keys", "ctrl+z")
                self.assertEqual(status, 0, out + err)
                self.rec.wait(lambda: len(self.rec.events()) >= before + 4, 10, "ctrl+z")
                ev = [e for e in self.rec.events()[before:] if e[0] == "press"]
                self.assertEqual([(e[2], e[3]) for e in ev], [(0xffe3, 0), (ord("z"), CTRL)])

    def test_a_layout_change_in_the_middle_of_a_text(self):
        text = (LAYOUT_TEXT + " ") * 160
        for name, change, at in (("switch to fr", sway_switch_fr, 400),
                                 ("reload with de", sway_reload_de, 1200)):
            with self.subTest(name):
                before = len(self.rec.typed())

                changed_at = []

                def change_then():
                    self.rec.wait(lambda: len(self.rec.typed()) >= before + at, 30,
                                  "%d characters" % at)
                    change(self.sway)
                    changed_at.append(len(self.rec.typed()) - before)

                t = threading.Thread(target=change_then)
                t.start()
                mark = len(self.agent.log_lines())
                status, out, err = deck.show(self.agent, "type", text)
                self.assertEqual(status, 0, out + err)
                # Followed from the next key on; or, where a change lands as keys go out (a
                # busy machine makes that likelier), typing stops and the log says so.
                stopped = lambda: any(l.startswith("typing failed: the desktop changed the keyboard's layout")
                                      for l in self.agent.log_lines()[mark:])
                self.rec.wait(lambda: len(self.rec.typed()) >= before + len(text) or stopped(), 60,
                              "the text, or the log saying typing stopped")
                t.join()
                got = self.rec.typed()[before:]
                # The change came while the text was going out.
                self.assertLess(changed_at[0], len(text))
                if stopped():
                    self.assertEqual(got[:changed_at[0]], text[:changed_at[0]])
                    before = len(self.rec.typed())
                    self.assertEqual(type_and_wait(self.agent, self.rec, LAYOUT_TEXT), LAYOUT_TEXT)
                else:
                    self.assertEqual(got, text)


PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linuxkeys", "portal.py")
COMPOSITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linuxkeys", "compositor.py")


class PrivateBus:
    """A session bus of our own with the stand-in portal on it."""

    def __init__(self, mode="grant"):
        self.dir = tempfile.mkdtemp(prefix="deck-bus-")
        self.log = os.path.join(self.dir, "calls.jsonl")
        self.address = "unix:path=%s/bus" % self.dir
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--address=" + self.address, "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.portal = None
        try:
            self.daemon.stdout.readline()
            self.start_portal(mode)
        except BaseException:
            self.stop()
            raise

    def start_portal(self, mode):
        if self.portal:
            deck._kill(self.portal)
            self.portal.stdout.close()
        self.portal = subprocess.Popen(["/usr/bin/python3", PORTAL, self.log, mode],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, start_new_session=True,
                                       env=deck.env(DBUS_SESSION_BUS_ADDRESS=self.address))
        if self.portal.stdout.readline().strip() != b"ready":
            raise AssertionError("the stand-in portal did not start")

    def calls(self):
        with open(self.log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def wait_calls(self, n, timeout=15):
        deck.wait_until(lambda: len(self.calls()) >= n, timeout, "%d portal calls" % n)
        return self.calls()

    def stop(self):
        for p in (self.portal, self.daemon):
            if p:
                deck._kill(p)
                p.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class PortalTest(unittest.TestCase):
    """A Wayland session whose compositor has no virtual keyboard (GNOME, KDE): the
    RemoteDesktop portal, here a stand-in on a private bus."""

    def setUp(self):
        need("dbus-daemon")
        self.bus = PrivateBus()
        self.addCleanup(self.bus.stop)
        self.home = tempfile.mkdtemp(prefix="deck-portal-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.dir = os.path.join(self.home, "agent")

    def agent(self, wayland=""):
        a = deck.Agent(dir=self.dir, XDG_SESSION_TYPE="wayland", WAYLAND_DISPLAY=wayland, DISPLAY="",
                       XDG_RUNTIME_DIR=self.home, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        a.start()
        self.addCleanup(a.stop)
        return a

    def notifies(self, calls):
        return [(c["call"][len("NotifyKeyboard"):], c["args"][1], c["args"][2]) for c in calls
                if c["call"].startswith("Notify")]

    def test_session_asked_at_start_and_restored_with_its_token(self):
        a = self.agent()
        self.assertIn("  Keys:         can press keys and type\n", a.banner)
        calls = self.bus.calls()
        self.assertEqual([c["call"] for c in calls], ["CreateSession", "SelectDevices", "Start"])
        session = calls[1]["args"][0]
        self.assertTrue(session.startswith("/org/freedesktop/portal/desktop/session/"))
        self.assertEqual(calls[1]["options"]["types"], 1)  # the keyboard
        self.assertEqual(calls[1]["options"]["persist_mode"], 2)
        self.assertNotIn("restore_token", calls[1]["options"])
        self.assertEqual(calls[2]["args"], [session, ""])
        token = os.path.join(self.dir, "portal-token")
        with open(token) as f:
            self.assertEqual(f.read(), "token-1")
        self.assertEqual(os.stat(token).st_mode & 0o777, 0o600)

        for combo in ("ctrl+shift+esc", "ctrl+z", "volume_up"):
            status, out, err = deck.show(a, "keys", combo)
            self.assertEqual(status, 0, out + err)
        status, out, err = deck.show(a, "type", "Hi\t1\n")
        self.assertEqual(status, 0, out + err)
        calls = self.bus.wait_calls(3 + 6 + 4 + 2 + 10)
        self.assertTrue(all(c["args"][0] == session for c in calls[3:]))
        self.assertEqual(self.notifies(calls), [
            ("Keycode", 29, 1), ("Keycode", 42, 1), ("Keycode", 1, 1), ("Keycode", 1, 0),
            ("Keycode", 42, 0), ("Keycode", 29, 0),
            ("Keycode", 29, 1), ("Keysym", ord("z"), 1), ("Keysym", ord("z"), 0), ("Keycode", 29, 0),
            ("Keycode", 115, 1), ("Keycode", 115, 0),
            ("Keysym", ord("H"), 1), ("Keysym", ord("H"), 0), ("Keysym", ord("i"), 1),
            ("Keysym", ord("i"), 0), ("Keysym", 0xff09, 1), ("Keysym", 0xff09, 0),
            ("Keysym", ord("1"), 1), ("Keysym", ord("1"), 0), ("Keycode", 28, 1), ("Keycode", 28, 0),
        ])
        a.stop()

        # The next start hands the token back and keeps the new one.
        self.agent()
        calls = self.bus.calls()
        again = [c for c in calls if c["call"] == "SelectDevices"]
        self.assertEqual(again[-1]["options"]["restore_token"], "token-1")
        with open(token) as f:
            self.assertEqual(f.read(), "token-2")

    def test_a_bad_token_is_dropped_and_consent_asked_again(self):
        token = os.path.join(self.dir, "portal-token")
        cases = [  # what, the file's bytes, why in the log
            ("not UTF-8", b"token-\xff\xfe", "it is not UTF-8"),
            ("empty", b"", "it is empty"),
            ("1 MiB", b"t" * (1 << 20), "it is over 256 bytes"),
            ("a control character", b"tok\x1ben", "it has a character that is not printable"),
        ]
        for what, data, why in cases:
            with self.subTest(what):
                os.makedirs(self.dir, mode=0o700, exist_ok=True)
                with open(token, "wb") as f:
                    f.write(data)
                os.chmod(token, 0o600)
                before = len(self.bus.calls())
                a = self.agent()
                self.assertIn("  Keys:         can press keys and type\n", a.banner)
                a.wait_for_log("^" + re.escape("the desktop portal's token in %s is dropped (%s); asking the desktop "
                                               "again" % (token, why)) + "$")
                select = [c for c in self.bus.calls()[before:] if c["call"] == "SelectDevices"]
                self.assertNotIn("restore_token", select[0]["options"])
                with open(token) as f:
                    self.assertRegex(f.read(), r"^token-\d+$")
                a.stop()

    def test_answers_from_another_client_are_ignored(self):
        # Each of the three requests gets a forged grant (a session handle that is no
        # object path, a token of the forger's) and one of the wrong signature first.
        self.bus.start_portal("forged")
        a = self.agent()
        self.assertIn("  Keys:         can press keys and type\n", a.banner)
        calls = self.bus.calls()
        self.assertEqual([c["call"] for c in calls], ["CreateSession", "SelectDevices", "Start"])
        self.assertTrue(calls[1]["args"][0].startswith("/org/freedesktop/portal/desktop/session/"))
        with open(os.path.join(self.dir, "portal-token")) as f:
            self.assertEqual(f.read(), "token-1")
        status, out, err = deck.show(a, "keys", "f24")
        self.assertEqual(status, 0, out + err)

    def test_a_text_off_the_layout_fails_naming_its_characters(self):
        a = self.agent()
        # No Wayland display here: without the compositor's keymap, only what every layout
        # types alike goes.
        for text in ("a\u00e9b!\U0001F600\u00e9", "x!"):
            status, out, _ = deck.show(a, "type", text)
            self.assertEqual(status, 1)
        self.assertEqual(json.loads(out)["error"],
                         "can't type ! through the desktop portal: the keyboard layout could not be read")
        status, out, _ = deck.show(a, "type", "a\u00e9b!\U0001F600\u00e9")
        self.assertEqual(json.loads(out)["error"], "can't type \u00e9 ! \U0001F600 through the desktop "
                         "portal: the keyboard layout could not be read")
        a.wait_for_log("keymap could not be read")
        self.assertEqual(sum("keymap could not be read" in l for l in a.log_lines()), 1)
        status, out, err = deck.show(a, "keys", "f24")  # typing nothing, the keyboard is free
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.notifies(self.bus.wait_calls(5))[-2:], [("Keycode", 194, 1), ("Keycode", 194, 0)])
        self.assertEqual(len(self.bus.calls()), 5)

    def test_a_version_1_portal_asks_at_every_start(self):
        # It has no restore token: nothing asked to persist, nothing kept, and the user told.
        self.bus.start_portal("v1")
        note = "this desktop's portal cannot remember the consent: it asks at every start"
        for run in range(2):
            a = self.agent()
            self.assertIn("  Keys:         can press keys and type\n                " + note + "\n", a.banner)
            a.wait_for_log(re.escape("keys: this desktop's portal (RemoteDesktop version 1) cannot remember the "
                                     "consent: it asks at every start"))
            a.stop()
        selects = [c["options"] for c in self.bus.calls() if c["call"] == "SelectDevices"]
        self.assertEqual(selects, [{"types": 1, "handle_token": "deck%d" % n} for n in (2, 2)])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "portal-token")))

    def test_a_session_the_desktop_closed(self):
        a = self.agent()
        # The stand-in closes the sessions it has started: the agent's is asked for in the
        # background, which two loaded CPUs can leave unfinished at the banner.
        deck.wait_until(lambda: json.loads(deck.show(a, "hello")[1])["hello"]["keys"] is True, deck.RUN_TIMEOUT,
                        "the session to start")
        self.bus.portal.send_signal(signal.SIGUSR1)
        # hello sees it from the bus, and asks nobody: no dialog without a person.
        deck.wait_until(lambda: json.loads(deck.show(a, "hello")[1])["hello"]["keys"] is False, deck.RUN_TIMEOUT,
                        "hello to say keys false")
        a.wait_for_log(re.escape("keys: the desktop ended the remote desktop session"))
        self.assertEqual([c["call"] for c in self.bus.calls()].count("Start"), 1)
        # A person asking for keys asks the desktop again, once.
        status, out, err = deck.show(a, "keys", "f24")
        self.assertEqual([c["call"] for c in self.bus.calls()].count("Start"), 2)
        self.assertEqual(status, 0, out + err)

    def compositor(self, keymap):
        """The stand-in compositor, at "compositor" in the home, handing out the keymap
        named in the file whose path it returns."""
        mode = os.path.join(self.home, "keymap-mode")
        with open(mode, "w") as f:
            f.write(keymap)
        comp = subprocess.Popen([sys.executable, COMPOSITOR, os.path.join(self.home, "compositor"), mode],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(lambda: (deck._kill(comp), comp.stdout.close()))
        self.assertEqual(comp.stdout.readline().strip(), b"ready")
        return mode

    def test_keymaps_a_compositor_should_not_send_are_refused(self):
        mode = self.compositor("short")
        cases = [  # the keymap, the reason in the log
            ("short", "it says it is 65536 bytes, and its file holds 4096"),
            ("huge", "it says it is 268435456 bytes, over the 1048576 taken"),
            ("far", "it has a key at code 40000000, past the 1023 a keyboard has"),
        ]
        for keymap, why in cases:
            with self.subTest(keymap):
                with open(mode, "w") as f:
                    f.write(keymap)
                # The reason is logged once until a keymap is read again: an agent each.
                a = self.agent("compositor")
                start = time.monotonic()
                status, out, _ = deck.show(a, "type", "x\u00e9")
                self.assertEqual((status, json.loads(out)["error"]), (1, "can't type \u00e9 through the desktop "
                                                                         "portal: the keyboard layout could not be read"))
                self.assertLess(time.monotonic() - start, 5)
                a.wait_for_log(re.escape("keys: the compositor's keymap could not be read (can't read the "
                                         "compositor's keymap: %s)" % why))
                # What every layout types alike still goes.
                status, out, err = deck.show(a, "type", "ok 1")
                self.assertEqual(status, 0, out + err)
                with open("/proc/%d/status" % a.proc.pid) as f:
                    peak = int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
                self.assertLess(peak, 100 << 10)
                a.stop()

    def test_a_compositor_too_busy_to_answer_keeps_its_keymap(self):
        mode = self.compositor("us")
        a = self.agent("compositor")
        status, out, err = deck.show(a, "type", "x")
        self.assertEqual(status, 0, out + err)
        with open(mode, "w") as f:
            f.write("silent")
        # The text goes by the keymap read before; the log says why, once.
        for text in ("y#", "z"):
            status, out, err = deck.show(a, "type", text)
            self.assertEqual(status, 0, out + err)
        why = "keys: the Wayland compositor did not answer within 2 s; its keymap as read before is kept"
        a.wait_for_log("^" + re.escape(why) + "$")
        deck.wait_until(lambda: len(self.notifies(self.bus.calls())) >= 8 or None, deck.RUN_TIMEOUT, "the keys")
        self.assertEqual([n for n in self.notifies(self.bus.calls()) if n[2]],
                         [("Keysym", 0x78, 1), ("Keysym", 0x79, 1), ("Keysym", 0x23, 1), ("Keysym", 0x7a, 1)])
        self.assertEqual(len([l for l in a.log_lines() if l == why]), 1)

    def test_libxkbcommons_messages_are_log_lines(self):
        # A keymap naming an include with terminal escapes: libxkbcommon quotes it.
        self.compositor("escape")
        a = self.agent("compositor")
        for _ in range(3):
            self.assertEqual(deck.show(a, "type", "x\u00e9")[0], 1)
        a.wait_for_log(r"^keys: libxkbcommon: Couldn't find file .*\\x1b\]0;retitled\\a.*; Failed to compile "
                       r"keymap$")
        raw = a.raw_log()
        self.assertEqual([l for l in raw if "\x1b" in l or "\x07" in l or not deck.STAMP.match(l)], [])
        # One line for the three requests.
        self.assertEqual(len([l for l in a.log_lines() if l.startswith("keys: libxkbcommon: ")]), 1)

    def test_refused(self):
        self.bus.start_portal("deny")
        a = self.agent()
        reason = "can't press keys: can't connect to the Wayland display, and the desktop refused permission to press keys"
        self.assertIn("  Keys:         " + reason + "\n", a.banner)
        status, out, _ = deck.show(a, "keys", "ctrl+c")
        self.assertEqual((status, json.loads(out)["error"]), (1, reason))
        self.assertEqual([c["call"] for c in self.bus.calls()], ["CreateSession", "SelectDevices", "Start"])


def x_tool(display, *argv):
    """Runs an X client of the test's own on display; returns what it printed."""
    return subprocess.run(list(argv), env=deck.env(DISPLAY=display), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=deck.RUN_TIMEOUT).stdout.decode()


def end_agent(agent):
    """Ends the agent as a session does, with SIGTERM."""
    agent.proc.send_signal(signal.SIGTERM)
    if agent.proc.wait(deck.RUN_TIMEOUT) != -signal.SIGTERM:
        raise AssertionError("the agent ended with %s" % agent.proc.returncode)


def keys_left_down(events):
    """Keycodes pressed and not released again, as the recording window saw them."""
    down = set()
    for kind, kc, _, _ in events:
        (down.add if kind == "press" else down.discard)(kc)
    return down


# XKB's group in an event's state: bits 13 and 14.
GROUP2 = 1 << 13
LOCK, NUMLOCK = 2, 16

# layout, how the state is set before the text (xstate, a client of the test's own), the text,
# and the modifier state a key event carries before and after it.
STATES = [
    ("de", [], "Hallo Welt, äöü ß @€ {zy} 123", 0),
    ("fr", [], "Bonjour à tous: 123 & é ç @ zqwa", 0),
    ("us", [["lock", "2"]], "Hello World 123 ~!", LOCK),
    ("us", [["lock", "16"]], "Hello 123 +*/", NUMLOCK),
    ("us", [["press", str(KC["shift"])]], "abc Hello, World! 1", SHIFT),
    ("us,ru", [["group", "1"]], "abc, Hello 123", GROUP2),
    ("de", [["lock", "2"], ["press", str(KC["shift"])]], "aBc äÖ @", LOCK | SHIFT),
]


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class X11StateTest(unittest.TestCase):
    """The live keymap and state decide on X: other layouts, locks, keys held by another
    client, a locked second group; the text arrives as sent and the state is as it was."""

    def setUp(self):
        for tool in ("Xvfb", "setxkbmap", "xmodmap"):
            need(tool)

    def display(self, layout, setup):
        """A new X server with the layout and state, and a recording window on it started
        after them, so it decodes with that layout from its first key. A first window
        keeps the server from resetting its state when the tools end."""
        from test_keys_window import Xvfb
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        keeper = XRecorder(xvfb.display)
        self.addCleanup(keeper.stop)
        x_tool(xvfb.display, "setxkbmap", "-layout", layout)
        for argv in setup:
            x_tool(xvfb.display, XSTATE, *argv)
        rec = XRecorder(xvfb.display)
        self.addCleanup(rec.stop)
        return xvfb.display, rec

    def test_texts_arrive_exactly_and_the_state_is_kept(self):
        for layout, setup, text, state in STATES:
            with self.subTest(layout=layout, setup=setup):
                display, rec = self.display(layout, setup)
                keymap = x_tool(display, "xmodmap", "-pke")
                before = x_tool(display, XSTATE).splitlines()
                with deck.Agent(DISPLAY=display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
                    # Off the layout too, on spare keycodes in that state.
                    full = text + " ∑ λ"
                    self.assertEqual(type_and_wait(a, rec, full), full)
                    # The ok comes before the typing, which puts the state back at its end;
                    # read while the window is there (with no client left the server
                    # resets). The bindings go when the agent ends.
                    deck.wait_until(lambda: x_tool(display, XSTATE).splitlines() == before or None,
                                    deck.RUN_TIMEOUT, "the state as it was")
                    rec.finish(a)
                    end_agent(a)
                self.assertEqual(x_tool(display, "xmodmap", "-pke"), keymap)
                # The sentinel after the text carries the state as it was before, and the
                # server says so too.
                last = [e for e in rec.events() if e[0] == "press"][-1]
                self.assertEqual(last[3] & (SHIFT | LOCK | NUMLOCK | GROUP2), state)
                # Ours all went up; a key held by another client went up for the text
                # and down again after it.
                held = {KC["shift"]} if state & SHIFT else set()
                self.assertEqual(keys_left_down(rec.events()), held)

    def test_a_text_the_server_has_no_spare_keys_for_fails_before_anything_is_pressed(self):
        display, rec = self.display("us", [])
        # Every spare keycode given a symbol: nothing is left for characters off the layout.
        spare = [l.split()[1] for l in x_tool(display, "xmodmap", "-pke").splitlines()
                 if l.split("=")[1].strip() == "" and 8 <= int(l.split()[1]) < 255
                 and int(l.split()[1]) not in (202,)]
        x_tool(display, "xmodmap", *sum((["-e", "keycode %s = F35" % k] for k in spare), []))
        with deck.Agent(DISPLAY=display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
            status, out, err = deck.show(a, "type", "ab∑c")
            self.assertEqual(status, 1, out + err)
            self.assertIn('no spare key codes on this X server to type "∑"', json.loads(out)["error"])
            rec.finish(a)
        self.assertEqual(presses(rec.events()), [(202, 0)])


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class X11SignalTest(unittest.TestCase):
    """An agent ended by a signal in the middle of a long text off the layout: the text
    stops, no key stays down, the keymap is as it was and the status is the signal's."""

    def test_signals_during_a_text(self):
        import signal
        need("Xvfb")
        need("xmodmap")
        from test_keys_window import Xvfb
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                xvfb = Xvfb()
                self.addCleanup(xvfb.stop)
                keymap = x_tool(xvfb.display, "xmodmap", "-pke")
                rec = XRecorder(xvfb.display)
                self.addCleanup(rec.stop)
                a = deck.Agent(DISPLAY=xvfb.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11")
                a.start()
                self.addCleanup(a.stop)
                # More distinct characters than the spare keys hold: slots are taken back,
                # each after a wait, so the signal comes well before the text's end even
                # where typing outruns the recorder.
                text = mixed_text(300) + "".join(chr(0x4e00 + i) for i in range(300))
                threading.Thread(target=deck.show, args=(a, "type", text), daemon=True).start()
                rec.wait(lambda: len(rec.typed()) >= 20, 60, "the text to begin")
                a.proc.send_signal(sig)
                self.assertEqual(a.proc.wait(deck.RUN_TIMEOUT), -sig)
                self.assertLess(len(rec.typed()), len(text))
                self.assertEqual(x_tool(xvfb.display, "xmodmap", "-pke"), keymap)
                self.assertEqual(keys_left_down(rec.events()), set())
                self.assertEqual(x_tool(xvfb.display, XSTATE).splitlines()[1], "down")


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class X11BindingTest(unittest.TestCase):
    """Off-layout characters on spare keycodes, as a slow window and a killed agent see them."""

    def setUp(self):
        for tool in ("Xvfb", "xmodmap"):
            need(tool)
        from test_keys_window import Xvfb
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.display = self.xvfb.display

    def agent(self):
        a = deck.Agent(DISPLAY=self.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11")
        a.start()
        self.addCleanup(a.stop)
        return a

    def test_a_window_slow_to_take_keys_gets_an_off_layout_text_exactly(self):
        # 6 ms a key: it reads each binding long after the agent made it.
        rec = XRecorder(self.display, busy_ms=6)
        self.addCleanup(rec.stop)
        a = self.agent()
        for seed in (3, 4):
            text = mixed_text(300, seed=seed)
            self.assertEqual(type_and_wait(a, rec, text), text, "seed %d" % seed)

    def test_a_killed_agents_bindings_and_locks_are_put_back_by_the_next(self):
        keeper = XRecorder(self.display)  # the server keeps its state with a client left
        self.addCleanup(keeper.stop)
        keymap = x_tool(self.display, "xmodmap", "-pke")
        x_tool(self.display, XSTATE, "lock", "2")
        state = x_tool(self.display, XSTATE)
        a = self.agent()
        threading.Thread(target=deck.show, args=(a, "type", mixed_text(600)), daemon=True).start()
        keeper.wait(lambda: len(keeper.typed()) >= 20, 60, "the text to begin")
        a.proc.kill()
        a.proc.wait(deck.RUN_TIMEOUT)
        # Killed between a Shift's press and its release, as a slow machine makes likely:
        # the key stays down, the server letting go of no client's fake keys.
        x_tool(self.display, XSTATE, "press", "50")
        # What the killed one left: its bindings, and Caps Lock cleared for its text.
        self.assertNotEqual(x_tool(self.display, "xmodmap", "-pke"), keymap)
        self.assertNotEqual(x_tool(self.display, XSTATE), state)

        b = self.agent()
        self.assertEqual(x_tool(self.display, "xmodmap", "-pke"), keymap)
        self.assertEqual(x_tool(self.display, XSTATE), state)
        rec = XRecorder(self.display)
        self.addCleanup(rec.stop)
        text = mixed_text(200, seed=5)
        self.assertEqual(type_and_wait(b, rec, text), text)
        deck.wait_until(lambda: x_tool(self.display, XSTATE) == state or None, deck.RUN_TIMEOUT,
                        "Caps Lock back after the text")
        end_agent(b)
        self.assertEqual(x_tool(self.display, "xmodmap", "-pke"), keymap)

    def test_a_layout_change_in_the_middle_of_a_text(self):
        need("setxkbmap")
        import random
        rec = XRecorder(self.display)
        self.addCleanup(rec.stop)
        a = self.agent()
        # Letters that are elsewhere on de (y, z), and more distinct characters than the
        # slots hold, so the text takes a while and binds again after the change.
        r = random.Random(9)
        text = [r.choice("azyqwmyzYZ 19") for _ in range(1700)] + [chr(0x4e00 + i) for i in range(300)]
        r.shuffle(text)
        text = "".join(text)
        done = []
        threading.Thread(target=lambda: done.append(deck.show(a, "type", text)), daemon=True).start()
        rec.wait(lambda: len(rec.typed()) >= 100, 60, "the text to begin")
        x_tool(self.display, "setxkbmap", "-layout", "de")
        rec.wait(lambda: len(rec.typed()) >= len(text), 60, "%d characters" % len(text))
        self.assertEqual(rec.typed(), text)
        self.assertEqual(done[0][0], 0, done)
        a.wait_for_log(re.escape("keys: the keyboard layout changed during a text; the rest follows it"))
        # Typing goes by de from then on.
        self.assertEqual(type_and_wait(a, rec, "yz"), "yz")
        self.assertEqual(presses(rec.events())[-2:], [(52, 0), (29, 0)])  # y and z swapped on de

    def test_a_stopped_x_server(self):
        keeper = XRecorder(self.display)
        self.addCleanup(keeper.stop)
        a = self.agent()
        self.assertIn("  Keys:         can press keys and type\n", a.banner)
        self.xvfb.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: self.xvfb.proc.send_signal(signal.SIGCONT))
        # Keys are unavailable, with the reason, and a request is answered: in 4 s here
        # (the X server's limit of 2 s, for the look at the connection and then at a new
        # one), and twice past the Show's own 10 s on two loaded CPUs under the sanitizers.
        status, out, err = deck.show(a, "hello", extra=["-timeout", "%ds" % deck.RUN_TIMEOUT])
        self.assertEqual(status, 0, err)
        self.assertIs(json.loads(out)["hello"]["keys"], False)
        status, out, _ = deck.show(a, "keys", "f5")
        self.assertEqual((status, json.loads(out)["error"]), (1, "can't press keys: the X server does not answer"))
        a.wait_for_log(re.escape("keys: the X server stopped answering"))
        # A text under way when it stopped, then SIGTERM: the agent ends within a second.
        self.xvfb.proc.send_signal(signal.SIGCONT)
        deck.wait_until(lambda: deck.show(a, "keys", "f5")[0] == 0 or None, deck.RUN_TIMEOUT, "keys again")
        threading.Thread(target=deck.show, args=(a, "type", mixed_text(1000)), daemon=True).start()
        keeper.wait(lambda: len(keeper.typed()) >= 20, 60, "the text to begin")
        self.xvfb.proc.send_signal(signal.SIGSTOP)
        import time
        start = time.monotonic()
        a.proc.send_signal(signal.SIGTERM)
        self.assertEqual(a.proc.wait(deck.RUN_TIMEOUT), -signal.SIGTERM)
        self.assertLess(time.monotonic() - start, 1.0)


class _DisplayOfItsOwn:
    """An X server on a number far above the ones other tests' servers pick (the lowest
    free), so that while this test has no server there, none of theirs takes its place and
    answers the agent in it."""

    def __init__(self):
        number = next(n for n in range(700, 800) if not _display_taken(n))
        self.number = number
        self.display = ":%d" % number
        self.proc = subprocess.Popen(["Xvfb", self.display, "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deck.wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number) or self.proc.poll() is not None,
                        deck.START_TIMEOUT, "the X server on " + self.display)
        if self.proc.poll() is not None:
            raise AssertionError("Xvfb did not start on " + self.display)

    def stop(self):
        deck._kill(self.proc)

    def remove_leftovers(self):
        """What a killed server on this number left: its lock and socket, once no server
        holds them."""
        if not _display_taken(self.number):
            for f in ("/tmp/.X%d-lock" % self.number, "/tmp/.X11-unix/X%d" % self.number):
                if os.path.lexists(f):
                    os.unlink(f)


def _display_taken(n):
    """Whether an X server holds display n: its lock names a live process. A killed server
    leaves its lock and socket behind, which the next server there takes over."""
    try:
        pid = int(open("/tmp/.X%d-lock" % n).read().strip())
    except (OSError, ValueError):
        return os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class ChosenAgainTest(unittest.TestCase):
    def test_an_x_server_that_went_away_and_came_back(self):
        need("Xvfb")
        first = _DisplayOfItsOwn()
        self.addCleanup(first.remove_leftovers)  # run last, once every server there is gone
        self.addCleanup(first.stop)
        with deck.Agent(DISPLAY=first.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
            self.assertIn("  Keys:         can press keys and type\n", a.banner)
            first.stop()
            # Found out while idle, by hello itself.
            status, out, _ = deck.show(a, "hello")
            self.assertIs(json.loads(out)["hello"]["keys"], False)
            status, out, _ = deck.show(a, "keys", "a")
            self.assertEqual(json.loads(out)["error"], "can't press keys: can't open the X display " + first.display)
            # A new server on the same display: the keyboard is chosen again.
            again = subprocess.Popen(["Xvfb", first.display, "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(deck._kill, again)
            rec = deck.wait_until(lambda: self._recorder(first.display), deck.START_TIMEOUT, "the new X server")
            self.addCleanup(rec.stop)
            status, out, err = deck.show(a, "keys", "a")
            self.assertEqual(status, 0, out + err)
            rec.finish(a)
            self.assertEqual(presses(rec.events())[0], (38, 0))
            deck._kill(again)

            # Many more: what a lost server's connection held is all given back.
            import test_soak
            pid = a.proc.pid

            def settled():
                """The agent's files and threads once the last request's have gone: the
                connection of the hello just answered may still be closing."""
                def same():
                    first = (test_soak.fds(pid), test_soak.threads(pid))
                    time.sleep(0.3)
                    return first if first == (test_soak.fds(pid), test_soak.threads(pid)) else None
                return deck.wait_until(same, deck.RUN_TIMEOUT, "the agent's files to settle")
            for n in range(22):
                if n == 2:  # after the first few, which set up what stays
                    rss0 = test_soak.rss_kb(pid)
                    fds0, threads0 = settled()
                server = subprocess.Popen(["Xvfb", first.display, "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
                self.addCleanup(deck._kill, server)
                deck.wait_until(lambda: deck.show(a, "keys", "f5")[0] == 0 or None, deck.START_TIMEOUT,
                                "keys on X server %d" % n)
                deck._kill(server)
                deck.wait_until(lambda: json.loads(deck.show(a, "hello")[1])["hello"]["keys"] is False or None,
                                deck.RUN_TIMEOUT, "X server %d found gone" % n)
            end = settled()
            if end != (fds0, threads0):  # one more look, past anything still closing
                end = settled()
            self.assertEqual(end, (fds0, threads0))
            if not test_soak.sanitized():
                # A leak of the connection's buffers is 100 kB or more a server.
                self.assertLess(test_soak.rss_kb(pid) - rss0, 512, "resident memory after 20 lost servers")

    def _recorder(self, display):
        try:
            return XRecorder(display)
        except AssertionError:
            return None


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class NoKeysTest(unittest.TestCase):
    """Without a desktop, or without its libraries, the agent serves and says why keys
    cannot be pressed."""

    def check_refused(self, agent, reason):
        line = "  Keys:         can't press keys: %s" % reason
        self.assertIn(line, agent.banner)
        status, out, _ = deck.show(agent, "hello")
        self.assertEqual(status, 0)
        self.assertIs(json.loads(out)["hello"]["keys"], False)
        status, out, _ = deck.show(agent, "keys", "ctrl+c")
        self.assertEqual(status, 1)
        self.assertIn("can't press keys: " + reason, out)

    def test_no_display(self):
        with deck.Agent(DISPLAY="", WAYLAND_DISPLAY="", XDG_SESSION_TYPE="") as a:
            self.check_refused(a, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)")

    def test_x_display_that_is_not_there(self):
        with deck.Agent(DISPLAY=":4093", WAYLAND_DISPLAY="", XDG_SESSION_TYPE="") as a:
            self.check_refused(a, "can't open the X display :4093")

    def test_wayland_display_that_is_not_there(self):
        runtime = tempfile.mkdtemp(prefix="deck-wl-")
        self.addCleanup(shutil.rmtree, runtime, True)
        with deck.Agent(WAYLAND_DISPLAY="wayland-none", XDG_RUNTIME_DIR=runtime, DISPLAY=":0",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-bus" % runtime) as a:
            # An X display beside it does not count: XTest would reach only Xwayland. With
            # no session bus there is no portal either.
            self.check_refused(a, "can't connect to the Wayland display, and no desktop portal for remote "
                                  "input is running (there is no session bus)")

    def test_session_bus_without_a_portal(self):
        # A session bus that starts nothing: the portal is not there to be asked.
        runtime = tempfile.mkdtemp(prefix="deck-wl-")
        self.addCleanup(shutil.rmtree, runtime, True)
        conf = os.path.join(runtime, "bus.conf")
        with open(conf, "w") as f:
            f.write('<busconfig><type>session</type><listen>unix:path=%s/bus</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' % runtime)
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address", "--config-file=" + conf],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(deck._kill, bus)
        address = bus.stdout.readline().decode().strip()
        with deck.Agent(WAYLAND_DISPLAY="wayland-none", XDG_RUNTIME_DIR=runtime, DISPLAY="",
                        DBUS_SESSION_BUS_ADDRESS=address) as a:
            self.check_refused(a, "can't connect to the Wayland display, and no desktop portal for remote "
                                  "input is running")

    def test_missing_library(self):
        lib = "/usr/lib/x86_64-linux-gnu/libxcb-xtest.so.0"
        if not IS_ROOT or shutil.which("unshare") is None or not os.path.exists(lib):
            if IN_CI:
                raise AssertionError("hiding a library needs root, unshare and %s" % lib)
            raise unittest.SkipTest("hiding a library needs root, unshare and %s" % lib)
        # The library hidden in a mount namespace of the agent's own.
        hide = ["unshare", "-m", "--", "sh", "-c", 'mount --bind /dev/null %s && exec "$0" "$@"' % lib]
        saved = deck.EMULATOR
        deck.EMULATOR = hide
        try:
            with deck.Agent(DISPLAY=":4093", WAYLAND_DISPLAY="", XDG_SESSION_TYPE="") as a:
                self.check_refused(a, "libxcb-xtest.so.0 is not installed (package libxcb-xtest0)")
        finally:
            deck.EMULATOR = saved


class SilentPeer:
    """A Unix socket that takes connections and never answers, nor reads: a desktop
    component that stopped. .accepted counts the connections taken."""

    def __init__(self, path):
        import socket
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    @property
    def accepted(self):
        return len(self.held)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def ends_on_sigterm(test, a, within=1.0):
    """SIGTERM, and the agent is gone within the time, with the signal's status."""
    start = time.monotonic()
    a.proc.send_signal(signal.SIGTERM)
    test.assertEqual(a.proc.wait(deck.RUN_TIMEOUT), -signal.SIGTERM)
    test.assertLess(time.monotonic() - start, within)


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class StalledDesktopTest(unittest.TestCase):
    """A compositor or a session bus that takes the connection and then never answers:
    keys are unavailable with a reason, every request is answered, SIGTERM ends the agent
    at once."""

    def setUp(self):
        self.runtime = tempfile.mkdtemp(prefix="deck-stalled-")
        self.addCleanup(shutil.rmtree, self.runtime, True)

    def silent(self, name):
        peer = SilentPeer(os.path.join(self.runtime, name))
        self.addCleanup(peer.close)
        return peer

    def agent(self, wait=True, **envs):
        a = deck.Agent(wait=wait, XDG_SESSION_TYPE="wayland", DISPLAY="", XDG_RUNTIME_DIR=self.runtime,
                       **envs)
        a.start()
        self.addCleanup(a.stop)
        return a

    def test_a_compositor_that_never_answers(self):
        peer = self.silent("wayland-silent")
        # In the middle of its first wait, before the banner.
        a = self.agent(wait=False, WAYLAND_DISPLAY="wayland-silent")
        deck.wait_until(lambda: peer.accepted >= 1, deck.START_TIMEOUT, "the agent's connection")
        ends_on_sigterm(self, a)

        a = self.agent(WAYLAND_DISPLAY="wayland-silent")
        reason = ("can't press keys: the Wayland compositor did not answer within 2 s, and no desktop portal for "
                  "remote input is running")
        self.assertIn("  Keys:         " + reason, a.banner)
        start = time.monotonic()
        status, out, _ = deck.show(a, "keys", "f24")
        self.assertEqual(status, 1, out)
        self.assertTrue(json.loads(out)["error"].startswith(reason), out)
        self.assertLess(time.monotonic() - start, 10)
        ends_on_sigterm(self, a)

    def test_a_session_bus_that_never_answers(self):
        self.silent("bus")
        a = self.agent(WAYLAND_DISPLAY="wayland-none",
                       DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % self.runtime)
        self.assertIn("  Keys:         can't press keys: ", a.banner)
        self.assertEqual(json.loads(deck.show(a, "hello")[1])["hello"]["keys"], False)
        # The portal is still waiting for the bus.
        ends_on_sigterm(self, a)
        a = self.agent(WAYLAND_DISPLAY="wayland-none",
                       DBUS_SESSION_BUS_ADDRESS="unix:path=%s/bus" % self.runtime)
        deck.wait_until(lambda: "did not answer" in json.loads(deck.show(a, "keys", "f24")[1])["error"],
                        deck.RUN_TIMEOUT, "the bus to be given up")
        status, out, _ = deck.show(a, "keys", "f24")
        self.assertEqual(json.loads(out)["error"], "can't press keys: can't connect to the Wayland display, and "
                                                   "the desktop portal: the session bus did not answer")
        ends_on_sigterm(self, a)

    def test_a_system_bus_that_never_answers(self):
        # Avahi's client waits for it as the advertisement is made, before the banner.
        peer = self.silent("system-bus")
        a = self.agent(wait=False, WAYLAND_DISPLAY="wayland-none",
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s/system-bus" % self.runtime)
        # Its whole start-up comes first, which a sanitized build on a busy machine takes a
        # while over.
        deck.wait_until(lambda: peer.accepted >= 1, 3 * deck.START_TIMEOUT, "the agent's connection")
        ends_on_sigterm(self, a)

    def test_a_compositor_stopped_in_use(self):
        need("sway")
        sway = Sway()
        self.addCleanup(sway.stop)
        a = deck.Agent(DISPLAY="", **sway.env)
        a.start()
        self.addCleanup(a.stop)
        status, out, err = deck.show(a, "keys", "f24")
        self.assertEqual(status, 0, out + err)
        sway.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(sway.proc.send_signal, signal.SIGCONT)
        start = time.monotonic()
        status, out, _ = deck.show(a, "keys", "f24")
        self.assertEqual(status, 1, out)
        self.assertIn("the Wayland compositor did not answer within 2 s", json.loads(out)["error"])
        self.assertLess(time.monotonic() - start, 10)
        hello = json.loads(deck.show(a, "hello")[1])["hello"]
        self.assertEqual(hello["keys"], False)
        ends_on_sigterm(self, a)


if __name__ == "__main__":
    unittest.main()

"""Key events reach a real window: the Windows agent under Wine, on a virtual X display,
types and presses into a window that records every key message it gets.

The window (tests/winkeys/keywindow.cc) prints "ready" once it has the focus, then one
line per message: "down VK", "up VK", "char UNIT", ... It ends on the release of F24.
It also says which keys are down, hides itself, and starts programs (the agent, or
itself) on the linked limited token or on another desktop.

Where keys cannot arrive (no window in front, the agent on another desktop, the window
more privileged than the agent) "keys" and "type" fail with the reason and the window
gets nothing; a batch the system stops part-way leaves no key down."""

import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

import deck
from program_lines import ProgramLines

KEYWINDOW = os.environ.get("DECK_KEYWINDOW", "")
BUILD = os.environ.get("DECK_BUILD", "")

VK_PACKET = 231
VK_RETURN = 13
VK_F24 = 135
KINDS = ("down", "up", "sysdown", "sysup", "char", "syschar")

NO_WINDOW = ("no window is in front to take the keys: click the window that should get them, "
             "then try again")
OTHER_DESKTOP = ('keys can\'t reach the screen: the agent runs on the desktop "deck-other" and the '
                 'screen shows "Default"; start the agent on the desktop you use')
HIGHER = ("the window in front (keywindow.exe) runs with higher rights than the agent, so Windows "
          "drops keys sent to it: bring another window to the front")


def typed(text):
    """The messages a window gets when the agent types text."""
    want = []
    for ch in text:
        if ch == "\r":
            continue
        if ch == "\n":
            want += [("down", VK_RETURN), ("char", 13), ("up", VK_RETURN)]
            continue
        units = ch.encode("utf-16-le")
        units = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
        # Each press is translated to its character before the next event arrives; both
        # releases follow the presses.
        for u in units:
            want += [("down", VK_PACKET), ("char", u)]
        want += [("up", VK_PACKET)] * len(units)
    return want


class Xvfb:
    """A virtual X display on a number the server picks itself."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        deck._kill(self.proc)


class Window(ProgramLines):
    """The recording window, in the same Wine prefix and on the same display as the agent;
    with a launcher (keywindow -start ...), started through it."""

    def __init__(self, seconds=120, slow_ms=0, launcher=()):
        program = [deck.native_path(KEYWINDOW)] if launcher else [KEYWINDOW]
        super().__init__(deck.EMULATOR + list(launcher) + program + [str(seconds), str(slow_ms)],
                         "the window", stdin=subprocess.PIPE, env=deck.env(),
                         line=lambda raw: raw.decode("ascii", "replace").strip())
        self.wait_started(lambda: "ready" in self.lines, "the window's focus")

    def messages(self):
        """The key messages so far, as (kind, value) pairs."""
        with self._cond:
            out = []
            for l in self.lines:
                kind, _, value = l.partition(" ")
                if kind in KINDS:
                    out.append((kind, int(value)))
            return out

    def command(self, line, answer):
        """Sends a command; waits for the answer line that starts with answer after it."""
        with self._cond:
            start = len(self.lines)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        found = []

        def answered():
            found[:] = [l for l in self.lines[start:] if l.split(" ")[0] == answer]
            return found

        self.wait(answered, deck.RUN_TIMEOUT, "the window's answer to " + line)
        return found[0]

    def held(self):
        """The virtual keys that GetAsyncKeyState says are down."""
        return [int(v) for v in self.command("held", "held").split()[1:]]

    def hide(self):
        """Hides the window, until nothing is in front."""
        self.command("hide", "hidden")

    def show(self):
        """Shows the window again, until it has the focus."""
        self.command("show", "ready")

    def wait_messages(self, n, timeout=60):
        self.wait(lambda: len(self.messages()) >= n, timeout, "%d key messages" % n)
        return self.messages()

    def finish(self, agent):
        """Ends the window with the sentinel key; returns every key message before it."""
        status, out, err = deck.show(agent, "keys", "f24")
        if status != 0:
            raise AssertionError("the sentinel key failed: %s %s" % (out, err))
        self.proc.wait(deck.RUN_TIMEOUT)
        got = self.messages()
        if got[-2:] != [("down", VK_F24), ("up", VK_F24)]:
            raise AssertionError("the window ended without the sentinel: %r" % got[-20:])
        return got[:-2]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        deck._kill(self.proc)
        self.proc.stdout.close()
        self.proc.stdin.close()


@unittest.skipUnless(deck.WINDOWS and KEYWINDOW, "the key window runs only with the Windows build")
class KeysReachWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._saved = {k: os.environ.get(k) for k in ("DISPLAY", "WINEPREFIX")}
        # A prefix of its own: the Wine desktop of a prefix keeps the display of whoever
        # started it first, and other tests run their .exe without one.
        base = Path(BUILD) if BUILD else Path(tempfile.gettempdir())
        os.environ["WINEPREFIX"] = str(base / "wineprefix-keys")
        cls.x = Xvfb()
        os.environ["DISPLAY"] = cls.x.display

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()
        for k, v in cls._saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v

    def run_show(self, agent, op, arg):
        status, out, err = deck.show(agent, op, arg)
        return status, out.strip(), err

    def test_type_and_press(self):
        text = "Hi \u00e9\U0001F600\tend\r\nnext"
        with Window() as w, deck.Agent() as a:
            status, out, err = self.run_show(a, "hello", None)
            self.assertEqual(status, 0, out + err)
            self.assertIs(json.loads(out)["hello"]["keys"], True)
            status, out, err = self.run_show(a, "type", text)
            self.assertEqual(status, 0, out + err)
            want = typed(text)
            got = w.wait_messages(len(want))
            self.assertEqual(got, want)
            # The line break is one Enter, the emoji a surrogate pair of characters.
            self.assertEqual([v for k, v in got if k == "char"].count(13), 1)
            self.assertIn(("char", 0xD83D), got)
            self.assertIn(("char", 0xDE00), got)
            self.assertIn(("char", 9), got)

            status, out, err = self.run_show(a, "keys", "ctrl+c")
            self.assertEqual(status, 0, out + err)
            combo = [("down", 17), ("down", 67), ("char", 3), ("up", 67), ("up", 17)]
            self.assertEqual(w.finish(a), want + combo)

    def test_keys_wait_for_typing(self):
        # Every key event is held up by the window's hook, so the text keeps the keyboard
        # for several seconds: longer than a combination waits for it. Both requests go on
        # one connection, the combination right behind the text.
        text = "abcdefghij" * 40
        with Window(slow_ms=10) as w, deck.Agent() as a:
            status, out, err = deck.show(a, input="type %s\nkeys ctrl+c\n" % text)
            replies = [json.loads(l) for l in out.splitlines()]
            self.assertEqual(replies, [{"ok": True},
                                       {"ok": False, "error": "still typing: try again in a moment"}], err)
            self.assertEqual(status, 1)
            w.wait_messages(len(typed(text)), timeout=120)
            # The refused combination was never pressed; the text arrived whole.
            self.assertEqual(w.finish(a), typed(text))

    def keys_and_type(self, agent):
        """A combination and a text through one Show: the two replies."""
        status, out, err = deck.show(agent, input="keys ctrl+c\ntype abc\n")
        return [json.loads(l) for l in out.splitlines()]

    def refused(self, why):
        return [{"ok": False, "error": why}] * 2

    def test_no_window_in_front(self):
        with Window() as w, deck.Agent() as a:
            w.hide()
            self.assertEqual(self.keys_and_type(a), self.refused(NO_WINDOW))
            a.wait_for_log(r"^127\.0\.0\.1: type \(3 characters\): " + re.escape(NO_WINDOW) + "$")
            # Back in front, the same window gets the keys, and nothing from before.
            w.show()
            status, out, err = self.run_show(a, "keys", "ctrl+c")
            self.assertEqual(status, 0, out + err)
            self.assertEqual(w.finish(a), [("down", 17), ("down", 67), ("char", 3), ("up", 67), ("up", 17)])

    def test_agent_on_another_desktop(self):
        with Window() as w, deck.Agent() as here, \
                deck.Agent(launcher=[KEYWINDOW, "-start", "-desktop", "deck-other"]) as away:
            self.assertEqual(self.keys_and_type(away), self.refused(OTHER_DESKTOP))
            # hello still says the call exists.
            status, out, err = self.run_show(away, "hello", None)
            self.assertIs(json.loads(out)["hello"]["keys"], True)
            self.assertEqual(w.finish(here), [])

    def test_window_more_privileged_than_the_agent(self):
        # Wine runs programs on a full (elevated) token; the agent gets its linked limited one.
        with Window() as w, deck.Agent() as full, \
                deck.Agent(launcher=[KEYWINDOW, "-start", "-limited"]) as limited:
            self.assertEqual(self.keys_and_type(limited), self.refused(HIGHER))
            self.assertEqual(w.finish(full), [])

    def test_agent_more_privileged_than_the_window(self):
        with Window(launcher=[KEYWINDOW, "-start", "-limited"]) as w, deck.Agent() as a:
            self.assertEqual(self.keys_and_type(a), [{"ok": True}] * 2)
            combo = [("down", 17), ("down", 67), ("char", 3), ("up", 67), ("up", 17)]
            self.assertEqual(w.finish(a), combo + typed("abc"))


    def test_batch_cut_short_leaves_no_key_down(self):
        # The unit test that hands the agent's sender batches Wine stops part-way (at a
        # record that is no key input, reporting 0), run with the window in front.
        with Window() as w:
            status, out, err = deck.run(str(Path(BUILD) / "deck_tests.exe"),
                                        ["--gtest_filter=InputWin.CutShortBatchLeavesNoKeyDown"])
            self.assertEqual(status, 0, out + err)
            # The sender has ended, so every event it made is in the key state.
            self.assertEqual(w.held(), [])
            # What went in went down, and came up again; releases of keys a batch did
            # not get to are sent too, since the count cannot be trusted.
            went_in = [17] + [17, 16] + [17, 16, 86] + [91] + [91, 37]
            kinds = lambda *ks: [v for k, v in w.messages() if k in ks]
            w.wait(lambda: len(kinds("down", "sysdown")) >= len(went_in) and
                    set(went_in) <= set(kinds("up", "sysup")), deck.RUN_TIMEOUT, "the presses and releases")
            self.assertEqual(kinds("down", "sysdown"), went_in)


if __name__ == "__main__":
    unittest.main()

"""The portal's pace against windows that stop reading now and then, as busy applications
do: a GTK3 and a GTK4 text view on headless mutter get a 10 000-character text whole and
keep their connection, and so does a window that stops reading for seconds; one that
stops for good stops the text, and keeps its connection. Run alone (ctest RUN_SERIAL):
what it measures is the pace an application can take, which a machine whose CPUs other
tests fill would not show."""

import os
import signal
import sys
import time
import unittest

import deck
from test_keys_gnome import GNOME, PY, Helper, _gone, show_ok, us_desktop

# Lines of 70, so the view's work per character stays small whatever the length.
LINE = "The quick brown fox jumps over the lazy dog, 0123456789 times! (ok)?"
GTK3 = ([], {})
# GTK4 drawn by cairo: the headless desktop has no GPU.
GTK4 = (["--gtk4"], {"GSK_RENDERER": "cairo"})


def lines(n):
    return "".join((LINE + "\n") for _ in range(n // (len(LINE) + 1) + 1))[:n]


class SlowWindow(Helper):
    """tests/gnome/slowwindow.py on the desktop: it stops for ms every `every` characters."""

    def __init__(self, desktop, toolkit, every=100000, ms=0):
        args, env = toolkit
        super().__init__([PY, os.path.join(GNOME, "slowwindow.py")] + args + [str(every), str(ms)],
                         dict(desktop.base, WAYLAND_DISPLAY="wayland-deck", GDK_BACKEND="wayland", **env))

    def length(self):
        with self._cond:
            lens = [l for l in self.lines if l.startswith("len ")]
        return int(lens[-1].split()[1]) if lens else 0

    def focus(self, agent):
        """Types "-" until the window has one; the length it has then."""

        def focused():
            show_ok(agent, "type", "-")
            return _gone(lambda: self.length() == 0, 0.5)

        deck.wait_until(focused, deck.START_TIMEOUT, "a character in the window")
        return self.length()

    def text(self):
        n = len(self.lines)
        self.send("text")
        self.wait(lambda: any(l.startswith("text ") for l in self.lines[n:]), deck.RUN_TIMEOUT, "the text")
        with self._cond:
            hexed = [l for l in self.lines[n:] if l.startswith("text ")][0].split(" ", 1)[1]
        return bytes.fromhex(hexed).decode()


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SlowAppTest(unittest.TestCase):
    def setUp(self):
        self.desktop = us_desktop(self)
        self.agent = self.desktop.agent()
        self.addCleanup(self.agent.stop)

    def window(self, toolkit, **kw):
        win = SlowWindow(self.desktop, toolkit, **kw)
        self.addCleanup(win.stop)
        return win

    def type(self, text):
        for at in range(0, len(text), 2500):
            status, out, err = deck.show(self.agent, "type", text[at:at + 2500])
            self.assertEqual(status, 0, "%s %s; the log ends %s" % (out, err, self.agent.log_lines()[-3:]))

    def assert_connected(self, win):
        self.assertIsNone(win.proc.poll(), "the window lost its connection: " + self.desktop.log_tail())

    def test_a_window_that_pauses_gets_a_long_text_whole(self):
        text = lines(10000)
        for toolkit, kind in (("GTK3", GTK3), ("GTK4", GTK4)):
            with self.subTest(toolkit):
                # It stops reading for 100 ms every 500 characters, as a busy application does.
                win = self.window(kind, every=500, ms=100)
                start = win.focus(self.agent)
                began = time.monotonic()
                self.type(text)
                # 10 000 characters at the portal's pace take about ten seconds.
                win.wait(lambda: win.length() >= start + len(text) or win.proc.poll() is not None,
                         4 * deck.RUN_TIMEOUT, "the whole text")
                self.assert_connected(win)
                print("%s: %d characters in %.1f s" % (toolkit, len(text), time.monotonic() - began),
                      file=sys.stderr)
                self.assertEqual(win.text()[start:], text)
                win.stop()

    def test_a_window_stopped_for_seconds_gets_the_text_whole(self):
        # Far more than the few hundred characters behind at which mutter cuts a client off.
        text = lines(3000)
        win = self.window(GTK4)
        start = win.focus(self.agent)
        self.type(text)
        win.wait(lambda: win.length() >= start + 200, deck.RUN_TIMEOUT, "the text's start")
        os.kill(win.proc.pid, signal.SIGSTOP)
        time.sleep(2)  # the stop itself is what is tested
        os.kill(win.proc.pid, signal.SIGCONT)
        win.wait(lambda: win.length() >= start + len(text) or win.proc.poll() is not None,
                 4 * deck.RUN_TIMEOUT, "the whole text")
        self.assert_connected(win)
        self.assertEqual(win.text()[start:], text)
        self.assertFalse([l for l in self.agent.log_lines() if "typing failed" in l])

    def test_a_window_that_stays_stopped_stops_the_text(self):
        text = lines(2000)  # one request: the text that stops
        win = self.window(GTK3)
        start = win.focus(self.agent)
        win.wait(lambda: win.length() >= start, deck.RUN_TIMEOUT, "the focus")
        os.kill(win.proc.pid, signal.SIGSTOP)
        self.type(text)
        self.agent.wait_for_log(r"typing failed: .*the window in front read none of its keys for 10 s; "
                                r"the rest of the text is not typed", timeout=3 * deck.RUN_TIMEOUT)
        os.kill(win.proc.pid, signal.SIGCONT)
        # What went before the stop arrives, in order; the rest does not.
        win.wait(lambda: win.length() > start, deck.RUN_TIMEOUT, "what was typed")
        deck.wait_until(lambda: _gone(lambda n=win.length(): win.length() == n, 0.5) is False,
                        deck.RUN_TIMEOUT, "the window to take in what it was sent")
        self.assert_connected(win)
        got = win.text()[start:]
        at = next((i for i, (a, b) in enumerate(zip(got, text)) if a != b), None)
        self.assertTrue(text.startswith(got), "%d of %d, first wrong at %s: %r" % (len(got), len(text), at, got[at - 20:at + 20] if at is not None else ""))
        self.assertLess(len(got), len(text))
        # The next text goes to the window again.
        show_ok(self.agent, "type", "done")
        win.wait(lambda: win.length() >= start + len(got) + 4, deck.RUN_TIMEOUT, "the next text")
        self.assertTrue(win.text().endswith("done"))


if __name__ == "__main__":
    unittest.main()

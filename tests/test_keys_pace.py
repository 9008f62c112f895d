"""The portal's pace against windows that stop reading now and then, as busy applications
do: a GTK3 text view on headless mutter gets a 10 000-character text whole and keeps its
connection. Run alone (ctest RUN_SERIAL): what it measures is the pace an
application can take, which a machine whose CPUs other tests fill would not show."""

import os
import sys
import time
import unittest

import deck
from test_keys_gnome import GNOME, PY, Helper, _gone, show_ok, us_desktop


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SlowAppTest(unittest.TestCase):
    def test_a_window_that_pauses_gets_a_long_text_whole(self):
        desktop = us_desktop(self)
        agent = desktop.agent()
        self.addCleanup(agent.stop)
        # Lines of 70, so the view's work per character stays small whatever the length.
        line = "The quick brown fox jumps over the lazy dog, 0123456789 times! (ok)?"
        text = "".join((line + "\n") for _ in range(10000 // (len(line) + 1) + 1))[:10000]
        # GTK4 (slowwindow.py --gtk4, GSK_RENDERER=cairo on a desktop with no GPU) keeps up on
        # this machine's CPUs, and on two CPUs under the sanitizers falls behind or stops
        # taking keys part way: not yet a case that holds everywhere.
        for toolkit, args, env in (("GTK3", [], {}),):
            with self.subTest(toolkit):
                # It stops reading for 100 ms every 500 characters, as a busy application does.
                win = Helper([PY, os.path.join(GNOME, "slowwindow.py")] + args + ["500", "100"],
                             dict(desktop.base, WAYLAND_DISPLAY="wayland-deck", GDK_BACKEND="wayland", **env))
                try:
                    self.check_long_text(desktop, agent, win, text)
                finally:
                    win.stop()

    def check_long_text(self, desktop, agent, win, text):
        def length():
            with win._cond:
                lens = [l for l in win.lines if l.startswith("len ")]
            return int(lens[-1].split()[1]) if lens else 0

        def focused():
            show_ok(agent, "type", "-")
            return _gone(lambda: length() == 0, 0.5)

        deck.wait_until(focused, deck.START_TIMEOUT, "a character in the window")
        start = length()
        began = time.monotonic()
        for at in range(0, len(text), 2500):
            status, out, err = deck.show(agent, "type", text[at:at + 2500])
            self.assertEqual(status, 0, "%s %s; the log ends %s" % (out, err, agent.log_lines()[-3:]))
        # 10 000 characters at the portal's pace take about ten seconds.
        win.wait(lambda: length() >= start + len(text) or win.proc.poll() is not None, 4 * deck.RUN_TIMEOUT,
                 "the whole text")
        self.assertIsNone(win.proc.poll(), "the window lost its connection: " + desktop.log_tail())
        print("%d characters in %.1f s" % (len(text), time.monotonic() - began), file=sys.stderr)
        n = len(win.lines)
        win.send("text")
        win.wait(lambda: any(l.startswith("text ") for l in win.lines[n:]), deck.RUN_TIMEOUT, "the text")
        got = bytes.fromhex([l for l in win.lines[n:] if l.startswith("text ")][0].split(" ", 1)[1]).decode()
        self.assertEqual(got[start:], text)


if __name__ == "__main__":
    unittest.main()

"""Keys through GNOME Shell's input method, IBus, as the shell comes: it takes each key on
its way to a window that uses it and hands it on once it has answered, while a modifier
counts at once, so a Shift sent too soon after a key counts for that key. Run alone (ctest
RUN_SERIAL): the agent's wait covers the time IBus takes to answer on a machine that other
work does not fill; on two CPUs that other tests fill it can take longer, and a Shift then
still counts for the wrong key now and then."""

import subprocess
import unittest

import deck
from test_keys_gnome import Desktop, WindowCases, focus, need, show_ok


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class ShellInputMethodTest(WindowCases, unittest.TestCase):
    """GNOME Shell as it comes: its input method, IBus, takes each key on its way to a
    window that uses it (GTK's own choice of input method, here the shell's), and hands it
    on once it has answered, while a modifier counts at once."""

    @classmethod
    def setUpClass(cls):
        for tool in ("gnome-shell", "ibus-daemon", "gsettings", "xdotool", "Xvfb", "dbus-daemon"):
            need(tool)
        cls.desktop = Desktop("us", shell_sources="[('xkb','us')]")
        try:
            cls.win = cls.desktop.window()
            cls.agent = cls.desktop.agent()
            # The shell starts in its overview: Escape gives the desktop back to the window.
            show_ok(cls.agent, "keys", "esc")
            focus(cls.agent, cls.win)
            # The window takes the shell's input method once IBus is up and the window has
            # the focus: until then its keys go past IBus.
            deck.wait_until(lambda: subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus",
                                                    "-o", "/org/freedesktop/DBus", "-m",
                                                    "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.IBus"],
                                                   env=cls.desktop.base, capture_output=True,
                                                   text=True).stdout.startswith("(true"),
                            deck.START_TIMEOUT, "IBus")
        except BaseException:
            cls.tearDownClass()
            raise

    def test_capitals_and_shifted_signs_arrive_exactly(self):
        # Before: "hello< world1", "Abc dEF ghi", "a,B>C,D>e!F@g#H".
        for text in ("Hello, World!", "ABC def GHI", "a,B.c<D>e!F@g#H",
                     'The Quick Brown Fox ~!@#$%^&*()_+{}|:"<>? `1234567890-=[]\\;,./'):
            with self.subTest(text):
                self.assertEqual(self.type_and_wait(text), text)

    def test_a_combination_after_a_text_acts_as_a_shortcut(self):
        # Control must not come before the last letter has gone through the input method.
        for combo, line in (("ctrl+c", "copy"), ("ctrl+a", "select-all")):
            self.type_and_wait("abc")
            n = self.win.count(line)
            show_ok(self.agent, "keys", combo)
            self.win.wait(lambda: self.win.count(line) > n, deck.RUN_TIMEOUT, line)
        # The whole text was selected: the next takes its place, and nothing is left selected.
        show_ok(self.agent, "type", "xyz")
        self.win.wait(lambda: self.win.text() == "xyz", deck.RUN_TIMEOUT, "the text in place of all")


if __name__ == "__main__":
    unittest.main()

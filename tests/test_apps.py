"""Scripts, apps and start at sign-in, through the real agent and Show: a script runs
and is answered before it ends, the scripts file is followed as it changes, the Windows
app catalogue comes from the start-menu shortcuts (the Linux one: test_desktop), and
-startup registers and removes."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid
from pathlib import Path

import deck


request = deck.request


def escape_arg(a):
    """The Windows argument quoting the Run value must use."""
    if a == "":
        return '""'
    if not any(c in a for c in ' \t"\\'):
        return a
    space = " " in a or "\t" in a
    out, slashes = '"' if space else "", 0
    for c in a:
        if c == "\\":
            slashes += 1
        else:
            if c == '"':
                out += "\\" * (slashes + 1)
            slashes = 0
        out += c
    return out + ("\\" * slashes + '"' if space else "")


class Scripts(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-apps-"))
        self.out = self.tmp / "out dir"
        self.out.mkdir()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def slow_script(self):
        """A command with a quoted program path that writes a file, waits, then writes
        another."""
        ran, done = self.out / "ran.txt", self.out / "done.txt"
        if deck.WINDOWS:
            cmd = ('"C:\\windows\\system32\\cmd.exe" /c echo ran> "%s" & ping -n 4 127.0.0.1 >nul & '
                   'echo done> "%s"' % (deck.native_path(ran), deck.native_path(done)))
        else:
            cmd = """"/bin/sh" -c 'echo ran > "$0"' "%s"; sleep 3; echo done > "%s" """ % (ran, done)
        return cmd.strip(), ran, done

    def test_run_answers_before_the_script_ends(self):
        cmd, ran, done = self.slow_script()
        with deck.Agent(scripts="Slow = %s\n" % cmd) as a:
            status, r = request(a, "run", "Slow")
            finished_first = done.exists()
            self.assertEqual((status, r), (0, {"ok": True}))
            self.assertFalse(finished_first, "the reply waited for the script")
            deck.wait_until(lambda: ran.exists() and ran.read_text().strip() == "ran", 30, "ran.txt")
            deck.wait_until(done.exists, 30, "done.txt")

    def test_unknown_script(self):
        with deck.Agent(scripts="A = echo a\n") as a:
            status, r = request(a, "run", "a")
            self.assertEqual(status, 1)
            self.assertEqual(r["error"], 'no script called "a" in scripts.txt')

    def test_edits_show_without_refresh(self):
        with deck.Agent(scripts="One = echo 1\n") as a:
            path = a.dir / "scripts.txt"
            status, r = request(a, "hello")
            self.assertEqual(r["hello"].get("scripts"), ["One"])

            path.write_text("\ufeffTwo = echo 2\r\n# note\r\nThree=echo 3 = three\r\n", encoding="utf-8")
            # A time of its own, so the test does not hang on the clock's resolution.
            later = time.time() + 5
            os.utime(path, (later, later))
            status, r = request(a, "hello")
            self.assertEqual(r["hello"].get("scripts"), ["Two", "Three"])

            path.unlink()
            status, r = request(a, "hello")
            self.assertNotIn("scripts", r["hello"])
            status, r = request(a, "run", "Two")
            self.assertEqual(r["error"], 'no script called "Two" in scripts.txt')
            self.assertNotIn("reading", "\n".join(a.log_lines()))

    def test_template_on_first_start(self):
        with deck.Agent() as a:
            data = (a.dir / "scripts.txt").read_bytes()
            self.assertTrue(data.startswith(b"# KESTU8 Deck scripts: one per line"))
            # Its examples are commands of this system.
            if deck.WINDOWS:
                # With CR LF line ends, for Notepad.
                self.assertEqual(len(data), 395)
                self.assertIn(b"\r\n# Lights = \"C:\\Tools\\lights.exe\" --scene evening\r\n", data)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
            else:
                self.assertIn(b"\n# Lights = \"$HOME/bin/lights\" --scene evening\n", data)
                self.assertNotIn(b":\\", data)
                self.assertNotIn(b"\r", data)
            status, r = request(a, "hello")
            self.assertNotIn("scripts", r["hello"])


@unittest.skipUnless(deck.WINDOWS, "a console is a Windows matter")
class ScriptsOffTheConsole(unittest.TestCase):
    """The agent started on a console (as a double-click starts it): its scripts run on
    no console of the agent's, so they print nothing into its window, and its Ctrl+C
    ends the agent and not them."""

    def test_script_neither_prints_into_nor_ends_with_the_agents_console(self):
        tmp = Path(tempfile.mkdtemp(prefix="deck-console-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        printed, started, survived = tmp / "printed.txt", tmp / "started.txt", tmp / "survived.txt"
        folder = tmp / "agent"
        folder.mkdir()
        (folder / "scripts.txt").write_text(
            'Print = echo printed by the script>CON & echo x> "%s"\n'
            'Stay = echo x> "%s" & ping -n 4 127.0.0.1 >NUL & echo x> "%s"\n'
            % (deck.native_path(printed), deck.native_path(started), deck.native_path(survived)))
        port = deck.free_port()
        with deck.Console(deck.AGENT, ["-port", str(port), "-dir", deck.native_path(folder)]) as console:
            console.wait_for(re.escape(deck.BANNER_END.strip()), deck.START_TIMEOUT)
            key = (folder / "key").read_text(encoding="utf-8").strip()
            with deck.Client(port, key=key) as c:
                self.assertEqual(c.request("run", "Print"), {"ok": True})
                deck.wait_until(printed.exists, 30, "the first script's end")
                self.assertEqual(c.request("run", "Stay"), {"ok": True})
                deck.wait_until(started.exists, 30, "the second script's start")
            console.type(b"\x03")
            console.wait_exit(30)
            shown = console.shown()
        deck.wait_until(survived.exists, 30, "the second script to go on after the agent's Ctrl+C")
        self.assertNotIn("printed by the script", shown)


@unittest.skipUnless(deck.WINDOWS, "the Linux catalogue is the desktop's entries (test_desktop)")
class Apps(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-apps-"))
        self.tag = uuid.uuid4().hex[:8]
        prefix = Path(os.environ.get("WINEPREFIX") or Path(os.environ["DECK_BUILD"]) / "wineprefix")
        self.first = prefix / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs" / ("Deck " + self.tag)

    def tearDown(self):
        shutil.rmtree(self.first, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def touch(self, p):
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"L\0\0\0")

    def apps(self, agent):
        status, r = request(agent, "hello")
        self.assertEqual(status, 0)
        return r["hello"].get("apps", [])

    def test_shortcuts_listed_and_refreshed(self):
        t = self.tag
        self.touch(self.first / ("Deck Alpha %s.lnk" % t))
        self.touch(self.first / "sub" / ("deck beta %s.LNK" % t))
        self.touch(self.first / ("Deck Uninstall %s.lnk" % t))
        self.touch(self.first / ("Deck Help %s.lnk" % t))
        self.touch(self.first / ("Deck Notes %s.txt" % t))
        self.touch(self.first / ("Deck Gamma %s.lnk.txt" % t))
        with deck.Agent() as a:
            mine = [n for n in deck.first_apps(a) if t in n]
            self.assertEqual(mine, ["Deck Alpha " + t, "deck beta " + t])

            status, r = request(a, "open", "No App " + t)
            self.assertEqual(status, 1)
            self.assertEqual(r["error"], 'no app called "No App %s" here' % t)

            # A new shortcut shows after a refresh, which runs in the background.
            self.touch(self.first / ("Deck Delta %s.lnk" % t))
            self.assertNotIn("Deck Delta " + t, self.apps(a))
            status, r = request(a, "refresh")
            self.assertEqual(status, 0)
            deck.wait_until(lambda: "Deck Delta " + t in self.apps(a), 60, "the refreshed list")

    def test_linked_folders_are_not_entered(self):
        # A folder linked from elsewhere lends its shortcuts to nothing, and a link back
        # up the tree is no loop. Under Wine a link is a reparse point.
        t = self.tag
        elsewhere = self.tmp / "elsewhere"
        self.touch(elsewhere / ("Deck Linked %s.lnk" % t))
        self.touch(self.first / ("Deck Own %s.lnk" % t))
        os.symlink(elsewhere, self.first / "Linked", target_is_directory=True)
        os.symlink(self.first, self.first / "Loop", target_is_directory=True)
        with deck.Agent() as a:
            self.assertEqual([n for n in deck.first_apps(a) if t in n], ["Deck Own " + t])


class Startup(unittest.TestCase):
    def reg_query(self):
        return subprocess.run(deck.EMULATOR + ["reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                                               "/v", "KESTU8 Deck"],
                              capture_output=True, timeout=deck.RUN_TIMEOUT, env=deck.env())

    def registered(self):
        if deck.WINDOWS:
            p = self.reg_query()
            if p.returncode != 0:
                return None
            text = p.stdout.decode("utf-8", "replace")
            m = re.search(r"KESTU8 Deck\s+REG_SZ\s+(.*?)\r?$", text, re.M)
            self.assertTrue(m, text)
            return m.group(1)
        entry = self.config / "autostart" / "kestu8-deck.desktop"
        return entry.read_text(encoding="utf-8") if entry.exists() else None

    def setUp(self):
        self.config = Path(tempfile.mkdtemp(prefix="deck-config-"))
        self.envs = {} if deck.WINDOWS else {"XDG_CONFIG_HOME": str(self.config)}

    def tearDown(self):
        shutil.rmtree(self.config, ignore_errors=True)

    def startup(self, *args):
        return deck.run_agent(list(args), **self.envs)

    def test_on_then_off_twice(self):
        status, out, err = self.startup("-startup", "on", "-port", "5000", "-name", "My Den")
        self.assertEqual((status, out), (0, "Start at sign-in: on.\n"), err)
        value = self.registered()
        if deck.WINDOWS:
            # Started at sign-in in the background, with no console window.
            self.assertEqual(value.lower(), (escape_arg(deck.native_path(deck.AGENT)) +
                                             ' -background "-name=My Den" -port=5000').lower())
            self.assertTrue(value.endswith(' "-name=My Den" -port=5000'), value)
        else:
            program = os.path.realpath(deck.AGENT)
            self.assertEqual(value, "[Desktop Entry]\nType=Application\nName=KESTU8 Deck\n"
                                    "Exec=%s \"-name=My Den\" -port=5000\n" % program)

        for _ in range(2):
            status, out, err = self.startup("-startup", "off")
            self.assertEqual((status, out), (0, "Start at sign-in: off.\n"), err)
            self.assertIsNone(self.registered())

    def test_other_values_remove(self):
        # Only "on" registers, and the confirmation says what was done, not what was typed.
        for value in ["ON", "yes", "1"]:
            status, out, err = self.startup("-startup", "on")
            self.assertEqual(status, 0, err)
            self.assertIsNotNone(self.registered())
            status, out, err = self.startup("-startup", value)
            self.assertEqual((status, out), (0, "Start at sign-in: off.\n"), (value, err))
            self.assertIsNone(self.registered(), value)


if __name__ == "__main__":
    unittest.main()

"""The Windows agent in the background, under Wine on a virtual X display: no console
window, the log in a file of the agent folder, the notification icon sent to a stand-in of
the shell's tray window (tests/winstandins/traywnd.cc, which records what
Shell_NotifyIconW sends it and reads other programs' windows), its menu's commands posted
to the agent's window, a second start handing over to the running agent, and Quit."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import deck
import standins
import test_keys_window as keys_window

BUILD = Path(os.environ.get("DECK_BUILD") or deck.TOP / "build/windows")
TRAYWND = standins.STANDINS / "traywnd/traywnd.exe"
NIM_ADD, NIM_DELETE = 0, 2
NIF_MESSAGE, NIF_ICON, NIF_TIP = 1, 2, 4
WM_CLOSE, WM_COMMAND = 0x10, 0x111
# The icon menu's commands, as the agent numbers them.
SHOW_DETAILS, TOGGLE_STARTUP, QUIT = 1, 4, 5
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
LOG_MAX = 1024 * 1024
DETAILS_CLASS = "KESTU8 Deck agent details"
FIREWALL_DLL = standins.STANDINS / "firewall/firewall.dll"
FIREWALL_SERVER = r"HKLM\Software\Classes\CLSID\{E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}\InprocServer32"
FIREWALL_LINE = ('  Firewall:     Windows blocks this program: remove its block rules, then allow it '
                 '(the guide, "The firewall")\n')


@unittest.skipUnless(deck.WINDOWS and TRAYWND.exists(), "the Windows build's stand-ins run under Wine")
class Background(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="deck-tray-"))
        cls.x = keys_window.Xvfb()
        # A prefix of its own: its desktop keeps the display of the program that starts
        # its session, and the tray stand-in must be the first tray window there.
        prefix = BUILD / "wineprefix-tray"
        cls.tray_log = cls.tmp / "tray.jsonl"
        cls.dnssd_log = cls.tmp / "dnssd.jsonl"
        cls.env = dict(WINEPREFIX=str(prefix), DISPLAY=cls.x.display,
                       WINEDLLOVERRIDES="mscoree,mshtml=;dnsapi=n",
                       DECK_TRAY_LOG=deck.native_path(cls.tray_log),
                       DECK_DNSSD_LOG=deck.native_path(cls.dnssd_log))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        subprocess.run(deck.EMULATOR + ["cmd", "/c", "exit"], env=deck.env(**cls.env),
                       stdin=subprocess.DEVNULL, timeout=deck.START_TIMEOUT, check=True, **quiet)
        standins._put(standins.STANDINS / "dnsapi/dnsapi.dll",
                      prefix / "drive_c/windows/system32/dnsapi.dll")
        # It starts the prefix's session, with no streams anyone waits on; it ends when its
        # standard input closes.
        cls.tray = subprocess.Popen(deck.EMULATOR + [str(TRAYWND), "serve"], stdin=subprocess.PIPE,
                                    env=deck.env(**cls.env), **quiet)
        ready = deck.wait_until(lambda: cls.records("ready"), deck.START_TIMEOUT, "the tray window")
        assert ready[0]["first"], "another tray window comes first"

    @classmethod
    def tearDownClass(cls):
        cls.tray.stdin.close()
        deck._kill(cls.tray)
        subprocess.run(["wineserver", "-k"], env=deck.env(**cls.env), timeout=60)
        cls.x.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def records(cls, call):
        return [r for r in standins.records(cls.tray_log) if r["call"] == call]

    def icons(self, message, after=0):
        """What Shell_NotifyIconW sent, from the after-th record on."""
        return [r for r in self.records("notify")[after:] if r["message"] == message]

    def withdrawals(self):
        return len(standins.calls(self.dnssd_log, "DnsServiceDeRegister"))

    def status_after(self, pid, end):
        """Ends the agent with end(); its exit status, as its waiter saw it."""
        waiter = subprocess.Popen(deck.EMULATOR + [str(TRAYWND), "wait", str(pid)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=deck.env(**self.env))
        try:
            # It holds the process before the process is told to end.
            self.assertEqual(waiter.stdout.readline().strip(), b"waiting")
            end()
            out, _ = waiter.communicate(timeout=deck.RUN_TIMEOUT)
        finally:
            deck._kill(waiter)
        return int(out.decode().strip())

    def probe(self, *args):
        status, out, err = deck.run(str(TRAYWND), [str(a) for a in args], **self.env)
        self.assertEqual(status, 0, err)
        return out

    def windows(self, pid):
        """The visible top-level windows of a process, with their children's texts."""
        all = [json.loads(l) for l in self.probe("windows").splitlines() if l.strip()]
        return [w for w in all if w["visible"] and (w["pid"] == pid or w["class"] == "ConsoleWindowClass")]

    def details(self, pid):
        return [w for w in self.windows(pid) if w["class"] == DETAILS_CLASS]

    def command(self, hwnd, cmd):
        self.probe("post", hwnd, WM_COMMAND, cmd, 0)

    def startup_value(self):
        r = subprocess.run(deck.EMULATOR + ["reg", "query", RUN_KEY, "/v", "KESTU8 Deck"],
                           env=deck.env(**self.env), capture_output=True, timeout=deck.RUN_TIMEOUT)
        out = r.stdout.decode("utf-8", "replace")
        return out if r.returncode == 0 and "KESTU8 Deck" in out else None

    def reg(self, *args):
        r = subprocess.run(deck.EMULATOR + ["reg"] + list(args), env=deck.env(**self.env),
                           capture_output=True, timeout=deck.RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.decode("utf-8", "replace")

    def test_firewall_block_rule_in_the_banner(self):
        # The stand-in's class in place of Wine's own, in this prefix only.
        wine_own = re.search(r"REG_SZ\s+(.+?)\r?$", self.reg("query", FIREWALL_SERVER, "/ve"), re.M).group(1)
        self.addCleanup(self.reg, "add", FIREWALL_SERVER, "/ve", "/d", wine_own, "/f")
        self.reg("add", FIREWALL_SERVER, "/ve", "/d", deck.native_path(FIREWALL_DLL), "/f")
        self.reg("add", FIREWALL_SERVER, "/v", "ThreadingModel", "/d", "Both", "/f")
        log = self.tmp / "firewall.jsonl"
        env = dict(self.env, DECK_FW_LOG=deck.native_path(log), DECK_FW_PROGRAM=deck.native_path(deck.AGENT))
        for mode, line in (("block", FIREWALL_LINE), ("fail", "")):
            with self.subTest(mode=mode):
                before = len(standins.records(log))
                with deck.Agent(DECK_FW=mode, **env) as a:
                    self.assertEqual(len(standins.records(log)), before + 1)  # the stand-in was asked
                    keys = re.search(r"(?m)^  Keys: .*\n", a.banner).group(0)
                    self.assertIn(keys + line + "\n", a.banner)
                    if not line:
                        self.assertNotIn("Firewall", a.banner)

    def start(self, dir, port, *args):
        """Runs the agent to its end (the first copy of a background start ends at once),
        its output in files: a copy it starts must not hold a pipe open."""
        out, err = self.tmp / "out.txt", self.tmp / "err.txt"
        with open(out, "wb") as o, open(err, "wb") as e:
            status = subprocess.run(
                deck.EMULATOR + [deck.AGENT, "-port", str(port), "-dir", deck.native_path(dir),
                                 "-name", "Deck Tray"] + list(args),
                stdin=subprocess.DEVNULL, stdout=o, stderr=e, env=deck.env(**self.env),
                timeout=deck.START_TIMEOUT).returncode
        return status, out.read_text("utf-8", "replace"), err.read_text("utf-8", "replace")

    def test_background_agent(self):
        dir = self.tmp / "agent-Küche"
        dir.mkdir()
        # An earlier run's log, nearly full: the new lines start a new file.
        old = b"2026/01/01 00:00:00 an old line\n" * (LOG_MAX // 32 - 2)
        (dir / "log.txt").write_bytes(old)
        subprocess.run(deck.EMULATOR + ["reg", "delete", RUN_KEY, "/v", "KESTU8 Deck", "/f"],
                       env=deck.env(**self.env), capture_output=True, timeout=deck.RUN_TIMEOUT)
        port = deck.free_port()
        mark = len(self.records("notify"))
        status, out, err = self.start(dir, port, "-background")
        self.assertEqual((status, out), (0, ""), err)

        # The icon, with the agent's window to call back and the name it announces.
        added = deck.wait_until(lambda: self.icons(NIM_ADD, mark), deck.START_TIMEOUT, "the icon")[0]
        self.assertEqual(added["tip"], "KESTU8 Deck agent: Deck Tray")
        self.assertEqual(added["flags"], NIF_MESSAGE | NIF_ICON | NIF_TIP)
        self.assertTrue(added["icon"] and added["callback"], added)
        pid, hwnd = added["pid"], added["hwnd"]
        self.assertEqual(self.windows(pid), [])  # no console window, nothing else shown

        # The log, in the folder: the banner, then the requests' lines, escaped.
        log = dir / "log.txt"
        text = deck.wait_until(lambda: "Pairing key:" in log.read_text("utf-8", "replace") and
                               log.read_text("utf-8"), deck.START_TIMEOUT, "the banner in the log")
        self.assertEqual((dir / "log.old.txt").read_bytes(), old)
        self.assertNotIn("an old line", text)
        key = re.search(r"Pairing key:  (\S+)", text).group(1)
        with deck.Client(port, key=key) as c:
            self.assertFalse(c.request("no\x1bsuch")["ok"])
        deck.wait_until(lambda: re.search(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1: "
                                          r'"no\\x1bsuch" : not something', log.read_text("utf-8")),
                        deck.RUN_TIMEOUT, "the request's line")
        self.assertNotIn("\x1b", log.read_text("utf-8"))

        # Explorer starting again: the icon comes back.
        self.probe("taskbar-created")
        deck.wait_until(lambda: len(self.icons(NIM_ADD, mark)) == 2, deck.RUN_TIMEOUT, "the icon again")

        # The pairing details, in an edit control whose text can be copied.
        self.command(hwnd, SHOW_DETAILS)
        shown = deck.wait_until(lambda: self.details(pid), deck.RUN_TIMEOUT, "the details window")[0]
        texts = [c["text"] for c in shown["children"]]
        edit = [c["text"] for c in shown["children"] if c["class"].lower() == "edit"]
        self.assertEqual(len(edit), 1, shown)
        self.assertIn("Computer:     Deck Tray\r\n", edit[0])
        self.assertIn("Pairing key:  " + key + "\r\n", edit[0])
        self.assertRegex(edit[0], r"Listening:    port %d[ ,]" % port)
        self.assertIn("Copy key", texts)

        # Start at sign-in, as -startup does it: the background mode and the options.
        self.command(hwnd, TOGGLE_STARTUP)
        value = deck.wait_until(self.startup_value, deck.RUN_TIMEOUT, "the Run value")
        self.assertRegex(value, r'REG_SZ\s+"?[^\r\n]*kestu8-deck\.exe"? -background -dir=')
        self.command(hwnd, TOGGLE_STARTUP)
        deck.wait_until(lambda: self.startup_value() is None, deck.RUN_TIMEOUT, "the Run value gone")

        # A second start shows the running agent's details and ends; the port stays.
        self.probe("post", shown["hwnd"], WM_CLOSE, 0, 0)
        deck.wait_until(lambda: not self.details(pid), deck.RUN_TIMEOUT, "the details closed")
        for args in ((), ("-background",)):
            status, out, err = self.start(dir, port, *args)
            self.assertEqual(status, 0, out + err)
            if not args:
                self.assertEqual(out, "The agent already runs for this folder: its pairing details "
                                      "are shown.\n")
            shown = deck.wait_until(lambda: self.details(pid), deck.RUN_TIMEOUT, "the details again")
            self.probe("post", shown[0]["hwnd"], WM_CLOSE, 0, 0)
            deck.wait_until(lambda: not self.details(pid), deck.RUN_TIMEOUT, "the details closed")
        with deck.Client(port, key=key) as c:
            self.assertTrue(c.request("hello")["ok"])

        # Another folder's agent can't have the port: with no console, it says so in a
        # message box (and its log).
        other = self.tmp / "other"
        status, out, err = self.start(other, port, "-background")
        self.assertEqual(status, 0, out + err)

        def message_box():
            all = [json.loads(l) for l in self.probe("windows").splitlines() if l.strip()]
            return [w for w in all if w["visible"] and w["class"] == "#32770" and w["text"] == "KESTU8 Deck agent"]

        # Shown a moment before its text is in it.
        box = deck.wait_until(lambda: [w for w in message_box() if any(c["text"] for c in w["children"])],
                              deck.START_TIMEOUT, "the message box and its text")[0]
        self.assertRegex(" ".join(c["text"] for c in box["children"]),
                         r"listening on port %d: .+ \(is another agent running\?\)" % port)
        self.probe("post", box["hwnd"], WM_CLOSE, 0, 0)
        deck.wait_until(lambda: not message_box(), deck.RUN_TIMEOUT, "the message box closed")
        self.assertRegex((other / "log.txt").read_text("utf-8"), r"listening on port %d: " % port)
        with deck.Client(port, key=key) as c:
            self.assertTrue(c.request("hello")["ok"])

        # Quit: the icon removed, the advertisement withdrawn, status 0.
        withdrawn = self.withdrawals()
        self.assertEqual(self.status_after(pid, lambda: self.command(hwnd, QUIT)), 0)
        self.assertEqual([r["id"] for r in self.icons(NIM_DELETE, mark)], [added["id"]])
        self.assertEqual(self.withdrawals(), withdrawn + 1, standins.records(self.dnssd_log))

    def test_taskkill_ends_it_as_quit_does(self):
        dir = self.tmp / "taskkill"
        mark = len(self.records("notify"))
        withdrawn = self.withdrawals()
        status, out, err = self.start(dir, deck.free_port(), "-background")
        self.assertEqual(status, 0, out + err)
        pid = deck.wait_until(lambda: self.icons(NIM_ADD, mark), deck.START_TIMEOUT, "the icon")[0]["pid"]
        kill = lambda: subprocess.run(deck.EMULATOR + ["taskkill", "/pid", str(pid)], env=deck.env(**self.env),
                                      capture_output=True, timeout=deck.RUN_TIMEOUT)
        self.assertEqual(self.status_after(pid, kill), 0)
        self.assertEqual(len(self.icons(NIM_DELETE, mark)), 1)
        self.assertEqual(self.withdrawals(), withdrawn + 1)

if __name__ == "__main__":
    unittest.main()

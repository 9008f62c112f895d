"""The start-menu query against the stand-in powershell.exe, under Wine: the command line
the agent starts it with, the apps that "hello" lists from its output, "open" of a
Store-style app, and every output that leaves the catalogue to the shortcut walk,
including a query that never ends and is killed at the time limit."""

import concurrent.futures
import json
import os
import re
import tempfile
import time
import unittest
import uuid
from pathlib import Path

import deck
import standins

QUERY_LINE = ('powershell.exe -NoProfile -NonInteractive -Command "[Console]::OutputEncoding = '
              '[Text.Encoding]::UTF8; Get-StartApps | Select-Object Name, AppID | ConvertTo-Json -Compress"')
QUERY_LIMIT = 20  # seconds
BOM = b"\xef\xbb\xbf"
CALCULATOR = "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"

# What Windows PowerShell 5.1 prints: a byte-order mark, one line with "&" escaped, CRLF.
START_APPS = BOM + json.dumps([
    {"Name": "Rechner", "AppID": CALCULATOR},
    {"Name": "Éditeur", "AppID": "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\notepad.exe"},
    {"Name": "日本語アプリ", "AppID": "Contoso.Japanese_8wekyb3d8bbwe!App"},
    {"Name": "Paint & Draw", "AppID": "Contoso.Paint_8wekyb3d8bbwe!App", "Extra": 5},
    {"Name": "", "AppID": "Contoso.NoName_8wekyb3d8bbwe!App"},
    {"Name": "No Target", "AppID": ""},
    {"Name": "Rechner", "AppID": "Contoso.SecondCalculator!App"},
    {"Name": "Uninstall Tool", "AppID": "Contoso.Uninstall!App"},
    {"Name": "README", "AppID": "C:\\Program Files\\Tool\\README.txt"},
    {"Name": "Windows HELP and Support", "AppID": "Microsoft.Help!App"},
    {"Name": "zeta", "AppID": "z!App"},
    {"Name": "Alpha", "AppID": "a!App"},
], ensure_ascii=False, separators=(",", ":")).replace("&", "\\u0026").encode() + b"\r\n"
LISTED = ["Alpha", "Paint & Draw", "Rechner", "zeta", "Éditeur", "日本語アプリ"]

ONE = json.dumps({"Name": "Rechner", "AppID": CALCULATOR}).encode()
# More apps than "hello" lists: far more output than a pipe holds.
MANY = json.dumps([{"Name": "App %04d" % i, "AppID": "Contoso.App%04d!App" % i} for i in reversed(range(2500))])
WALK = None  # the catalogue comes from the shortcut walk
# Names too long for a reply: each cut to 200 bytes, the list to what fits its share of
# one (32 KiB of JSON: 161 names of 200 bytes).
LONG = json.dumps([{"Name": "L" * 70000, "AppID": "Contoso.Long!App"}]).encode()
WIDE = json.dumps([{"Name": "%04d" % i + "w" * 196, "AppID": "Contoso.W%04d!App" % i} for i in range(2000)]).encode()

# The query's output, its switches, and the apps "hello" lists then.
CASES = {
    "a single record": (BOM + ONE + b"\r\n", {}, ["Rechner"]),
    "2500 records": (MANY.encode(), {}, ["App %04d" % i for i in range(2000)]),
    "a name of 70 000 characters": (LONG, {}, ["L" * 200]),
    "2000 names of 200 characters": (WIDE, {}, ["%04d" % i + "w" * 196 for i in range(161)]),
    "null": (b"null\r\n", {}, WALK),
    "garbage": (b"Get-StartApps : The term 'Get-StartApps' is not recognized\r\n", {}, WALK),
    "nothing": (b"", {}, WALK),
    "an empty array": (b"[]\r\n", {}, WALK),
    "only skipped records": (b'[{"Name":"","AppID":"a!App"},{"Name":"Help","AppID":"h!App"}]', {}, WALK),
    "a failing status": (START_APPS, {"DECK_PS_STATUS": "1"}, WALK),
    "a run that never ends": (START_APPS, {"DECK_PS_HANG": "1"}, WALK),
}


def apps(agent):
    """The apps that "hello" lists, asked over the wire from here (quicker than the Show
    under Wine)."""
    with deck.Client(agent) as c:
        return c.request("hello")["hello"].get("apps", [])


@unittest.skipUnless(deck.WINDOWS, "the Windows build's stand-ins run under Wine")
class StartApps(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-startapps-"))
        self.tag = uuid.uuid4().hex[:8]
        standins.install()
        # A shortcut only the walk lists; the query's apps leave it out.
        self.shortcuts = standins.START_MENU / ("Deck " + self.tag)
        self.shortcuts.mkdir(parents=True)
        (self.shortcuts / ("Deck Walk %s.lnk" % self.tag)).write_bytes(b"L\0\0\0")

    def tearDown(self):
        standins.cleanup(self.shortcuts)
        standins.cleanup(self.tmp)

    def agent(self, case, output, **extra):
        """An agent (not started yet) whose query prints output; its records go to a folder
        of the case's own."""
        folder = self.tmp / case.replace(" ", "-")
        folder.mkdir()
        (folder / "output").write_bytes(output)
        env = standins.wine_env(folder, DECK_PS_OUTPUT=deck.native_path(folder / "output"), **extra)
        a = deck.Agent(**env)
        a.records = folder / "powershell.jsonl"
        a.ps_log = env["DECK_PS_LOG"]
        return a

    def test_listed_from_the_query(self):
        with self.agent("apps", START_APPS, WINEDEBUG="-all,trace+exec") as a:
            # The catalogue is built after the banner.
            self.assertEqual(deck.first_apps(a), LISTED)
            runs = standins.records(a.records)
            self.assertEqual([r["line"] for r in runs], [QUERY_LINE])
            # Its window hidden, standard input from NUL, in the agent's folder.
            self.assertEqual((runs[0]["show"], runs[0]["stdinType"]), (0, 2))  # SW_HIDE, FILE_TYPE_CHAR
            self.assertEqual(runs[0]["cwd"].rstrip("\\").lower(), deck.native_path(os.getcwd()).lower())

            # The shell gets the Store-style target (Wine's traces its calls); having no
            # AppsFolder, it refuses, and the refusal is the reply.
            c = deck.Client(a)
            self.addCleanup(c.close)
            self.assertEqual(c.request("open", "Rechner"), {"ok": False, "error": "Path not found"})
            a.wait_for_log(r'SHELL_execute .*verb=L"open" file=L"shell:AppsFolder\\\\' + re.escape(CALCULATOR) + '"')
            for gone in ("No Target", "Uninstall Tool", "README", "Deck Walk " + self.tag):
                self.assertEqual(c.request("open", gone), {"ok": False, "error": 'no app called "%s" here' % gone})

    def test_outputs(self):
        """Every case at once, each with an agent of its own."""
        agents = {case: self.agent(case, output, **extra) for case, (output, extra, _) in CASES.items()}

        def start(case):
            """How long from the start to the first app list (built after the banner)."""
            began = time.monotonic()
            agents[case].start()
            deck.first_apps(agents[case], timeout=QUERY_LIMIT + deck.START_TIMEOUT)
            return time.monotonic() - began

        try:
            with concurrent.futures.ThreadPoolExecutor(len(agents)) as pool:
                took = dict(zip(agents, pool.map(start, agents)))
            for case, a in agents.items():
                with self.subTest(case=case):
                    self.assertEqual(len(standins.records(a.records)), 1, "the query ran once")
                    want = CASES[case][2] or ["Deck Walk " + self.tag]
                    # Shortcuts that an earlier, killed run left behind are passed over.
                    listed = [n for n in apps(a) if not n.startswith("Deck Walk ") or self.tag in n]
                    self.assertEqual(listed, want)
                    if case == "a name of 70 000 characters":
                        a.wait_for_log("^apps: 1 names cut to 200 bytes, 0 left off the end of the list")
                    if case == "2000 names of 200 characters":
                        a.wait_for_log("^apps: 0 names cut to 200 bytes, 1839 left off the end of the list")
            with deck.Client(agents["2500 records"]) as c:
                # Past the listed 2000, an app still opens by its name.
                self.assertEqual(c.request("open", "App 2499"), {"ok": False, "error": "Path not found"})
            hung = agents["a run that never ends"]
            self.assertGreaterEqual(took["a run that never ends"], QUERY_LIMIT - 1)
            self.assertEqual(standins.processes_with("powershell.exe", "DECK_PS_LOG", hung.ps_log), [],
                             "the query still runs after the limit")
        finally:
            for a in agents.values():
                a.stop()


if __name__ == "__main__":
    unittest.main()

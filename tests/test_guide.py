"""The guide quotes the programs only as they speak. A note in docs/guide.md, a line

    <!-- says SITUATION: TEXT -->

names a text the guide quotes as a program's own and the situation the guide describes
("..." written as the one character "…" stands for any run of characters on one line).
The text must be in the passage of the guide that follows its notes (up to the next
note or heading), and in what the programs print in that situation, made here."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import deck

GUIDE = deck.TOP / "docs" / "guide.md"
NOTE = re.compile(r"^\s*<!-- says ([\w-]+): (.*) -->\s*$")
NOBODY = 65534
ROOT = not deck.WINDOWS and os.geteuid() == 0


def notes(lines):
    """(line number, situation, text, the passage after the run of notes it is in)."""
    out = []
    for i, line in enumerate(lines):
        m = NOTE.match(line)
        if not m:
            continue
        start = i + 1
        while start < len(lines) and NOTE.match(lines[start]):
            start += 1
        end = start
        while end < len(lines) and not NOTE.match(lines[end]) and not lines[end].startswith("#"):
            end += 1
        out.append((i + 1, m[1], m[2], "\n".join(lines[start:end])))
    return out


def pattern(text):
    """The text as a pattern: blanks as any run of blanks, "…" as anything on the line."""
    parts = ["".join(r"[ \t]+" if t.isspace() else re.escape(t) for t in re.split(r"( +)", p) if t)
             for p in text.split("…")]
    return re.compile(r"[^\n]*?".join(parts))


def prose(passage):
    """A passage as one line: the guide wraps its paragraphs, and its code spans and
    indentation are not the program's."""
    return re.sub(r"\s+", " ", passage.replace("`", ""))


def situation(f):
    """A situation, made once, whatever number of notes name it."""
    name = f.__name__.replace("_", "-")

    def made(self):
        if name not in self.made:
            self.made[name] = f(self)
        return self.made[name]

    made.situation = name
    return made


class Situations:
    """What the programs print in each situation the guide names. A situation that can't
    be made here raises unittest.SkipTest."""

    def __init__(self, case):
        self.case = case
        self.made = {}

    def tmp(self):
        d = Path(tempfile.mkdtemp(prefix="deck-guide-"))
        self.case.addCleanup(shutil.rmtree, d, True)
        return d

    def served(self, agent):
        """What the agent printed up to now: its banner and its log lines with their times."""
        return agent.banner + "\n".join(agent.raw_log()) + "\n"

    @situation
    def version(self):
        status, out, err = deck.run_agent(["-version"])
        return out + err

    @situation
    def first_start(self):
        with deck.Agent() as a:
            # Through the Show, so that every line the start logged is read by now.
            with deck.Client(a) as c:
                c.request("nosuch")
            a.wait_for_log("^127.0.0.1: nosuch")
            return self.served(a) + (a.dir / "scripts.txt").read_text(encoding="utf-8")

    @situation
    def startup(self):
        config = self.tmp()
        envs = {} if deck.WINDOWS else {"XDG_CONFIG_HOME": str(config)}
        text = ""
        for value in ("on", "off"):
            status, out, err = deck.run_agent(["-startup", value], **envs)
            text += out + err
        return text

    @situation
    def shared_scripts(self):
        if deck.WINDOWS:
            raise unittest.SkipTest("file modes are a Linux matter")
        folder = self.tmp() / "agent"
        folder.mkdir(mode=0o700)
        (folder / "scripts.txt").write_text("")
        os.chmod(folder / "scripts.txt", 0o666)
        status, out, err = deck.run_agent(["-port", "0", "-dir", str(folder)])
        return out + err

    @situation
    def no_desktop(self):
        if deck.WINDOWS:
            raise unittest.SkipTest("a Windows agent always has its desktop")
        with deck.Agent() as a:  # the harness starts it outside any session
            return self.served(a)

    def namespace(self, tag):
        """A network namespace of this test's own, with its loopback up; returns its name
        and a runner of ip commands in it."""
        if not ROOT:
            raise unittest.SkipTest("a network namespace needs root on Linux")
        ns = "deck-guide-%s-%d" % (tag, os.getpid())
        subprocess.run(["ip", "netns", "add", ns], check=True, capture_output=True, timeout=30)
        self.case.addCleanup(subprocess.run, ["ip", "netns", "delete", ns], capture_output=True, timeout=30)
        sh = lambda *a: subprocess.run(["ip", "-n", ns] + list(a), check=True, capture_output=True, timeout=30)
        sh("link", "set", "lo", "up")
        return ns, sh

    def home_link(self, sh, *addresses):
        """A connection with a link, as a cable to the home router gives."""
        sh("link", "add", "dk0", "type", "veth", "peer", "name", "dk1")
        for end in ("dk0", "dk1"):
            sh("link", "set", end, "addrgenmode", "none")
        sh("link", "set", "dk1", "up")
        for a in addresses:
            sh("addr", "add", a, "dev", "dk0", *(["nodad"] if ":" in a else []))
        sh("link", "set", "dk0", "up")

    @situation
    def home_network(self):
        ns, sh = self.namespace("home")
        self.home_link(sh, "192.168.1.20/24", "fd00::20/64")
        sh("route", "add", "default", "via", "192.168.1.1", "dev", "dk0")
        with deck.Agent(launcher=["ip", "netns", "exec", ns]) as a:
            return self.served(a)

    @situation
    def no_network(self):
        ns, sh = self.namespace("none")
        with deck.Agent(launcher=["ip", "netns", "exec", ns]) as a:
            self.home_link(sh, "192.168.1.20/24")
            a.wait_for_log("^the network changed")
            return self.served(a)

    @situation
    def port_taken(self):
        with deck.Agent(port=deck.free_port()) as first:
            status, out, err = deck.run_agent(["-port", str(first.port), "-dir", deck.native_path(self.tmp())])
            return out + err

    @situation
    def low_port(self):
        if deck.WINDOWS:
            raise unittest.SkipTest("Windows lets every account take a port below 1024")
        folder = self.tmp()
        argv = [deck.AGENT, "-port", "80", "-dir", str(folder / "agent")]
        if ROOT:
            os.chmod(folder, 0o755)
            (folder / "agent").mkdir(mode=0o700)
            os.chown(folder / "agent", NOBODY, NOBODY)
            argv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv
        p = subprocess.run(argv, capture_output=True, text=True, timeout=deck.RUN_TIMEOUT,
                           env=deck.env(**(deck.unprivileged_options() if ROOT else {})))
        return p.stdout + p.stderr

    def show_with(self, key_of):
        with deck.Agent() as a:
            status, out, err = deck.show(a, "hello", key=key_of(a.key))
            return out + err

    @situation
    def typo_key(self):
        return self.show_with(lambda key: key[:1] + "1" + key[2:])

    @situation
    def short_key(self):
        return self.show_with(lambda key: key[:9])

    @situation
    def wrong_key(self):
        with deck.Agent() as a:
            status, out, err = deck.show(a, "hello", key="ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567")
            a.wait_for_log("doesn't match")
            return out + err + self.served(a)


class GuideQuotes(unittest.TestCase):
    def setUp(self):
        self.lines = GUIDE.read_text(encoding="utf-8").split("\n")
        self.situations = Situations(self)

    def test_notes_are_read(self):
        # A note the test cannot read would check nothing.
        for i, line in enumerate(self.lines, 1):
            if line.lstrip().startswith("<!--"):
                self.assertRegex(line, NOTE, "guide.md:%d" % i)
        found = {name for _, name, _, _ in notes(self.lines)}
        known = {getattr(Situations, n).situation for n in dir(Situations)
                 if hasattr(getattr(Situations, n), "situation")}
        self.assertEqual(found - known, set(), "notes naming no situation")

    def test_quotes_are_what_the_programs_print(self):
        for line, name, text, passage in notes(self.lines):
            with self.subTest("guide.md:%d" % line, situation=name, text=text):
                rx = pattern(text)
                self.assertRegex(prose(passage), rx, "the guide doesn't quote it after the note")
                method = getattr(self.situations, name.replace("-", "_"))
                try:
                    printed = method()
                except unittest.SkipTest as e:
                    self.skipTest(str(e))
                self.assertRegex(printed, rx, "the programs don't print it")


if __name__ == "__main__":
    unittest.main()

"""The agent as a program: its start-up, options, admission rules and request loop,
driven through the Show and through a Show written in Python."""

import contextlib
import ipaddress
import json
import os
import subprocess
import re
import select
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

import deck

NAME = "Küche 2"  # non-ASCII and a blank: the name must reach the banner and hello intact
SCRIPTS = "# two of them\nBackup = echo backup\nLights = echo lights\n"
OS = "windows" if deck.WINDOWS else "linux"
KEYS_LINES = ("can press keys and type", "can't press keys on this system")

# The listing after its first line, written once for these tests and the unit tests;
# Windows lists the background mode too.
AGENT_USAGE = (deck.TOP / "tests" / "data" / ("agent-usage-windows.txt" if deck.WINDOWS else "agent-usage.txt")
               ).read_text(encoding="utf-8")
SHOW_OPS = ["hello", "keys", "type", "open", "run", "refresh"]


class AgentCase(unittest.TestCase):
    """One agent for the class; every test leaves it serving."""

    @classmethod
    def setUpClass(cls):
        cls.agent = deck.Agent("-name", NAME, scripts=SCRIPTS, port=0)  # the banner shows the -port value
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def setUp(self):
        self.conns = contextlib.ExitStack()
        self.mark = len(self.agent.log_lines())

    def tearDown(self):
        self.conns.close()
        self.assertServes()

    def assertServes(self):
        with deck.Client(self.agent) as c:
            r = c.request("hello")
        self.assertTrue(r["ok"], r)

    def connect(self, source="127.0.0.1", **kw):
        return self.conns.enter_context(deck.Client(self.agent, source=source, **kw))

    def log_since(self):
        return self.agent.log_lines()[self.mark:]


class StartUp(AgentCase):
    def test_banner(self):
        a = self.agent
        pattern = re.escape(deck.BANNER)
        for field, rx in [("version", r"(?P<version>.*)"), ("name", r"(?P<name>.*)"), ("key", r"(?P<key>.*)"),
                          ("port", r"(?P<port>\d+)"), ("addresses", r"(?P<addresses>.*)"),
                          ("offline", r"(?P<offline>.*)"),
                          ("scripts", r"(?P<scripts>.*)"),
                          ("count", r"(?P<count>\d+)"), ("keys", r"(?P<keys>.*)")]:
            pattern = pattern.replace(re.escape("{%s}" % field), rx)
        m = re.fullmatch(pattern, a.banner)
        self.assertIsNotNone(m, a.banner)
        self.assertEqual(m["version"], deck.VERSION)
        self.assertEqual(m["name"], NAME)
        self.assertEqual(m["key"], a.key)
        self.assertEqual(m["port"], "0")  # the -port value, not the port the system picked
        # Where a Show can reach this computer: some local addresses, whatever the system
        # gives, but never loopback; or, on a computer with none, that the network isn't up.
        shown = m["addresses"]
        if shown:
            self.assertRegex(shown, r"^ on \S+( or \S+)*$")
            self.assertEqual(m["offline"], "")
            for ip in shown[len(" on "):].split(" or "):
                self.assertTrue(local_ip(ip) and not ip.startswith("127.") and ip != "::1", (ip, shown))
        else:
            self.assertEqual(m["offline"], " (the network isn't up yet: the agent will answer once it is)")
        self.assertEqual(m["scripts"], deck.native_path(a.dir / "scripts.txt"))
        self.assertEqual(m["count"], "2")
        # On Linux a keyboard that can't be used says why.
        self.assertTrue(m["keys"] in KEYS_LINES or (not deck.WINDOWS and m["keys"].startswith("can't press keys: ")),
                        m["keys"])
        self.assertRegex(a.key, r"^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$")
        self.assertEqual((a.dir / "key").read_bytes(), a.key.encode() + b"\n")

    def test_log_lines_are_stamped(self):
        self.connect().request("nosuch")
        self.agent.wait_for_log(r"^127\.0\.0\.1: nosuch : not something this agent does$", after=self.mark)
        for line in self.agent.raw_log():
            self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S")


def local_ip(text):
    """Whether an address is one the agent serves: private, loopback or link-local."""
    ip = ipaddress.ip_address(text.split("%")[0])
    nets = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
            "fc00::/7", "fe80::/10", "::1/128"]
    return any(ip in ipaddress.ip_network(n) for n in nets)


@unittest.skipIf(deck.WINDOWS, "a network namespace of known addresses is made for the Linux agent")
class Addresses(unittest.TestCase):
    """The banner's Listening line gives the computer's local addresses, checked in a network
    namespace whose addresses the test chose."""

    ADDRESSES = ["192.168.77.5/24", "10.9.8.7/8", "203.0.113.9/24", "169.254.4.5/16",
                 "fd12::5/64", "2001:db8::9/64"]

    def namespace(self):
        if os.geteuid() != 0:
            if os.environ.get("CI") == "true":
                self.fail("CI must run this test as root")
            self.skipTest("a network namespace needs root")
        ns = "deck-addr-%d" % os.getpid()
        sh = lambda *a: subprocess.run(["ip"] + list(a), check=True, capture_output=True, timeout=30)
        sh("netns", "add", ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "delete", ns], capture_output=True, timeout=30)
        sh("-n", ns, "link", "set", "lo", "up")
        return ns, sh

    def start(self, ns):
        a = deck.Agent("-name", NAME, launcher=["ip", "netns", "exec", ns])
        a.start()
        self.addCleanup(a.stop)
        return a.banner.split("\n")[4]

    def veth(self, ns, sh, name, peer, link=True):
        """A veth pair in the namespace without addresses of its own; the first end up, and
        with a link when the peer is up too."""
        sh("-n", ns, "link", "add", name, "type", "veth", "peer", "name", peer)
        for end in (name, peer):
            sh("-n", ns, "link", "set", end, "addrgenmode", "none")  # no fe80:: of its own
        sh("-n", ns, "link", "set", name, "up")
        if link:
            sh("-n", ns, "link", "set", peer, "up")

    def add(self, ns, sh, dev, *addresses):
        for a in addresses:
            sh("-n", ns, "addr", "add", a, "dev", dev, *(["nodad"] if ":" in a else []))

    def test_reachable_ones_the_default_route_first(self):
        ns, sh = self.namespace()
        self.veth(ns, sh, "dk0", "dk1")
        self.add(ns, sh, "dk0", *self.ADDRESSES)
        self.veth(ns, sh, "dk2", "dk3")
        self.add(ns, sh, "dk2", "192.168.88.2/24")
        sh("-n", ns, "route", "add", "default", "via", "192.168.88.1", "dev", "dk2")
        # A bridge for containers with none running: up, without a link.
        self.veth(ns, sh, "dk4", "dk5", link=False)
        self.add(ns, sh, "dk4", "172.17.0.1/16", "fd99::1/64")
        line = self.start(ns)
        m = re.fullmatch(r"  Listening:    port \d+ on (.*), your local network only", line)
        self.assertIsNotNone(m, line)
        shown = m[1].split(" or ")
        self.assertEqual(shown[0], "192.168.88.2")
        v4 = [a for a in shown[1:] if ":" not in a]
        self.assertEqual(shown[1:len(v4) + 1], v4, "IPv4 first")
        self.assertEqual(sorted(v4), ["10.9.8.7", "169.254.4.5", "192.168.77.5"])
        self.assertEqual(shown[len(v4) + 1:], ["fd12::5"])

    def test_no_network_yet_then_an_address(self):
        ns, sh = self.namespace()
        a = deck.Agent("-name", NAME, launcher=["ip", "netns", "exec", ns])
        a.start()
        self.addCleanup(a.stop)
        self.assertEqual(a.banner.split("\n")[4],
                         "  Listening:    port %d, your local network only (the network isn't up yet: the agent "
                         "will answer once it is)" % a.port)
        self.veth(ns, sh, "dk0", "dk1")
        self.add(ns, sh, "dk0", "10.77.0.5/24")
        a.wait_for_log(r"^the network changed; listening: port %d on 10\.77\.0\.5, your local network only$" % a.port)
        # And when it goes, the agent says so.
        mark = len(a.log_lines())
        sh("-n", ns, "link", "set", "dk1", "down")
        a.wait_for_log(r"^the network changed; listening: port %d, your local network only \(the network isn't up "
                       r"yet: the agent will answer once it is\)$" % a.port, after=mark)
        sh("-n", ns, "link", "set", "dk1", "up")
        a.wait_for_log(r"^the network changed; listening: port %d on 10\.77\.0\.5, " % a.port, after=mark)


class Requests(AgentCase):
    def test_hello_with_key_typed_loosely(self):
        loose = "  " + self.agent.key.lower().replace("-", " ") + "\t"
        status, out, err = deck.show(self.agent, "hello", key=loose)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        hello = json.loads(out)["hello"]
        self.assertEqual(json.loads(out), {"ok": True, "hello": hello})
        self.assertEqual(hello["name"], NAME)
        self.assertEqual(hello["os"], OS)
        self.assertEqual(hello["version"], deck.VERSION)
        self.assertEqual(hello["scripts"], ["Backup", "Lights"])
        self.assertIsInstance(hello["keys"], bool)
        # Member order on the wire.
        self.assertTrue(out.startswith('{"ok":true,"hello":{"name":'), out)

    def test_key_file(self):
        with tempfile.TemporaryDirectory() as d:
            f = Path(d) / "key"
            f.write_text("\n  %s \n\n" % self.agent.key)
            status, out, err = deck.show(self.agent, "hello", extra=["-keyfile", deck.native_path(f)],
                                         key="")
        self.assertEqual((status, err), (0, ""), out)

    def test_requests_from_standard_input(self):
        lines = "hello\n\nrefresh\nnosuch two words\nrefresh   \n"
        status, out, err = deck.show(self.agent, input=lines)
        self.assertEqual((status, err), (1, ""))
        replies = [json.loads(l) for l in out.splitlines()]
        self.assertEqual([r["ok"] for r in replies], [True, True, False, True])
        self.assertEqual(replies[2], {"ok": False, "error": "not something this agent does"})
        self.agent.wait_for_log(r"^127\.0\.0\.1: refresh   $", after=self.mark)
        # hello is never logged; the rest are, in order, an empty argument leaving a blank.
        self.assertEqual(self.log_since(), ["127.0.0.1: refresh ",
                                            "127.0.0.1: nosuch two words: not something this agent does",
                                            "127.0.0.1: refresh   "])

    def test_unknown_operations(self):
        for op in ["nosuch", "Hello", "hello ", "HELLO", "run2"]:
            status, out, err = deck.show(self.agent, op, "x y")
            self.assertEqual((status, out, err), (1, '{"ok":false,"error":"not something this agent does"}\n', ""),
                             op)
            self.agent.wait_for_log("^" + re.escape("127.0.0.1: %s x y: not something this agent does" % op) + "$",
                                    after=self.mark)

    def test_argument_length(self):
        cases = [  # op, arg, ok, error
            ("hello", "a" * 4096, True, None),
            ("hello", "é" * 2048, True, None),  # 4096 bytes
            ("hello", "a" * 4097, False, "too long"),
            ("hello", "é" * 2048 + "a", False, "too long"),
            ("nosuch", "a" * 4097, False, "too long"),
            ("nosuch", "a" * 4096, False, "not something this agent does"),
        ]
        c = self.connect()
        for op, arg, ok, error in cases:
            r = c.request(op, arg)
            self.assertEqual(r["ok"], ok, (op, len(arg)))
            self.assertEqual(r.get("error"), error, (op, len(arg)))
        # The Show passes a long argument on its command line intact, too.
        status, out, _ = deck.show(self.agent, "nosuch", "é" * 2048 + "a")
        self.assertEqual((status, out), (1, '{"ok":false,"error":"too long"}\n'))
        # What was refused did nothing: only its size is logged.
        self.agent.wait_for_log("^127\\.0\\.0\\.1: nosuch \\(4097 bytes\\): too long$", after=self.mark)

    def test_peer_text_in_the_log_is_escaped_and_bounded(self):
        forged = "x\n2026/01/01 00:00:00 127.0.0.9: keys ctrl+alt+del"
        cases = [  # op, arg (bytes inside the JSON string), the start of the logged line
            (forged.encode(), b"", r'"x\n2026/01/01 00:00:00 127.0.0.9: keys ctrl+alt+del" : not something'),
            (b"keys", forged.encode(), r'keys "x\n2026/01/01 00:00:00 127.0.0.9: keys ctrl+alt+del": '),
            (b"\x1b[8m", b"", r'"\x1b[8m" : not something'),
            (b"open", b"\x1b[8mhidden", r'open "\x1b[8mhidden": '),
            # The wire's JSON reads a bad byte as U+FFFD.
            (b"n\xffo", b"", "n\ufffdo : not something"),
            (b"run", b"a\xff\r", 'run "a\ufffd\\r": no script called'),
            (b"o" * 60000, b"", '"' + "o" * 64 + '"... (60000 bytes) : not something'),
            (b"run", b"r" * 4000, 'run "' + "r" * 256 + '"... (4000 bytes): no script called'),
            (b"open", b"p" * 60000, "open (60000 bytes): too long"),
        ]
        c = self.connect()
        for op, arg, logged in cases:
            mark = len(self.agent.raw_log())
            # JSON escapes for the control bytes; bad bytes go raw, as a peer may send them.
            def js(b):
                return b.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r").replace(
                    b"\x1b", b"\\u001b")
            c.send_text(b'{"op":"' + js(op) + b'","arg":"' + js(arg) + b'"}')
            self.assertFalse(c.reply()["ok"], op[:20])
            self.agent.wait_for_log("^127\\.0\\.0\\.1: " + re.escape(logged), after=mark)
            new = self.agent.raw_log()[mark:]
            self.assertEqual(len(new), 1, new)
            self.assertRegex(new[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1: ")
            self.assertNotIn("\x1b", new[0])
            self.assertLess(len(new[0]), 1000, new[0][:100])

    def test_requests_that_do_not_parse_close_the_connection(self):
        for text in ['{"op":', '{"op":1}', '[]', '"hello"', '{"op":"hello"} x', '{"op":[]}', "nul", ""]:
            c = self.connect()
            c.send_text(text)
            self.assertTrue(c.closed_by_peer(), text)
        status, out, err = deck.show(self.agent, '{"op":"hello"', extra=["-raw"])
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "kestu8-deck-show: the agent closed the connection without a reply\n")
        # From standard input: served up to the bad one, then the status says no reply.
        status, out, err = deck.show(self.agent, extra=["-raw"], input='{"op":"hello"}\n{"op":7}\n{"op":"hello"}\n')
        self.assertEqual((status, len(out.splitlines())), (2, 1), out)
        self.assertTrue(json.loads(out)["ok"])
        self.assertEqual(self.log_since(), [])  # the end of a connection is not logged

    def test_lenient_requests_are_served(self):
        c = self.connect()
        for text, ok, error in [('{"OP":"hello"}', True, None),
                                ('{"op":"keys","op":"hello","x":[1,{}]}', True, None),
                                (' null ', False, "not something this agent does"),
                                ('{"Op":"nosuch","ARG":null}', False, "not something this agent does")]:
            c.send_text(text)
            r = c.reply()
            self.assertEqual((r["ok"], r.get("error")), (ok, error), text)

    def test_pacing(self):
        c = self.connect()
        start = time.monotonic()
        for _ in range(4):
            c.send("hello")  # all at once: the agent spaces their dispatches
        arrivals = []
        for _ in range(4):
            self.assertTrue(c.reply()["ok"])
            arrivals.append(time.monotonic() - start)
        # The first follows the handshake at once; each next one waits for 100 ms after
        # the dispatch before it.
        for i, t in enumerate(arrivals):
            self.assertGreaterEqual(t, 0.1 * i, arrivals)


class Pairing(AgentCase):
    def test_wrong_key(self):
        status, out, err = deck.show(self.agent, "hello", key="ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
                                     source="127.0.0.3")
        self.assertEqual((status, out), (3, ""))  # not 2, which is "cannot connect"
        self.assertEqual(err, "kestu8-deck-show: deckwire: the pairing key doesn't match\n")
        self.agent.wait_for_log(r"^127\.0\.0\.3:\d+: deckwire: the pairing key doesn't match$", after=self.mark)

    def test_mistyped_key(self):
        # A typo is told as one, before anything goes out; only a key that could be the
        # agent's and is not gets "doesn't match".
        key = self.agent.key
        one = key[:5] + "1" + key[6:]
        for typed, want in [
                (one, 'the pairing key holds "1" as character 1 of group 2, which a key never has: '
                      'did you mean I or L?'),
                (key[:9], "the pairing key has 8 characters; a key has 32 (dashes and spaces aside)")]:
            status, out, err = deck.show(self.agent, "hello", key=typed, source="127.0.0.6")
            self.assertEqual((status, out, err), (2, "", "kestu8-deck-show: %s\n" % want), typed)
        # Written without dashes it might be a key of one's own: the agent is asked, and its
        # refusal says what is wrong with the key.
        status, out, err = deck.show(self.agent, "hello", key=one.replace("-", ""), source="127.0.0.6")
        self.assertEqual((status, out), (3, ""))
        self.assertEqual(err, 'kestu8-deck-show: the pairing key holds "1" as character 1 of group 2, which a key '
                              'never has: did you mean I or L?\n')
        # The log is written by a thread of its own: the refusal's line may come after the reply.
        self.agent.wait_for_log(r"^127\.0\.0\.6:", after=self.mark)
        lines = [l for l in self.log_since() if l.startswith("127.0.0.6:")]
        self.assertEqual(len(lines), 1, lines)

    def test_wrong_key_notice_on_the_wire(self):
        for key in ["WRONG-KEY-WRONG-KEY", self.agent.key + "X", self.agent.key.replace("-", "_")]:
            c = self.connect("127.0.0.5", key=key, handshake=False)
            with self.assertRaisesRegex(AssertionError, "the pairing key doesn't match"):
                c.handshake()
            self.assertTrue(c.closed_by_peer())
            port = c.local()[1]
            self.agent.wait_for_log(r"^127\.0\.0\.5:%d: deckwire: the pairing key doesn't match$" % port,
                                    after=self.mark)
        self.assertFourAdmitted("127.0.0.5")

    def test_silent_peer(self):
        silent = [self.connect("127.0.0.4", handshake=False) for _ in range(4)]
        for c in silent:  # after the 3 s of the handshake, without a byte sent back
            self.assertTrue(c.closed_by_peer(timeout=15))
            self.agent.wait_for_log(r"^127\.0\.0\.4:%d: \S" % c.local()[1], after=self.mark)
        self.assertFourAdmitted("127.0.0.4")

    def assertFourAdmitted(self, host):
        """Failed handshakes give their counts back: four from host are served at once."""

        def four():
            with contextlib.ExitStack() as conns:
                try:
                    cs = [conns.enter_context(deck.Client(self.agent, source=host)) for _ in range(4)]
                    return all(c.request("hello")["ok"] for c in cs)
                except (deck.Closed, ConnectionError, socket.timeout):
                    return False  # a failed one not cleaned up yet

        deck.wait_until(four, 10, "four connections from " + host)

    def test_not_a_handshake(self):
        c = self.connect(handshake=False)
        c.sock.sendall(b"\x00\x00\x00\x0a0123456789")
        self.assertEqual(c.sock.recv(64), b"\x00\x00\x00\x13" + deck.WRONG_KEY_NOTICE)
        self.assertTrue(c.closed_by_peer())
        c = self.connect(handshake=False)
        c.sock.sendall(b"\x00\x00\x00\x00")
        self.assertTrue(c.closed_by_peer())
        self.agent.wait_for_log(r"^127\.0\.0\.1:%d: deckwire: a record of 0 bytes$" % c.local()[1],
                                after=self.mark)


class Admission(AgentCase):
    def test_four_from_one_host(self):
        four = [self.connect("127.0.0.2") for _ in range(4)]
        for c in four:
            self.assertTrue(c.request("hello")["ok"])
        fifth = self.connect("127.0.0.2", handshake=False)
        self.assertTrue(fifth.closed_by_peer())
        self.agent.wait_for_log(r"^refused 127\.0\.0\.2: too many connections at once$", after=self.mark)
        # Another host is still welcome.
        self.assertTrue(self.connect("127.0.0.3").request("hello")["ok"])
        four[0].close()

        def admitted():
            try:
                with deck.Client(self.agent, source="127.0.0.2") as c:
                    return c.request("hello")["ok"]
            except (deck.Closed, ConnectionError, socket.timeout):
                return False  # the closed one is not cleaned up yet

        deck.wait_until(admitted, 10, "a fourth connection from 127.0.0.2 to be admitted")

    def test_eight_in_all(self):
        hosts = ["127.0.0.%d" % i for i in range(2, 10)]
        eight = [self.connect(h) for h in hosts]
        for c in eight:
            self.assertTrue(c.request("hello")["ok"])
        ninth = self.connect("127.0.0.10", handshake=False)
        self.assertTrue(ninth.closed_by_peer())
        self.agent.wait_for_log(r"^refused 127\.0\.0\.10: too many connections at once$", after=self.mark)
        for c in eight:
            c.close()
        # tearDown's hello waits for no slot: clean-up has to have happened by then.
        deck.wait_until(lambda: self._hello_ok(), 10, "a free slot")

    def _hello_ok(self):
        try:
            with deck.Client(self.agent) as c:
                return c.request("hello")["ok"]
        except (deck.Closed, ConnectionError, socket.timeout):
            return False


class Options(unittest.TestCase):
    def test_help(self):
        for flag in ["-h", "-help", "--help", "-?", "/?"]:
            status, out, err = deck.run_agent([flag])
            self.assertEqual((status, out), (0, ""), flag)
            self.assertRegex(err, r"^Usage of [^\n]*kestu8-deck(\.exe)?:\n")
            self.assertEqual(err.split("\n", 1)[1], AGENT_USAGE)

    def test_version(self):
        # Nothing else is done: no folder made, and no listening (the port given is taken,
        # which would end the agent with status 1).
        with tempfile.TemporaryDirectory() as d, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            folder = Path(d) / "agent"
            for args in [["-version"], ["-port", str(taken.getsockname()[1]), "-version"]]:
                status, out, err = deck.run_agent(["-dir", deck.native_path(folder)] + args)
                self.assertEqual((status, out, err), (0, "KESTU8 Deck agent %s\n" % deck.VERSION, ""), args)
                self.assertFalse(folder.exists(), args)

    def test_bad_options(self):
        with tempfile.TemporaryDirectory() as d:
            folder = Path(d) / "agent"
            cases = [  # arguments, the message's first line
                (["-nosuch"], "flag provided but not defined: -nosuch"),
                (["-port", "abc"], 'invalid value "abc" for flag -port: '),
                (["-port=4x"], 'invalid value "4x" for flag -port: '),
                # The range is checked as the option is read: no key is made for a port
                # that can't be listened on.
                (["-port", "70000"], 'invalid value "70000" for flag -port: value out of range'),
                (["-port", "-1"], 'invalid value "-1" for flag -port: value out of range'),
                (["-port", "0x10000"], 'invalid value "0x10000" for flag -port: value out of range'),
                (["-new-key=maybe"], 'invalid boolean value "maybe" for -new-key: '),
                (["-name"], "flag needs an argument: -name"),
                # A word after the options was meant for something; it is not ignored.
                (["-port", "5000", "word"], 'unexpected argument: "word"'),
                (["-new-key", "false"], 'unexpected argument: "false"'),
            ]
            for args, first in cases:
                status, out, err = deck.run_agent(["-dir", deck.native_path(folder)] + args)
                self.assertEqual((status, out), (2, ""), args)
                line, rest = err.split("\n", 1)
                self.assertTrue(line.startswith(first), (args, line))
                self.assertRegex(rest, r"^Usage of [^\n]*:\n")
                self.assertEqual(rest.split("\n", 1)[1], AGENT_USAGE)
                self.assertFalse(folder.exists(), args)  # nothing done before the options are right

    def test_show_help(self):
        for flag in ["-h", "-?", "/?"]:
            status, out, err = deck.run(deck.SHOW, [flag])
            self.assertEqual((status, out), (0, ""), flag)
            self.assertRegex(err, r"^Usage of [^\n]*kestu8-deck-show(\.exe)?:\n")
            ops = err[err.index("\nOperations:\n"):err.index("\nExit status:\n")]
            for op in SHOW_OPS:  # each one with an example of its own
                self.assertRegex(ops, r"\n  %s\b.*\n    \t.+\n    \te\.g\. \S+ .* %s\b" % (op, op), op)
            statuses = err[err.index("\nExit status:\n"):err.index("\nOptions:\n")]
            for status in ["0 ", "1 ", "2 ", "3 "]:
                self.assertIn(status, statuses)

    def test_show_version(self):
        status, out, err = deck.run(deck.SHOW, ["-version"])
        self.assertEqual((status, out, err), (0, "kestu8-deck-show %s\n" % deck.VERSION, ""))

    def test_show_options(self):
        for args, first in [(["-nosuch", "h"], "flag provided but not defined: -nosuch"),
                            (["-port", "x", "h"], 'invalid value "x" for flag -port: parse error'),
                            (["-port", "70000", "h"], 'invalid value "70000" for flag -port: value out of range'),
                            (["-key", "k"], "which agent? give its HOST"),
                            (["-key", "k", "h", "keys"], "missing COMBO: keys COMBO, e.g. keys ctrl+shift+esc"),
                            (["-key", "k", "h", "type"], 'missing TEXT: type TEXT, e.g. type "Hello there"'),
                            (["-key", "k", "h", "open"], "missing TARGET: open TARGET, e.g. open https://example.com"),
                            (["-key", "k", "h", "run"], "missing SCRIPT: run SCRIPT, e.g. run Backup"),
                            (["-key", "k", "h", "type", "a", "b"], "too many arguments: put ARG in quotes")]:
            status, out, err = deck.run(deck.SHOW, args)
            self.assertEqual((status, out, err.split("\n")[0]), (2, "", first))
            self.assertIn("\nUsage of ", err)

    def test_show_key_file_unreadable(self):
        with tempfile.TemporaryDirectory() as d:
            missing = deck.native_path(Path(d) / "no-key.txt")
            status, out, err = deck.run(deck.SHOW, ["-keyfile", missing, "127.0.0.1", "hello"])
        self.assertEqual((status, out), (2, ""))
        # The system's reason, after the file's name.
        self.assertRegex(err, r"^kestu8-deck-show: cannot read the key file: .*%s: \S.*\n$" % re.escape(missing))

    def test_show_cannot_connect(self):
        status, out, err = deck.run(deck.SHOW, ["-key", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", "-port",
                                                str(deck.free_port()), "127.0.0.1", "hello"])
        self.assertEqual((status, out), (2, ""))
        self.assertRegex(err, r"^kestu8-deck-show: [^\n]+\n$")


NOBODY = 65534
ROOT_WARNING = ("running as root: the scripts and whatever the deck starts run as root too; a normal account is "
                "safer")


@unittest.skipIf(deck.WINDOWS, "ports below 1024 and root are the Linux agent's")
@unittest.skipUnless(os.geteuid() == 0, "a second user takes root")
class Rights(unittest.TestCase):
    """What the agent says about the rights it runs with: too few for a port, or all of them."""

    def nobody_folder(self):
        tmp = Path(tempfile.mkdtemp(prefix="deck-rights-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(tmp)], timeout=30)
        os.chmod(tmp, 0o755)
        folder = tmp / "agent"
        folder.mkdir(mode=0o700)
        os.chown(folder, NOBODY, NOBODY)
        return folder

    def as_nobody(self):
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]

    def test_port_below_1024_as_a_user(self):
        status, out, err = deck.run("setpriv", self.as_nobody()[1:] + [deck.AGENT, "-port", "80", "-dir",
                                                                         str(self.nobody_folder())],
                                    **deck.unprivileged_options())
        self.assertEqual((status, out), (1, ""), err)
        self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listening on port 80: .+ \(ports below 1024 need "
                              r"administrator rights; use -port 4470 or another above 1023\)$")
        self.assertNotIn("another agent", err)
        self.assertNotIn("running as root", err)

    def test_root_is_warned_of_a_user_is_not(self):
        with deck.Agent() as a:
            a.wait_for_log("^" + re.escape(ROOT_WARNING) + "$")
            self.assertTrue(a.banner.startswith("KESTU8 Deck agent "), a.banner)
            self.assertNotIn("root", a.banner)
        with deck.Agent(dir=self.nobody_folder(), launcher=self.as_nobody(), **deck.unprivileged_options()) as a:
            with deck.Client(a) as c:
                self.assertFalse(c.request("nosuch")["ok"])
            # One stream: a warning would have come before this line.
            a.wait_for_log(r"^127\.0\.0\.1: nosuch ")
            self.assertFalse([l for l in a.log_lines() if "running as" in l], a.log_lines())


@unittest.skipUnless(deck.WINDOWS, "elevation is a Windows matter")
class Elevated(unittest.TestCase):
    def test_elevated_is_warned(self):
        # Wine gives its programs an elevated token, as a console run as administrator has.
        with deck.Agent() as a:
            a.wait_for_log("^" + re.escape(
                "running as administrator: the scripts and whatever the deck starts run with administrator "
                "rights too; a normal account is safer") + "$")
            self.assertNotIn("administrator", a.banner)


def read_until(fd, pattern, timeout=60):
    """What a pipe gives until the regex matches it; fails after timeout."""
    got = b""
    end = time.monotonic() + timeout
    while not re.search(pattern, got):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("nothing matching %r; got: %r" % (pattern, got[-500:]))
        chunk = os.read(fd, 65536)
        if not chunk:
            raise AssertionError("the pipe closed before %r; got: %r" % (pattern, got[-500:]))
        got += chunk
    return got


class StalledConsole(unittest.TestCase):
    def test_replies_flow_while_the_log_is_not_read(self):
        # A console with a selection open takes no writes; a pipe nobody reads is the same
        # to the agent. Replies must keep coming, and the lines that found no room are
        # counted once the log is read again.
        read_end, write_end = os.pipe()
        try:
            with deck.Agent(stderr=write_end) as a:
                os.close(write_end)
                write_end = None
                name = "n" * 300  # a long line each, to fill the pipe and the queue soon
                sent = 0
                lock = threading.Lock()

                def requests(count):
                    nonlocal sent
                    with deck.Client(a, timeout=20) as c:
                        for _ in range(count):
                            r = c.request("run", name)
                            self.assertFalse(r["ok"], r)
                            with lock:
                                sent += 1

                # Four connections, the most one host may hold, at the paced rate.
                workers = [threading.Thread(target=requests, args=(70,)) for _ in range(4)]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join(120)
                self.assertEqual(sent, 280)
                log = read_until(read_end, rb"(?m)^\S+ \S+ (\d+) log lines dropped: the console did not take "
                                           rb"them in time\r?$")
                dropped = int(re.search(rb"(\d+) log lines dropped", log)[1])
                logged = len(re.findall(rb"(?m)^\S+ \S+ 127\.0\.0\.1: run ", log))
                self.assertGreater(dropped, 0)
                self.assertEqual(logged + dropped, sent)
                # Written again as it comes.
                with deck.Client(a) as c:
                    c.request("nosuch")
                read_until(read_end, rb": nosuch ")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)


class SecondAgent(unittest.TestCase):
    def test_same_port(self):
        port = deck.free_port()
        with deck.Agent(port=port) as first:
            with tempfile.TemporaryDirectory() as d:
                status, out, err = deck.run_agent(["-port", str(port), "-dir", deck.native_path(d)])
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listening on port %d: .+ "
                                  r"\(is another agent running\?\)\r?$" % port)
            self.assertNotIn("KESTU8 Deck agent", out)  # no banner before the port is open
            self.assertNotRegex(err, r"system error \d+")  # the system's own text for it
            self.assertRegex(first.banner, r"\n  Listening:    port %d[ ,]" % port)
            with deck.Client(first) as c:
                self.assertTrue(c.request("hello")["ok"])

    @unittest.skipUnless(deck.WINDOWS, "a console window that closes with its program is Windows'")
    def test_start_failure_held_on_a_console_of_its_own(self):
        # Started by a double-click, the agent is alone on a console that closes with it:
        # the error stays until Enter. Started from a shell, which keeps the window, it
        # ends at once.
        port = deck.free_port()
        held = "Press Enter to close this window."
        error = r"listening on port %d: .*Only one usage of each socket address.* \(is another agent running\?\)" % port
        with deck.Agent(port=port), tempfile.TemporaryDirectory() as d:
            args = ["-port", str(port), "-dir", deck.native_path(d)]
            with deck.Console(deck.AGENT, args) as alone:
                alone.wait_for(error + r"\n\n" + re.escape(held) + r"\n", deck.START_TIMEOUT)
                self.assertIsNone(alone.proc.poll(), "ended before Enter")
                alone.type(b"\r")
                self.assertEqual(alone.wait_exit(), 1)
            with deck.Console("cmd", ["/c", deck.native_path(deck.AGENT)] + args) as from_shell:
                self.assertEqual(from_shell.wait_exit(deck.START_TIMEOUT), 1, from_shell.shown())
                self.assertRegex(from_shell.shown(), error)
                self.assertNotIn(held, from_shell.shown())

    def test_restart_while_a_show_is_connected(self):
        # The agent ends with a Show's connection open; started again at once, it listens
        # on the same port.
        port = deck.free_port()
        first = deck.Agent(port=port)
        first.start()
        try:
            show = deck.Client(first)
            self.assertTrue(show.request("hello")["ok"])
        finally:
            first.stop()
        try:
            with deck.Agent(port=port) as second, deck.Client(second) as c:
                self.assertTrue(c.request("hello")["ok"])
        finally:
            show.close()


if __name__ == "__main__":
    unittest.main()

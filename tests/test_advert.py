"""The network advertisement.

On Linux, inside a private network of two namespaces (mdnslab): the agent in one is
found from the other by avahi-browse, by python3-zeroconf (an mDNS stack of its own) and
by the Show's -browse, with its name, port and both TXT entries, disappears when the
agent ends, and is found again when its avahi-daemon restarts under it. Without namespaces (not root) these tests skip, except under CI.

Everywhere, natively and the .exe under Wine: each way the advertisement can be refused
is logged with the one fixed line and the agent goes on serving.
"""

import contextlib
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import deck
import mdnslab

HERE = Path(__file__).resolve().parent
IN_CI = os.environ.get("CI") == "true"
NAME = "Deck Test"
PORT = 4470
TYPE = mdnslab.SERVICE
LOST = "the network advertisement stopped with avahi-daemon; serving on, and advertising again once it is back"
BACK = "advertised on the network again"
NOT_ADVERTISED = re.compile(
    r"^not advertised on the network \((.*)\); add this computer on the Show by its address$")

# Runs a program with an empty host name: a UTS namespace of its own, then exec.
EMPTY_HOST = ("import ctypes, os, sys\n"
              "if ctypes.CDLL(None, use_errno=True).sethostname(b'', 0) != 0:\n"
              "    sys.exit('sethostname: ' + os.strerror(ctypes.get_errno()))\n"
              "os.execv(sys.argv[1], sys.argv[1:])\n")


@contextlib.contextmanager
def prefixed(prefix):
    """Starts the programs of deck's harness behind a command prefix (ip netns exec NS,
    unshare ...) for the duration of the block."""
    saved = deck.EMULATOR
    deck.EMULATOR = list(prefix) + saved
    try:
        yield
    finally:
        deck.EMULATOR = saved


def unescape_avahi(s):
    """avahi-browse -p writes a name's bytes as \\DDD and other characters as \\c."""
    out = bytearray()
    i = 0
    while i < len(s):
        if s[i] == "\\" and s[i + 1:i + 4].isdigit() and len(s[i + 1:i + 4]) == 3:
            out.append(int(s[i + 1:i + 4]))
            i += 4
        elif s[i] == "\\" and i + 1 < len(s):
            out += s[i + 1].encode()
            i += 2
        else:
            out += s[i].encode()
            i += 1
    return out.decode("utf-8", "replace")


def avahi_resolved(side):
    """What avahi-browse in a namespace resolves now: {name: (address, port, [txt])}."""
    st, out, err = side.run(["avahi-browse", "-rpt", TYPE], timeout=30)
    if st != 0:
        raise AssertionError("avahi-browse failed: " + err)
    found = {}
    for line in out.splitlines():
        f = line.split(";", 9)
        if f[0] == "=" and len(f) == 10:
            found[unescape_avahi(f[3])] = (f[7], int(f[8]), re.findall(r'"((?:[^"\\]|\\.)*)"', f[9]))
    return found


class ZeroconfBrowser:
    """tests/zc_browse.py running in a namespace; its events as dicts."""

    def __init__(self, side):
        self.proc = side.popen(["/usr/bin/python3", str(HERE / "zc_browse.py"), side.address, TYPE],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.events = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_for("ready")

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def wait_for(self, event, name=None, timeout=20, after=0):
        """The first such event, from the after-th seen on."""
        match = lambda e: e["event"] == event and (name is None or e.get("name") == name)
        for e in self.seen[after:]:
            if match(e):
                return e
        deadline = time.monotonic() + timeout
        while True:
            try:
                e = self.events.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("zeroconf saw no %s of %r; events: %r" % (event, name, self.seen))
            if e is None:
                raise AssertionError("zc_browse ended: " + self.proc.stderr.read())
            self.seen.append(e)
            if match(e):
                return e

    def close(self):
        deck._kill(self.proc)
        self.reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def agent_in(side, *args, port=PORT):
    """deck.Agent inside a namespace, on that side's bus."""
    with prefixed(side.prefix()):
        a = deck.Agent(*args, port=port, DBUS_SYSTEM_BUS_ADDRESS=side.env["DBUS_SYSTEM_BUS_ADDRESS"])
        a.start()
    return a


@unittest.skipIf(deck.WINDOWS, "the network advertisement of the Windows build needs Windows' own responder")
class OnTheNetwork(unittest.TestCase):
    """One private network for all the cases; each case stops its agents."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.lab = mdnslab.Lab().__enter__()
        except mdnslab.Unavailable as e:
            if IN_CI:
                raise AssertionError("CI must run the network tests: " + str(e))
            raise unittest.SkipTest("no private network here: " + str(e))
        cls.addClassCleanup(cls.lab.close)

    def wait_until(self, cond, what, timeout=20):
        return deck.wait_until(cond, timeout, what)

    def test_found_by_three_browsers_and_gone_when_the_agent_ends(self):
        zc = ZeroconfBrowser(self.lab.b)
        self.addCleanup(zc.close)
        a = agent_in(self.lab.a, "-name", NAME)
        self.addCleanup(a.stop)

        seen = self.wait_until(lambda: avahi_resolved(self.lab.b).get(NAME), "avahi-browse to resolve the agent")
        address, port, txt = seen
        self.assertEqual((address, port), (self.lab.a.address, PORT))
        self.assertEqual(sorted(txt), ["os=linux", "v=1"])

        e = zc.wait_for("added", NAME)
        self.assertEqual(e["port"], PORT)
        self.assertEqual(e["txt"], ["v=1", "os=linux"], "both entries, in this order on the wire")
        self.assertIn(self.lab.a.address, e["addresses"])

        st, out, err = self.lab.b.run([deck.SHOW, "-browse", "-timeout", "3s"])
        self.assertEqual((st, err), (0, ""))
        self.assertEqual(out, "%s\t%s\t%d\tlinux\n" % (NAME, self.lab.a.address, PORT))

        self.assertFalse([l for l in a.log_lines() if "advertised" in l], "nothing logged on success")

        a.stop()
        zc.wait_for("removed", NAME)
        self.wait_until(lambda: NAME not in avahi_resolved(self.lab.b), "the instance to disappear")

    def test_outlives_a_restart_of_the_daemon(self):
        side = self.lab.a
        self.addCleanup(lambda: side.daemon is None and side.start_daemon())
        zc = ZeroconfBrowser(self.lab.b)
        self.addCleanup(zc.close)
        a = agent_in(side, "-name", NAME)
        self.addCleanup(a.stop)
        zc.wait_for("added", NAME)

        side.stop_daemon()
        a.wait_for_log("^%s$" % re.escape(LOST))
        zc.wait_for("removed", NAME)
        # Serving on, to a Show across the network.
        hello = [deck.SHOW, "-port", str(PORT), "-key", a.key, side.address, "hello"]
        st, out, err = self.lab.b.run(hello)
        self.assertEqual((st, err), (0, ""))
        self.assertEqual(json.loads(out)["hello"]["name"], NAME)

        seen = len(zc.seen)
        side.start_daemon()
        a.wait_for_log("^%s$" % re.escape(BACK))
        e = zc.wait_for("added", NAME, after=seen)
        self.assertEqual((e["port"], e["txt"]), (PORT, ["v=1", "os=linux"]))
        address, port, txt = self.wait_until(lambda: avahi_resolved(self.lab.b).get(NAME),
                                             "avahi-browse to resolve the agent again")
        self.assertEqual((address, port, sorted(txt)), (side.address, PORT, ["os=linux", "v=1"]))
        st, out, err = self.lab.b.run([deck.SHOW, "-browse", "-timeout", "3s"])
        self.assertEqual((st, out), (0, "%s\t%s\t%d\tlinux\n" % (NAME, side.address, PORT)), err)
        log = a.log_lines()
        self.assertEqual((log.count(LOST), log.count(BACK)), (1, 1), log)
        self.assertFalse([l for l in log if NOT_ADVERTISED.match(l)])

    def test_outlives_a_restart_of_the_system_bus(self):
        # The bus goes too: the client is made again until the bus is back.
        side = self.lab.a
        self.addCleanup(lambda: side.daemon is None and side.start_daemon())
        self.addCleanup(lambda: side.bus is None and side.start_bus())
        a = agent_in(side, "-name", NAME)
        self.addCleanup(a.stop)
        self.wait_until(lambda: avahi_resolved(self.lab.b).get(NAME), "avahi-browse to resolve the agent")
        side.stop_bus()
        a.wait_for_log("^%s$" % re.escape(LOST))
        side.start_bus()
        side.start_daemon()
        a.wait_for_log("^%s$" % re.escape(BACK), timeout=20)
        self.wait_until(lambda: avahi_resolved(self.lab.b).get(NAME), "avahi-browse to resolve the agent again")
        log = a.log_lines()
        self.assertEqual((log.count(LOST), log.count(BACK)), (1, 1), log)

    def test_a_name_taken_on_the_network_is_replaced(self):
        # Another host holds the name already: the agent takes the next one and says so.
        holder = self.lab.b.popen(["avahi-publish", "-s", NAME, TYPE, "9", "os=other"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(deck._kill, holder)
        self.assertIn("Established", holder.stdout.readline())
        a = agent_in(self.lab.a, "-name", NAME)
        self.addCleanup(a.stop)

        taken = NAME + " #2"
        a.wait_for_log(r'^advertised as "%s": the name was taken on the network$' % re.escape(taken))
        self.assertFalse([l for l in a.log_lines() if NOT_ADVERTISED.match(l)])
        self.wait_until(lambda: avahi_resolved(self.lab.b).get(taken), "the replacement name")
        st, out, _ = self.lab.b.run([deck.SHOW, "-browse", "-timeout", "3s"])
        self.assertEqual(st, 0)
        self.assertIn("%s\t%s\t%d\tlinux\n" % (taken, self.lab.a.address, PORT), out)
        self.assertIn("%s\t%s\t9\tother\n" % (NAME, self.lab.b.address), out)

    def test_browse_finds_no_agent(self):
        st, out, err = self.lab.b.run([deck.SHOW, "-browse", "-timeout", "1s"])
        self.assertEqual((st, out, err), (1, "", "no agent answered within 1000 ms\n"))


class BrowseRefused(unittest.TestCase):
    def test_no_responder(self):
        if deck.WINDOWS:
            st, out, err = deck.run(deck.SHOW, ["-browse"])
            why = "the system has no DNS-SD responder (dnsapi.dll lacks DnsServiceBrowse)"
        else:
            st, out, err = deck.run(deck.SHOW, ["-browse"], DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
            why = "Daemon not running"
        self.assertEqual((st, out, err), (2, "", "cannot browse the network (%s)\n" % why))


class Refused(unittest.TestCase):
    """Each refusal is logged with the fixed line; the agent serves all the same."""

    def start(self, *args, port=None, prefix=(), **envs):
        with prefixed(prefix):
            a = deck.Agent(*args, port=deck.free_port() if port is None else port, **envs)
            a.start()
        self.addCleanup(a.stop)
        return a

    def check(self, a, reason, name=NAME):
        m = a.wait_for_log(NOT_ADVERTISED.pattern)
        self.assertEqual(m.group(1), reason)
        st, out, err = deck.show(a, "hello")
        self.assertEqual(st, 0, err)
        self.assertEqual(json.loads(out)["hello"]["name"], name)

    def test_no_responder(self):
        if deck.WINDOWS:
            # Wine's dnsapi.dll has no DNS-SD calls.
            a = self.start("-name", NAME)
            self.check(a, "the system has no DNS-SD responder (dnsapi.dll lacks DnsServiceRegister)")
            return
        a = self.start("-name", NAME, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        self.check(a, "Daemon not running")

    @unittest.skipIf(deck.WINDOWS, "a D-Bus system bus is the Linux responder's way in")
    def test_a_bus_without_the_daemon(self):
        with tempfile.TemporaryDirectory() as d:
            conf = Path(d) / "bus.conf"
            conf.write_text(mdnslab.DBUS_CONF.format(path=Path(d) / "bus"))
            bus = subprocess.Popen(["dbus-daemon", "--config-file=%s" % conf, "--nofork", "--nopidfile"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                deck.wait_until(lambda: (Path(d) / "bus").exists(), 10, "the bus socket")
                a = self.start("-name", NAME, DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s" % (Path(d) / "bus"))
                self.check(a, "Daemon not running")
                a.stop()
            finally:
                deck._kill(bus)

    def test_port_zero(self):
        # The listener gets a free port from the system; no responder takes port 0.
        a = self.start("-name", NAME, port=0)
        self.assertRegex(a.banner, r"\n  Listening:    port 0( on \S+( or \S+)*)?, your local network only( \(.*\))?\n")
        self.check(a, "port 0")

    @unittest.skipIf(deck.WINDOWS, "the empty host name is made with a Linux UTS namespace")
    def test_no_instance_name(self):
        # An empty -name means the host name; with the host name empty too, nothing can be
        # registered. A UTS namespace of the agent's own holds the empty host name.
        if os.geteuid() != 0:
            if IN_CI:
                self.fail("CI must run this test as root")
            self.skipTest("an empty host name needs a UTS namespace, and so root")
        a = self.start("-name", "", prefix=["unshare", "--uts", "/usr/bin/python3", "-c", EMPTY_HOST])
        self.assertIn("  Computer:     \n", a.banner)
        self.check(a, "no instance name", name="")


if __name__ == "__main__":
    unittest.main()

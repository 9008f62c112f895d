"""The agent survives its surroundings: a log whose reader went away, and a process out
of file descriptors, leave it serving."""

import os
import resource
import sys
import unittest

import deck
from test_soak import one_app

# Starts the program given with standard error a pipe that nobody reads any more, or
# with a limit of open files, then becomes it.
LAUNCHER = r"""
import os, resource, signal, sys
what, argv = sys.argv[1], sys.argv[2:]
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # as a shell or a terminal starts it
if what == "no-reader":
    r, w = os.pipe()
    os.close(r)
    os.dup2(w, 2)
    os.close(w)
else:
    n = int(what)
    resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
os.execv(argv[0], argv)
"""


def launcher(what):
    return (sys.executable, "-c", LAUNCHER, str(what))


@unittest.skipIf(deck.WINDOWS, "signals for broken pipes are a POSIX matter")
class BrokenPipe(unittest.TestCase):
    def test_a_log_nobody_reads(self):
        # Every log line fails to be written (the start's, the requests'); the agent
        # drops them and goes on replying.
        with deck.Agent(launcher=launcher("no-reader")) as a:
            with deck.Client(a) as c:
                for op in ("refresh", "nonsense", "hello"):
                    self.assertIn("ok", c.request(op))
                self.assertTrue(c.request("hello")["ok"])
            self.assertIsNone(a.proc.poll())
            self.assertEqual(a.raw_log(), [])

    def test_a_show_whose_complaint_nobody_reads(self):
        # It ends with its own status, not the signal's.
        status, out, err = deck.run(sys.executable, ["-c", LAUNCHER, "no-reader", deck.SHOW, "-key", "k", "-port",
                                                     str(deck.free_port()), "127.0.0.1", "hello"])
        self.assertEqual((status, out, err), (2, "", ""))


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def holds_connection_from(pid, port):
    """Whether the process has accepted the connection from local port port."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if int(cols[2].rsplit(":", 1)[1], 16) == port and cols[9] in inodes:
                    return True
    return False


@unittest.skipIf(deck.WINDOWS, "a process's limit of open files is a Linux matter here")
class OutOfDescriptors(unittest.TestCase):
    def test_the_limit_reached_and_released(self):
        with deck.Agent(**one_app(self)) as a:
            # Once the catalogue built after the banner is in: GLib aborts when it finds
            # no descriptor for a main loop.
            deck.first_apps(a)
            pid = a.proc.pid
            full = lambda: any("Too many open files" in l for l in a.log_lines())
            # Room for about two connections more than it holds now; connections (each
            # from an address of its own, so none is refused for its host) until one
            # can't be taken.
            limit = open_files(pid) + 2
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            conns = []
            while not full():
                self.assertLess(len(conns), 6, "the limit never reached")
                c = deck.Client(a, handshake=False, source="127.0.0.%d" % (len(conns) + 2))
                conns.append(c)
                deck.wait_until(lambda: holds_connection_from(pid, c.local()[1]) or full(), 10,
                                "the connection taken")
            a.wait_for_log(r"^deckwire: accept: Too many open files; trying again$")
            # Released: the one queued meanwhile is served, then a new one.
            for c in conns[:-1]:
                c.close()
            conns[-1].handshake()
            self.assertTrue(conns[-1].request("hello")["ok"])
            conns[-1].close()
            with deck.Client(a) as c:
                self.assertTrue(c.request("hello")["ok"])
            self.assertIsNone(a.proc.poll())
            self.assertEqual(sum("Too many open files" in l for l in a.log_lines()), 1, a.log_lines())


if __name__ == "__main__":
    unittest.main()

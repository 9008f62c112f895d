"""The agent survives its surroundings: a log whose reader went away, and a process out
of file descriptors, leave it serving."""

import sys
import unittest

import deck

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


if __name__ == "__main__":
    unittest.main()

"""A program's standard output, gathered line by line by a thread of its own as it comes,
for tests that wait for what a recording program has seen."""

import subprocess
import threading

import deck


def utf8_line(raw):
    return raw.decode("utf-8", "replace").rstrip("\n")


class ProgramLines:
    """Starts argv and reads its output; `name` says whose lines a timeout shows."""

    def __init__(self, argv, name, stdin=subprocess.DEVNULL, env=None, user=None, line=utf8_line):
        self.lines = []
        # Set once all the program's output is read: its end alone does not say that the
        # reader thread has caught up with the lines still in the pipe.
        self.done = False
        self._cond = threading.Condition()
        self._name = name
        self._line = line
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True, env=env,
                                     user=user)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                line = self._line(raw)
                self.lines.append(line)
                self.took(line)
                self._cond.notify_all()
        with self._cond:
            self.done = True
            self._cond.notify_all()

    def took(self, line):
        """Called with each line as it comes, under the lock the waits take."""

    def wait(self, cond, timeout, what):
        """Waits until cond() holds; fails when the time is up or the program has ended
        without it."""
        with self._cond:
            if not self._cond.wait_for(lambda: cond() or self.done, timeout) or not cond():
                raise AssertionError("timed out waiting for %s; %s got %r"
                                     % (what, self._name, self.lines[-20:]))

    def wait_started(self, cond, what):
        """Waits for the program's first sign of being ready; stops it when none comes."""
        try:
            self.wait(cond, deck.START_TIMEOUT, what)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        deck._kill(self.proc)

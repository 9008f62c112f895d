"""What the desktops of the key tests share: their processes under a private directory of
their own, logged to one file there, and a look at their session bus."""

import os
import shutil
import signal
import subprocess
import tempfile

import deck


def spawn(argv, env, log=None, stdin=subprocess.DEVNULL, stdout=None):
    return subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout or log or subprocess.DEVNULL,
                            stderr=log or subprocess.DEVNULL, start_new_session=True)


class PrivateDesktop:
    """Started by _start(*args) in a new private directory; stopped whole if that fails."""

    def __init__(self, prefix, *args):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o700)
        self.procs = {}
        self._log = open(os.path.join(self.dir, "log"), "wb")
        try:
            self._start(*args)
        except BaseException:
            self.stop()
            raise

    def _alive(self, name):
        if self.procs[name].poll() is not None:
            raise AssertionError("%s ended with %s; log: %s" % (name, self.procs[name].returncode, self.log_tail()))
        return True

    def _has_name(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           env=self.base, capture_output=True, text=True)
        return "boolean true" in r.stdout

    def log_tail(self):
        with open(os.path.join(self.dir, "log"), "rb") as f:
            return f.read()[-3000:].decode("utf-8", "replace")

    def _kill(self, names):
        for name in names:
            if name in self.procs:
                deck._kill(self.procs[name])

    def _remove(self):
        # What the desktop started for itself outlives it (GNOME Shell's IBus and its
        # engine): every process still running with this desktop's runtime folder goes.
        mark = ("XDG_RUNTIME_DIR=" + self.dir).encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

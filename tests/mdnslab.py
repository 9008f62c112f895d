"""A private multicast DNS network for the advertisement tests: two network namespaces
joined by a veth pair, each with its own D-Bus system bus and avahi-daemon bound to its
end of the veth. Multicast never reaches the machine's own interfaces.

    with mdnslab.Lab() as lab:
        lab.a.run(["avahi-browse", "-rpt", "_kestu8-deck._tcp"])   # a command in side A
        lab.b.env                                                   # B's bus address

Lab() raises Unavailable when this machine cannot make namespaces (not root, no ip).
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

SERVICE = "_kestu8-deck._tcp"

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path={path}</listen>
  <policy context="default">
    <allow user="root"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
disable-publishing=no
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no
"""


class Unavailable(Exception):
    """No network namespaces here; the message says why."""


def _sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, timeout=30)


def _stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Side:
    """One namespace with its bus and its daemon."""

    def __init__(self, lab, tag, address):
        self.lab = lab
        self.ns = "deck-%s-%d" % (tag, lab.id)
        self.iface = "dk%s%d" % (tag, lab.id)
        self.host = "deck-%s-%d" % (tag, lab.id)
        self.address = address
        self.dir = Path(lab.dir) / tag
        self.bus_path = self.dir / "bus"
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s" % self.bus_path}
        self.bus = self.daemon = None

    def prefix(self):
        """The command prefix that runs a program inside this namespace."""
        return ["ip", "netns", "exec", self.ns]

    def environ(self, **extra):
        e = dict(os.environ)
        e.update(self.env)
        e.update(extra)
        return e

    def run(self, args, timeout=30, **extra):
        """Runs a command inside the namespace on this side's bus: (status, out, err)."""
        p = subprocess.run(self.prefix() + list(args), capture_output=True, text=True, timeout=timeout,
                           env=self.environ(**extra))
        return p.returncode, p.stdout, p.stderr

    def popen(self, args, **kw):
        return subprocess.Popen(self.prefix() + list(args), env=self.environ(), **kw)

    def start(self):
        self.dir.mkdir()
        (self.dir / "dbus.conf").write_text(DBUS_CONF.format(path=self.bus_path))
        (self.dir / "avahi.conf").write_text(AVAHI_CONF.format(host=self.host, iface=self.iface))
        self.start_bus()
        self.start_daemon()

    def start_bus(self):
        """Starts this side's system bus and waits for its socket."""
        self.bus = self.popen(["dbus-daemon", "--config-file=%s" % (self.dir / "dbus.conf"), "--nofork",
                               "--nopidfile"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait(lambda: self.bus_path.exists(), "the D-Bus socket", self.bus)

    def stop_bus(self):
        """Stops this side's system bus (and first its daemon, which lives on it)."""
        if self.daemon:
            self.stop_daemon()
        _stop(self.bus)
        self.bus.stderr.close()
        self.bus = None
        # A bus that was killed leaves its socket behind.
        self.bus_path.unlink(missing_ok=True)

    def start_daemon(self):
        """Starts this side's avahi-daemon and waits until it runs."""
        # The daemon keeps its pid file and socket under /run/avahi-daemon; a tmpfs over
        # /run, in the mount namespace that ip netns exec makes, keeps them private.
        script = ('mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && '
                  'exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$0"')
        self.daemon = self.popen(["sh", "-c", script, str(self.dir / "avahi.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._wait(self._running, "avahi-daemon in " + self.ns, self.daemon)

    def stop_daemon(self):
        """Stops this side's avahi-daemon as a service manager does (SIGTERM: it says
        goodbye on the network and leaves the bus) and waits until it is gone."""
        _stop(self.daemon)
        self.daemon.stderr.close()
        self.daemon = None

    def _running(self):
        # Server state 2 is "running": the host name is established.
        st, out, _ = self.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                               "org.freedesktop.Avahi.Server.GetState"], timeout=10)
        return st == 0 and "int32 2" in out

    def _wait(self, cond, what, proc):
        end = time.monotonic() + 20
        while not cond():
            if proc.poll() is not None:
                raise AssertionError("%s did not start: %s" % (what, proc.stderr.read().decode(errors="replace")))
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.05)

    def stop(self):
        _stop(self.daemon)
        _stop(self.bus)
        for p in (self.daemon, self.bus):
            if p and p.stderr:
                p.stderr.close()


def _alive(pid):
    """True while the test process that made a namespace runs (a pid taken over by
    another program does not count)."""
    try:
        return b"python" in Path("/proc/%d/cmdline" % pid).read_bytes()
    except OSError:
        return False


def _sweep():
    """Removes the namespaces of earlier runs that were killed before they could clean
    up (their test process is gone), ending the daemons those runs left in them."""
    r = _sh("ip", "netns", "list", check=False)
    for line in r.stdout.splitlines():
        m = re.match(r"^(deck-[ab]-(\d+))\b", line)
        if not m or _alive(int(m.group(2))):
            continue
        for pid in _sh("ip", "netns", "pids", m.group(1), check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _sh("ip", "netns", "delete", m.group(1), check=False)


def _exit_on_term(signum, frame):
    raise SystemExit(128 + signum)


class Lab:
    """Two namespaces, deck-a-ID and deck-b-ID, joined by a veth pair on 10.213.N.0/24."""

    def __init__(self):
        if os.geteuid() != 0:
            raise Unavailable("network namespaces need root")
        for tool in ("ip", "dbus-daemon", "dbus-send", "avahi-daemon", "avahi-browse"):
            if not shutil.which(tool):
                raise Unavailable("%s is not installed" % tool)
        _sweep()
        self.id = os.getpid()
        net = "10.213.%d" % (self.id % 250)
        self.dir = tempfile.mkdtemp(prefix="deck-mdns-")
        self.a = Side(self, "a", net + ".1")
        self.b = Side(self, "b", net + ".2")
        self._made = []

    def __enter__(self):
        # A test runner's SIGTERM unwinds, so that the cleanup below still runs.
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _exit_on_term)
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _setup(self):
        for s in (self.a, self.b):
            r = _sh("ip", "netns", "add", s.ns, check=False)
            if r.returncode != 0:
                raise Unavailable("cannot make a network namespace: " + r.stderr.strip())
            self._made.append(s.ns)
        _sh("ip", "link", "add", self.a.iface, "netns", self.a.ns, "type", "veth", "peer", "name", self.b.iface,
            "netns", self.b.ns)
        for s in (self.a, self.b):
            _sh("ip", "-n", s.ns, "link", "set", "lo", "up")
            _sh("ip", "-n", s.ns, "addr", "add", s.address + "/24", "dev", s.iface)
            _sh("ip", "-n", s.ns, "link", "set", s.iface, "up")
        for s in (self.a, self.b):
            s.start()

    def close(self):
        for s in (self.a, self.b):
            s.stop()
        # Removing a namespace removes its end of the veth, and with it the other end.
        for ns in self._made:
            _sh("ip", "netns", "delete", ns, check=False)
        self._made = []
        shutil.rmtree(self.dir, ignore_errors=True)

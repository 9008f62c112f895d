"""Process-test harness: starts the real agent and Show on loopback, natively or the
Windows .exe under Wine, and speaks the wire protocol itself where a test needs to hold
connections open, pick its source address or send records that no Show would.

The build passes, through the environment:
  DECK_AGENT     the agent program
  DECK_SHOW      the Show program
  DECK_EMULATOR  a command to run them with (scripts/wine-run for the Windows build)
  DECK_PLATFORM  linux or windows
  DECK_VERSION   the project's version (else read from the build's CMakeCache.txt)

    with deck.Agent() as a:
        status, out, err = deck.show(a, "hello")
        c = deck.Client(a, source="127.0.0.2")   # the handshake done, ready for requests
        c.request("keys", "ctrl+c")              # -> the reply as a dict
        a.wait_for_log(r"^127\.0\.0\.2: keys ctrl\+c")  # time stamps are stripped

Also: request(agent, op, arg) for one reply as a dict, run(program, args) and
run_agent(args) for programs that end by themselves,
native_path(p) for a path handed to the program (Z:\... under Wine), free_port(),
wait_until(cond, timeout), and BANNER, the banner's template (offline is the note of a
computer without a network yet, or empty).
"""

import atexit
import hashlib
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

TOP = Path(__file__).resolve().parent.parent
AGENT = os.environ.get("DECK_AGENT", str(TOP / "build/native/kestu8-deck"))
SHOW = os.environ.get("DECK_SHOW", str(TOP / "build/native/kestu8-deck-show"))
EMULATOR = shlex.split(os.environ.get("DECK_EMULATOR", ""))
PLATFORM = os.environ.get("DECK_PLATFORM", "linux")
WINDOWS = PLATFORM == "windows"

# Wine starts slowly, the first time in a new prefix most of all; a desktop on two busy
# CPUs takes seconds to start a window, and a ThreadSanitizer build there as long to
# answer. Only a wait that fails takes this long.
START_TIMEOUT = 90 if WINDOWS else 30
RUN_TIMEOUT = 60 if WINDOWS else 30

PROLOGUE = b"kestu8-deck/1"
WRONG_KEY_NOTICE = b"deckwire: wrong key"


def _build_version():
    """The project's version as the build has it: from ctest, or from the build's cache."""
    if os.environ.get("DECK_VERSION"):
        return os.environ["DECK_VERSION"]
    cache = Path(os.environ.get("DECK_BUILD", TOP / "build/native")) / "CMakeCache.txt"
    return re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.+)$", cache.read_text(), re.M).group(1)


VERSION = "v" + _build_version()

BANNER = ("KESTU8 Deck agent {version}\n\n  Computer:     {name}\n  Pairing key:  {key}\n"
          "  Listening:    port {port}{addresses}, your local network only{offline}\n"
          "  Scripts:      {scripts} ({count})\n"
          "  Keys:         {keys}\n\nOn the Show's setup page, Screen -> Deck -> Computers: pick this "
          "computer and type the key.\nLeave this window open while you use the deck.\n\n")
BANNER_END = "Leave this window open while you use the deck.\n\n"

STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def env(**extra):
    """The environment for a program under test: UTF-8 text, a quiet Wine."""
    e = dict(os.environ)
    e.setdefault("LANG", "C.UTF-8")
    e.setdefault("LC_ALL", e["LANG"])
    # Agents under test never reach the machine's own mDNS responder, so nothing is
    # announced beyond loopback; the advertisement tests bring their own bus.
    e["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/deck-test-bus"
    if not WINDOWS:
        # Nor the desktop of whoever runs the tests: no keys typed into it, no portal
        # dialog on it. The keyboard tests bring their own desktops.
        e.update(DISPLAY="", WAYLAND_DISPLAY="", XDG_SESSION_TYPE="",
                 DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/deck-test-session-bus")
    e.update({k: v for k, v in extra.items() if v is not None})
    return e


_SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
_shared = []


def unprivileged_options():
    """The sanitizers' options for a program of the build run as another user (nobody).
    A sanitized build reads its suppressions and writes its reports in the build tree,
    which another user may not reach (a checkout in root's home), and a sanitizer that
    cannot open them ends the program at once. They go through a folder of the tests'
    own that any user can reach; the reports are moved back, where scripts/test looks
    for them, when the tests end. {} for a build without sanitizers."""
    out = {}
    for var in _SANITIZER_VARS:
        if not os.environ.get(var):
            continue
        opts = []
        for opt in os.environ[var].split(":"):
            key, _, path = opt.partition("=")
            if key in ("suppressions", "log_path") and path.startswith("/"):
                opt = "%s=%s" % (key, _reachable(var, key, path))
            opts.append(opt)
        out[var] = ":".join(opts)
    return out


def _reachable(var, key, path):
    if not _shared:
        d = tempfile.mkdtemp(prefix="deck-sanitizer-")
        # Others may make files here, not list or change them.
        os.chmod(d, 0o1733)
        _shared.append(d)
        atexit.register(_bring_reports_back)
    d = _shared[0]
    if key == "suppressions":
        copy = os.path.join(d, "%s-%s" % (var, os.path.basename(path)))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o644)
        return copy
    _shared.append((os.path.basename(path), os.path.dirname(path)))
    return os.path.join(d, os.path.basename(path))


def _bring_reports_back():
    d = _shared[0]
    for name in os.listdir(d):
        for prefix, home in _shared[1:]:
            if name.startswith(prefix + "."):
                shutil.move(os.path.join(d, name), os.path.join(home, name))
    shutil.rmtree(d, ignore_errors=True)


def native_path(p):
    """A path as the program under test spells it (Wine's Z: drive is the Unix root)."""
    p = str(p)
    return "Z:" + p.replace("/", "\\") if WINDOWS else p


def free_port():
    """A TCP port that was free a moment ago, on every address."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def listening_ports(session, by_session=True):
    """The TCP ports listened on by the processes of a session (a program started with
    start_new_session, and its children), or by the one process when not by_session."""
    inodes, nets = set(), set()
    for pid in filter(str.isdigit, os.listdir("/proc")) if by_session else [str(session)]:
        try:
            with open("/proc/%s/stat" % pid) as f:
                if by_session and int(f.read().rsplit(")", 1)[1].split()[3]) != session:
                    continue
            for fd in os.listdir("/proc/%s/fd" % pid):
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
                    nets.add(pid)
        except (OSError, ValueError, IndexError):
            continue
    ports = set()
    for pid in nets:  # the process's own network namespace, which a test may have made
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%s/net/%s" % (pid, table)) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def wine_listening_ports():
    """The TCP ports that the wineserver of this build's prefix listens on: under Wine a
    program's sockets are the server's. The server's folder is named for the prefix's
    device and inode."""
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.environ.get("DECK_WINE_BUILD", ""), "wineprefix")
    try:
        st = os.stat(prefix)
    except OSError:
        return set()
    tag = "server-%x-%x" % (st.st_dev, st.st_ino)
    ports = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if not f.read().startswith("wineserver"):
                    continue
            if os.path.basename(os.readlink("/proc/%s/cwd" % pid)) != tag:
                continue
        except OSError:
            continue
        ports |= listening_ports(int(pid), by_session=False)
    return ports


def wait_until(cond, timeout, what="condition"):
    """Polls cond until it returns something true; fails the test after timeout."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def first_apps(agent, timeout=START_TIMEOUT):
    """The app list of the first hello that lists any: the agent builds its catalogue after
    the banner and stores it whole."""
    with Client(agent) as c:
        return wait_until(lambda: c.request("hello")["hello"].get("apps"), timeout, "the first app list")


def _kill(proc):
    """Ends a process we started and everything it started (its own process group)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def run(program, args, timeout=RUN_TIMEOUT, input=None, **envs):
    """Runs a program to its end: (status, stdout, stderr) as text."""
    p = subprocess.run(EMULATOR + [program] + list(args), input=input, capture_output=True,
                       timeout=timeout, env=env(**envs), start_new_session=True)
    dec = lambda b: b.decode("utf-8", "replace")
    return p.returncode, dec(p.stdout), dec(p.stderr)


ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07)")


class Console:
    """A program on a terminal of its own, as Windows programs run on a console (Wine makes
    one of the terminal). The terminal is wide, so no line of it wraps; .shown() is what it
    showed, escape sequences and carriage returns removed."""

    def __init__(self, program, args, **envs):
        import fcntl
        import pty
        import termios
        self._controller, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
        try:
            self.proc = subprocess.Popen(EMULATOR + [program] + list(args), stdin=terminal, stdout=terminal,
                                         stderr=terminal, env=env(**envs), start_new_session=True)
        finally:
            os.close(terminal)
        self._raw = b""
        self._open = True

    def type(self, data):
        """Types bytes on the terminal's keyboard."""
        os.write(self._controller, data)

    def _read(self, wait):
        if not self._open or not select.select([self._controller], [], [], wait)[0]:
            return False
        try:
            chunk = os.read(self._controller, 65536)
        except OSError:  # the terminal's last user has gone
            chunk = b""
        if not chunk:
            self._open = False
            return False
        self._raw += chunk
        return True

    def shown(self):
        while self._read(0):
            pass
        text = self._raw.decode("utf-8", "replace")
        # Wine's console moves the cursor over blank cells rather than writing spaces.
        text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m[1] or 1), text)
        return ESCAPE.sub("", text).replace("\r", "")

    def wait_for(self, pattern, timeout=RUN_TIMEOUT):
        """Waits until what the terminal shows matches the regex; returns the match."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.shown())
            if m:
                return m
            if time.monotonic() > end or (not self._open and self.proc.poll() is not None):
                raise AssertionError("the terminal never showed %r; it showed %r" % (pattern, self.shown()[-800:]))
            self._read(0.2)

    def wait_exit(self, timeout=RUN_TIMEOUT):
        """Reads what the terminal shows until the program ends; returns its status."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None or self._read(0):
            if time.monotonic() > end:
                raise AssertionError("still running after %ss; it showed %r" % (timeout, self.shown()[-500:]))
            self._read(0.2)
        return self.proc.wait()

    def stop(self):
        _kill(self.proc)
        os.close(self._controller)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_on_console(program, args, timeout=RUN_TIMEOUT, input=b"", **envs):
    """Runs a program on a terminal to its end: (status, what the terminal showed); input
    is typed once it has started."""
    with Console(program, args, **envs) as c:
        if input:
            c.type(input)
        status = c.wait_exit(timeout)
        return status, c.shown()


def run_agent(args, timeout=RUN_TIMEOUT, **envs):
    """Runs the agent with args alone, for the ways it ends by itself."""
    return run(AGENT, args, timeout=timeout, **envs)


class Agent:
    """A running agent on a free port with a folder of its own.

    .port .key .dir .banner are set once it serves; .log_lines() has the log so far,
    time stamps removed. Arguments in args come after -port PORT -dir <dir>, PORT being
    the port given (0 lets the system choose) or a free one; scripts, when given, is
    written to the folder's scripts.txt first. A launcher, when given, is a command that
    starts the agent (given by its native path) and ends with it. A stderr, when given,
    is where the agent's log goes instead of to .log_lines()."""

    def __init__(self, *args, dir=None, port=None, wait=True, scripts=None, launcher=(), stderr=None,
                 **envs):
        self._tmp = tempfile.mkdtemp(prefix="deck-agent-")
        # Non-ASCII on purpose: the folder must survive the wide-character calls on Windows.
        self.dir = Path(dir) if dir else Path(self._tmp) / "agent-Küche"
        if scripts is not None:
            self.dir.mkdir(parents=True, exist_ok=True)
            (self.dir / "scripts.txt").write_text(scripts, encoding="utf-8")
        self.args = list(args)
        self.launcher = list(launcher)
        self.fixed_port = port
        self.envs = envs
        self.wait = wait
        self.stderr = stderr
        self._log = []
        self._out = b""
        self._cond = threading.Condition()
        self.proc = None
        self.port = None
        self.key = None
        self.banner = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        # A port chosen here was free a moment ago; should another program take it first,
        # the agent cannot listen and is started again on another.
        for attempt in range(3):
            self._launch()
            if not self.wait:
                return
            try:
                self._await_banner()
                return
            except BaseException as e:
                taken = self.fixed_port is None and "is another agent running?" in self.log_tail()
                self._close()
                if not taken or attempt == 2 or not isinstance(e, AssertionError):
                    shutil.rmtree(self._tmp, ignore_errors=True)
                    raise

    def _launch(self):
        self.port = free_port() if self.fixed_port is None else self.fixed_port
        self._log, self._out = [], b""
        # An agent told to take port 0 gets one from the system, found afterwards among
        # the new listening sockets; under Wine those belong to the wineserver.
        self._before = wine_listening_ports() if self.port == 0 and WINDOWS else set()
        argv = ["-port", str(self.port), "-dir", native_path(self.dir)] + self.args
        program = [native_path(AGENT)] if self.launcher else [AGENT]
        self.proc = subprocess.Popen(
            EMULATOR + self.launcher + program + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if self.stderr is None else self.stderr, start_new_session=True,
            env=env(**self.envs))
        self._readers = [(threading.Thread(target=self._read_out, daemon=True), self.proc.stdout)]
        if self.stderr is None:
            self._readers.append((threading.Thread(target=self._read_err, daemon=True), self.proc.stderr))
        for t, _ in self._readers:
            t.start()

    def _await_banner(self):
        with self._cond:
            ok = self._cond.wait_for(lambda: BANNER_END.encode() in self._out or self.proc.poll() is not None,
                                     START_TIMEOUT)
            if not ok or BANNER_END.encode() not in self._out:
                raise AssertionError("no banner; log: %s" % self.log_tail())
            self.banner = self._out.decode("utf-8", "replace")
        self.key = (self.dir / "key").read_text(encoding="utf-8").strip()
        # The banner comes after the listener is open, so its socket is there to find.
        if self.port == 0:
            self.port = wait_until(self._bound_port, START_TIMEOUT, "the listening socket")

    def _bound_port(self):
        if self.proc.poll() is not None:
            raise AssertionError("the agent ended with %s; log: %s" % (self.proc.returncode, self.log_tail()))
        ports = listening_ports(self.proc.pid)
        if WINDOWS:
            ports |= wine_listening_ports() - self._before
        # Another agent may have started beside this one: ours is the one that knows our key.
        for port in sorted(ports):
            try:
                with Client(port, key=self.key):
                    return port
            except Exception:  # not an agent of ours
                continue
        return None

    def _read_out(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._cond:
                self._out += chunk
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_err(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self._log.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def raw_log(self):
        """The log lines as written, time stamps included."""
        with self._cond:
            return list(self._log)

    def log_tail(self, n=10, width=200):
        """The last log lines, shortened, for failure messages."""
        return "\n".join(l if len(l) <= width else l[:width] + "..." for l in self._log[-n:])

    def log_lines(self):
        """The log lines without their time stamps."""
        return [STAMP.sub("", l, count=1) for l in self.raw_log()]

    def wait_for_log(self, pattern, timeout=10, after=0):
        """Waits for a log line (from index after on) that the regex matches anywhere;
        returns the match."""
        rx = re.compile(pattern)
        found = None

        def look():
            nonlocal found
            for l in self._log[after:]:
                m = rx.search(STAMP.sub("", l, count=1))
                if m:
                    found = m
                    return True
            return False

        with self._cond:
            if not self._cond.wait_for(look, timeout):
                raise AssertionError("no log line matching %r; log: %s" % (pattern, self.log_tail()))
        return found

    def wait_exit(self, timeout=RUN_TIMEOUT):
        """Waits for the agent to end by itself; returns its status."""
        return self.proc.wait(timeout)

    def stop(self):
        self._close()
        shutil.rmtree(self._tmp, ignore_errors=True)

    def _close(self):
        if self.proc:
            _kill(self.proc)
            # Something the agent started may outlive it holding its output open (Wine puts
            # a child in a session of its own): a stream whose reader still waits is left to
            # it, as closing it would wait for that reader.
            for t, stream in self._readers:
                t.join(5)
                if not t.is_alive():
                    stream.close()
            self.proc = None


def show(agent, op=None, arg=None, source=None, key=None, extra=(), input=None, host="127.0.0.1",
         timeout=RUN_TIMEOUT):
    """Runs the Show against agent: (status, stdout, stderr). With op None it reads
    requests from input."""
    args = ["-port", str(agent.port), "-key", agent.key if key is None else key]
    if source:
        args += ["-source", source]
    args += list(extra) + [host]
    if op is not None:
        args.append(op)
        if arg is not None:
            args.append(arg)
    return run(SHOW, args, timeout=timeout, input=input.encode() if isinstance(input, str) else input)


def request(agent, op, arg=None):
    """One request through the Show: (status, reply as a dict)."""
    status, out, err = show(agent, op, arg)
    try:
        return status, json.loads(out)
    except ValueError:
        raise AssertionError("no reply from the Show (status %d): %r %r" % (status, out, err))


# ---- the wire protocol, for tests that act as a Show themselves

def derivation_label():
    """The 16-byte label ahead of the key in the pre-shared key's hash, read from the
    channel's source so the two never drift apart."""
    src = (TOP / "src/deckwire/key.cc").read_text()
    m = re.search(r'(?i)label[^"\n]*"((?:[^"\\]|\\.){16})"', src)
    if not m:
        raise AssertionError("no 16-byte derivation label in src/deckwire/key.cc")
    return m.group(1).encode("ascii")


def normalize_key(key):
    return re.sub("[- \t]", "", key.upper())


def psk(key):
    return hashlib.sha256(derivation_label() + normalize_key(key).encode()).digest()


def frame(body):
    return struct.pack(">I", len(body)) + body


class Closed(Exception):
    """The agent closed the connection."""


class Client:
    """A Show written here: one TCP connection, optionally from a chosen loopback
    address, with the handshake done unless handshake=False."""

    def __init__(self, agent_or_port, source="127.0.0.1", key=None, handshake=True, host="127.0.0.1",
                 timeout=10):
        port = agent_or_port if isinstance(agent_or_port, int) else agent_or_port.port
        self.key = key if key is not None else agent_or_port.key
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.settimeout(timeout)
        self.send_cs = self.recv_cs = None
        if handshake:
            try:
                self.handshake()
            except BaseException:
                self.sock.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def local(self):
        return self.sock.getsockname()

    def handshake(self):
        """NNpsk0 as the initiator; raises Closed or AssertionError on failure."""
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
        hs.initialize(PSKPatternModifier(0).modify(NNHandshakePattern()), True, PROLOGUE, psks=(psk(self.key),))
        m1 = bytearray()
        hs.write_message(b"", m1)
        self.send_record(bytes(m1))
        m2 = self.recv_record()
        if m2 == WRONG_KEY_NOTICE:
            raise AssertionError("deckwire: the pairing key doesn't match")
        self.send_cs, self.recv_cs = hs.read_message(m2, bytearray())

    def send_record(self, body):
        self.sock.sendall(frame(body))

    def _exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.sock.recv(n - len(b))
            if not chunk:
                raise Closed("closed after %d of %d bytes" % (len(b), n))
            b += chunk
        return b

    def recv_record(self):
        (n,) = struct.unpack(">I", self._exact(4))
        return self._exact(n)

    def send_text(self, text):
        """Sends one JSON text (str or bytes) as an encrypted record."""
        data = text.encode() if isinstance(text, str) else text
        self.send_record(self.send_cs.encrypt_with_ad(b"", data))

    def recv_text(self):
        return self.recv_cs.decrypt_with_ad(b"", self.recv_record()).decode("utf-8")

    def send(self, op, arg=None):
        r = {"op": op}
        if arg:
            r["arg"] = arg
        self.send_text(json.dumps(r, separators=(",", ":"), ensure_ascii=False))

    def reply(self):
        return json.loads(self.recv_text())

    def request(self, op, arg=None):
        """Sends one request and returns the reply as a dict."""
        self.send(op, arg)
        return self.reply()

    def closed_by_peer(self, timeout=10):
        """True when the agent ends the connection (no more bytes) within timeout."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

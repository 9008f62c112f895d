"""The agent under a minute of steady load from legitimate Shows while a stream of
attackers tries what the channel has to refuse.

Design. The agent admits 8 connections in all, so the load leaves room for the attacks.
Eight legitimate workers, two on each of 127.0.0.2 to 127.0.0.5, each hold a connection
for a burst of requests (hello, refresh, keys, type, open and run), close it, pause a
little and connect again; often all eight are connected at once, usually six or seven.
Four attacker threads on 127.0.0.20 and up (each with hosts of its own, one attack at a
time per host) take the slots that are left. Whoever finds all eight slots taken is
refused, which the agent must log as "refused <host>: too many connections at once": an
attacker counts that as the expected outcome of its attempt, a legitimate worker as a
retry. An admitted attack must meet exactly the channel's answer:
- wrong key, other prologue, garbage message 1: the 23-byte notice, then the close, and
  "<addr>: deckwire: the pairing key doesn't match" in the log;
- a zero-length or 65,601-byte header: nothing sent, the close, the record-size line;
- a handshake sent one byte a second: nothing sent, the close after 3 s, a time-out line;
- half-open connections (our side shut for writing): the close, nothing sent;
- bit-flipped or replayed records and JSON that does not parse, after a good handshake:
  the close, no reply and no log line.

A short warm-up of the same load comes first, so that the memory figure compares like
with like (thread stacks and allocator arenas that the C library keeps are in both).
Afterwards the agent's open files and threads are back to what they were when it had
just started, its memory within a small margin of the warm-up's, every legitimate request
has had its reply, and the log holds neither a typed text nor the pairing key.

Native only: under Wine the pace is too slow to mean anything. Loopback only, bounded in
time (DECK_SOAK_SECONDS of load, 60 by default).
"""

import collections
import json
import os
import random
import re
import secrets
import select
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest
from pathlib import Path

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

import deck

LOAD_SECONDS = float(os.environ.get("DECK_SOAK_SECONDS", "60"))
WARMUP_SECONDS = 6
LEGIT_HOSTS = ["127.0.0.%d" % i for i in (2, 3, 4, 5)]
ATTACKERS = 4
HOSTS_PER_ATTACKER = 50  # 127.0.0.20 to 127.0.0.219
BURST = (8, 30)          # requests on one legitimate connection
PAUSE = (0.3, 1.2)       # seconds between a worker's connections
RSS_MARGIN_KB = 2048     # allocator slack; a leak of a few hundred bytes a request is more

SECRET = "soak-typed-" + secrets.token_hex(6)
NOTICE = b"\x00\x00\x00\x13" + deck.WRONG_KEY_NOTICE
KEY_MISMATCH = "deckwire: the pairing key doesn't match"
TIMED_OUT = "deckwire: read timed out"
PEER_CLOSED = "deckwire: the peer closed the connection"
REFUSED = (deck.Closed, ConnectionResetError, BrokenPipeError, ConnectionAbortedError)


def sanitizers():
    """The sanitizers the agent was built with, from its build's cache: "" for none."""
    cache = Path(os.environ.get("DECK_BUILD", "")) / "CMakeCache.txt"
    try:
        m = re.search(r"^DECK_SANITIZE:STRING=(.*)$", cache.read_text(), re.M)
    except OSError:
        return ""
    return m.group(1).strip() if m else ""


def sanitized():
    """A sanitizer's allocator keeps freed memory in quarantine on purpose: the resident
    size of such a build says nothing about leaks."""
    return bool(sanitizers())


def runtime_threads(now):
    """Threads that the runtime adds for good to the now threads of a program at rest:
    ThreadSanitizer starts one of its own with the program's second thread, so it is there
    already where start-up made one (GIO's worker, where GIO is installed)."""
    return 1 if "thread" in sanitizers() and now == 1 else 0


# ---- the agent's resources, from /proc

def fds(pid):
    d = Path("/proc/%d/fd" % pid)
    out = {}
    for f in d.iterdir():
        try:
            out[f.name] = os.readlink(f)
        except OSError:
            pass
    return out


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss_kb(pid):
    m = re.search(r"^VmRSS:\s+(\d+) kB", Path("/proc/%d/status" % pid).read_text(), re.M)
    return int(m.group(1))


# ---- raw wire helpers for the attacks

def message1(key, prologue=deck.PROLOGUE):
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
    hs.initialize(PSKPatternModifier(0).modify(NNHandshakePattern()), True, prologue, psks=(deck.psk(key),))
    m = bytearray()
    hs.write_message(b"", m)
    return bytes(m)


def drain(sock, timeout=10):
    """Reads until the agent closes: (bytes, how), how being eof, reset or timeout."""
    data = b""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return data, "timeout"
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, ConnectionAbortedError):
            return data, "reset"
        except socket.timeout:
            return data, "timeout"
        if not chunk:
            return data, "eof"
        data += chunk


class Unexpected(AssertionError):
    pass


class Soak:
    """One run of load and attacks against an agent, with its tallies."""

    def __init__(self, agent, seconds, seed):
        self.agent = agent
        self.seconds = seconds
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.count = collections.Counter()
        self.attacks = collections.defaultdict(collections.Counter)  # kind -> outcome -> n
        self.failures = []
        self.expected_lines = collections.Counter()  # attacker log lines, exact text
        self.legit_refused = 0
        self.attack_refused = 0

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def add(self, name, n=1):
        with self.lock:
            self.count[name] += n

    # ---- legitimate load

    def pick(self, rng):
        op = rng.choice(["hello", "refresh", "keys", "type", "open", "run"])
        arg = {
            "hello": None,
            "refresh": None,
            "keys": rng.choice(["ctrl+c", "alt+f4", "win+shift+s", "media_play_pause"]),
            "type": "%s %d é" % (SECRET, rng.randrange(10 ** 6)),
            "open": rng.choice(["No Such App %d" % rng.randrange(100), "file:///etc/passwd"]),
            "run": "Noop",
        }[op]
        return op, arg

    def check_reply(self, op, arg, r):
        ok, err = r.get("ok"), r.get("error", "")
        if op in ("hello", "refresh"):
            good = ok is True and r.get("hello", {}).get("scripts") == ["Noop"]
        elif op == "keys":
            good = ok is False and (err in ("can't press keys on this system",
                                            "still typing: try again in a moment")
                                    or err.startswith("can't press keys: "))
        elif op == "type":
            good = ok is True or err == "still typing the last few" or err.startswith("can't press keys: ")
        elif op == "open":
            quoted = json.dumps(arg, ensure_ascii=False)
            good = ok is False and err == ("%s is not a web address: only http and https addresses are opened" % quoted
                                           if arg.startswith("file:") else "no app called %s here" % quoted)
        else:
            good = ok is True
        if not good:
            self.fail("%s %r: unexpected reply %r" % (op, arg, r))

    def legit(self, host, end, seed):
        rng = random.Random(seed)
        while time.monotonic() < end:
            try:
                c = self.client(host)
            except REFUSED:
                with self.lock:
                    self.legit_refused += 1
                time.sleep(rng.uniform(0.05, 0.2))
                continue
            except Exception as e:  # a handshake that went wrong otherwise
                self.fail("%s: connecting: %r" % (host, e))
                return
            with c:
                self.add("legit connections")
                for _ in range(rng.randint(*BURST)):
                    if time.monotonic() >= end:
                        break
                    op, arg = self.pick(rng)
                    try:
                        r = c.request(op, arg)
                    except Exception as e:
                        self.fail("%s: %s %r got no reply: %r" % (host, op, arg, e))
                        return
                    self.check_reply(op, arg, r)
                    self.add("served")
                    self.add("op " + op)
            time.sleep(rng.uniform(*PAUSE))

    def client(self, host):
        """A connection with the handshake done; closed again when the handshake fails."""
        c = deck.Client(self.agent, source=host, handshake=False)
        try:
            c.handshake()
        except BaseException:
            c.close()
            raise
        return c

    # ---- attacks; each returns "admitted" or "refused" and fails on anything else

    def connect(self, host):
        return socket.create_connection(("127.0.0.1", self.agent.port), timeout=10,
                                        source_address=(host, 0))

    def verdict(self, host, port, after, expect):
        """The log's word on one attempt: the refusal of its host, or the handshake line
        of its address, which must read expect."""
        rx = r"^(?:refused %s: too many connections at once|%s:%d: (?P<err>.*))$" % (
            re.escape(host), re.escape(host), port)
        m = self.agent.wait_for_log(rx, timeout=15, after=after)
        if m["err"] is None:
            return "refused"
        if m["err"] != expect:
            raise Unexpected("%s:%d: logged %r, not %r" % (host, port, m["err"], expect))
        with self.lock:
            self.expected_lines["%s:%d: %s" % (host, port, expect)] += 1
        return "admitted"

    def refused_only(self, host, after):
        self.agent.wait_for_log(r"^refused %s: too many connections at once$" % re.escape(host),
                                timeout=15, after=after)
        return "refused"

    def bad_message1(self, host, body):
        mark = len(self.agent.raw_log())
        with self.connect(host) as s:
            port = s.getsockname()[1]
            try:
                s.sendall(deck.frame(body))
            except REFUSED:
                pass
            data, how = drain(s)
        v = self.verdict(host, port, mark, KEY_MISMATCH)
        if v == "admitted" and (data, how) != (NOTICE, "eof"):
            raise Unexpected("%s:%d: got %r then %s, not the notice and the close" % (host, port, data, how))
        if v == "refused" and data:
            raise Unexpected("%s:%d: refused, yet sent %r" % (host, port, data))
        return v

    def attack_wrong_key(self, host, rng):
        return self.bad_message1(host, message1("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-%04d" % rng.randrange(10 ** 4)))

    def attack_prologue(self, host, rng):
        return self.bad_message1(host, message1(self.agent.key, b"kestu8-deck/2"))

    def attack_garbage(self, host, rng):
        n = rng.choice([1, 10, 47, 48, 49, 200])
        return self.bad_message1(host, bytes(rng.randrange(256) for _ in range(n)))

    def header_before_handshake(self, host, n):
        mark = len(self.agent.raw_log())
        with self.connect(host) as s:
            port = s.getsockname()[1]
            try:
                s.sendall(struct.pack(">I", n))
            except REFUSED:
                pass
            data, how = drain(s)
        v = self.verdict(host, port, mark, "deckwire: a record of %d bytes" % n)
        if data or how == "timeout":
            raise Unexpected("%s:%d: header %d: got %r then %s" % (host, port, n, data, how))
        return v

    def after_handshake(self, host, send, what):
        """A good handshake, then send(client); the agent must close without a reply and
        without a log line (checked at the end for the whole run)."""
        mark = len(self.agent.raw_log())
        try:
            c = self.client(host)
        except REFUSED:
            return self.refused_only(host, mark)
        with c:
            send(c)
            data, how = drain(c.sock)
        if data or how == "timeout":
            raise Unexpected("%s: %s: got %r then %s, not the close" % (host, what, data, how))
        return "admitted"

    def attack_zero_header(self, host, rng):
        if rng.random() < 0.5:
            return self.header_before_handshake(host, 0)
        return self.after_handshake(host, lambda c: c.sock.sendall(b"\0\0\0\0"), "zero header")

    def attack_big_header(self, host, rng):
        if rng.random() < 0.5:
            return self.header_before_handshake(host, 65601)
        return self.after_handshake(host, lambda c: c.sock.sendall(struct.pack(">I", 65601)), "big header")

    def attack_bit_flip(self, host, rng):
        def send(c):
            body = bytearray(c.send_cs.encrypt_with_ad(b"", b'{"op":"hello"}'))
            bit = rng.randrange(len(body) * 8)
            body[bit // 8] ^= 1 << (bit % 8)
            c.send_record(bytes(body))
        return self.after_handshake(host, send, "bit flip")

    def attack_replay(self, host, rng):
        def send(c):
            record = c.send_cs.encrypt_with_ad(b"", b'{"op":"hello"}')
            c.send_record(record)
            if not c.reply()["ok"]:
                raise Unexpected("%s: the first hello failed" % host)
            c.send_record(record)
        return self.after_handshake(host, send, "replay")

    def attack_bad_json(self, host, rng):
        text = rng.choice(['{"op":', '{"op":5}', "[]", '{"op":"hello"} x', "\xff", '"op"'])
        return self.after_handshake(host, lambda c: c.send_text(text), "bad JSON %r" % text)

    def attack_half_open(self, host, rng):
        variant = rng.choice(["empty", "partial header", "after handshake"])
        if variant == "after handshake":
            return self.after_handshake(host, lambda c: c.sock.shutdown(socket.SHUT_WR), "half-open")
        mark = len(self.agent.raw_log())
        with self.connect(host) as s:
            port = s.getsockname()[1]
            try:
                if variant == "partial header":
                    s.sendall(b"\0\0")
                s.shutdown(socket.SHUT_WR)
            except (*REFUSED, OSError):  # refused: closed already, not even connected
                pass
            data, how = drain(s)
        v = self.verdict(host, port, mark, PEER_CLOSED)
        if data or how == "timeout":
            raise Unexpected("%s:%d: half-open: got %r then %s" % (host, port, data, how))
        return v

    def attack_slow(self, host, rng):
        """Message 1, one byte a second: the handshake's 3 s run out first."""
        record = deck.frame(message1(self.agent.key))
        mark = len(self.agent.raw_log())
        start = time.monotonic()
        data, how = b"", "timeout"
        with self.connect(host) as s:
            port = s.getsockname()[1]
            for b in record:
                try:
                    s.sendall(bytes([b]))
                except REFUSED:
                    how = "reset"
                    break
                r, _, _ = select.select([s], [], [], 1.0)
                if r:
                    data, how = drain(s)
                    break
            took = time.monotonic() - start
        v = self.verdict(host, port, mark, TIMED_OUT)
        if data or how == "timeout":
            raise Unexpected("%s:%d: slow handshake: got %r then %s" % (host, port, data, how))
        if v == "admitted" and not 2.5 <= took <= 8:
            raise Unexpected("%s:%d: slow handshake closed after %.1f s, not 3" % (host, port, took))
        return v

    KINDS = ["wrong_key", "prologue", "garbage", "zero_header", "big_header", "bit_flip",
             "replay", "bad_json", "half_open", "slow"]

    def attacker(self, index, end, seed):
        rng = random.Random(seed)
        hosts = ["127.0.0.%d" % (20 + index * HOSTS_PER_ATTACKER + i) for i in range(HOSTS_PER_ATTACKER)]
        n = 0
        while time.monotonic() < end:
            kind = rng.choice(self.KINDS)
            if kind == "slow" and index != 0:
                kind = "wrong_key"  # one slow attacker is enough to hold a slot for 3 s
            host = hosts[n % len(hosts)]
            n += 1
            try:
                outcome = getattr(self, "attack_" + kind)(host, rng)
            except Exception as e:
                self.fail("attack %s from %s: %r" % (kind, host, e))
                return
            with self.lock:
                self.attacks[kind][outcome] += 1
                if outcome == "refused":
                    self.attack_refused += 1
            time.sleep(rng.uniform(0.0, 0.1))

    def run(self):
        end = time.monotonic() + self.seconds
        workers = []
        for i, host in enumerate(LEGIT_HOSTS * 2):
            workers.append(threading.Thread(target=self.legit, args=(host, end, self.rng.random())))
        for i in range(ATTACKERS):
            workers.append(threading.Thread(target=self.attacker, args=(i, end, self.rng.random())))
        for w in workers:
            w.daemon = True
            w.start()
        for w in workers:
            w.join(self.seconds + 60)
            if w.is_alive():
                self.fail("a worker is still running long after the end")


def one_app(case):
    """Private XDG folders holding one desktop entry, as the agent's environment: a
    catalogue that "hello" shows once the agent has built it, after the banner."""
    root = Path(tempfile.mkdtemp(prefix="deck-soak-"))
    case.addCleanup(shutil.rmtree, root, ignore_errors=True)
    (root / "data" / "applications").mkdir(parents=True)
    (root / "data" / "applications" / "deck-soak.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Deck Soak\nExec=/bin/true\n")
    return {"XDG_DATA_DIRS": str(root / "data"), "XDG_DATA_HOME": str(root / "home"),
            "XDG_CONFIG_HOME": str(root / "config")}


class SoakChecks:
    """What a test class checks after a soak: the agent at rest, its log and its secrets."""

    def wait_at_rest(self, pid, fds0, threads0):
        """Connection, typing, refresh and script-waiting tasks all end by themselves."""
        try:
            # No more than at the baseline: a file open there for a moment (a catalogue being
            # read) may have closed since.
            new = lambda: {k: v for k, v in fds(pid).items() if fds0.get(k) != v}
            deck.wait_until(lambda: threads(pid) <= threads0 and not new(), 30,
                            "the agent's threads and files to return to their baseline")
        except AssertionError:
            now = fds(pid)
            extra = {k: v for k, v in now.items() if fds0.get(k) != v}
            raise AssertionError("threads %d (baseline %d), files %d (baseline %d), new: %r" % (
                threads(pid), threads0, len(now), len(fds0), extra))
        self.assertEqual({k: v for k, v in fds(pid).items() if fds0.get(k) != v}, {})

    def check_log(self, soak, lines, key):
        """Every line of the run is a legitimate request, a failed typing task, a refusal
        or an attack's expected handshake line; and as many of each as happened."""
        legit_req = re.compile(r"^(127\.0\.0\.[2-5]): (refresh|keys|type|open|run) (.*)$")
        refused = re.compile(r"^refused (127\.0\.0\.\d+): too many connections at once$")
        requests = collections.Counter()
        refused_legit = refused_attack = 0
        attack_lines = collections.Counter()
        for line in lines:
            m = legit_req.match(line)
            if m:
                requests[m.group(2)] += 1
                if m.group(2) == "type":
                    self.assertRegex(m.group(3), r"^\(\d+ characters\)(: still typing the last few|: can't press keys: .*)?$")
                continue
            m = refused.match(line)
            if m:
                if m.group(1) in LEGIT_HOSTS:
                    refused_legit += 1
                else:
                    refused_attack += 1
                continue
            if line.startswith("typing failed: "):
                continue
            attack_lines[line] += 1
        served = {op: soak.count["op " + op] for op in ("refresh", "keys", "type", "open", "run")}
        self.assertEqual(dict(requests), {k: v for k, v in served.items() if v})
        self.assertEqual(refused_legit, soak.legit_refused)
        self.assertEqual(refused_attack, soak.attack_refused)
        # Nothing else: no handshake failure of a legitimate worker, no line for an attack
        # after its handshake.
        self.assertEqual(attack_lines, soak.expected_lines)

    def check_secrets(self, lines, key):
        text = "\n".join(lines)
        self.assertNotIn(SECRET, text)
        for form in {key, deck.normalize_key(key), key.lower()}:
            self.assertNotIn(form, text)

    def report(self, soak, took, fds0, threads0, rss0, rss1, loglines):
        out = ["soak: %.0f s of load, %d requests served on %d legitimate connections "
               "(%d reconnects refused), %d log lines" % (
                   took, soak.count["served"], soak.count["legit connections"], soak.legit_refused, loglines),
               "soak: requests by operation: " + ", ".join(
                   "%s %d" % (op, soak.count["op " + op]) for op in ("hello", "refresh", "keys", "type", "open", "run")),
               "soak: attacks by kind (admitted/refused): " + ", ".join(
                   "%s %d/%d" % (k, soak.attacks[k]["admitted"], soak.attacks[k]["refused"]) for k in Soak.KINDS),
               "soak: agent at rest before/after: %d/%d files, %d/%d threads, %d/%d kB resident%s" % (
                   len(fds0), len(fds(soak.agent.proc.pid)), threads0, threads(soak.agent.proc.pid), rss0, rss1,
                   " (sanitizer build: memory not compared)" if sanitized() else "")]
        print("\n".join(out), flush=True)

    def load_and_check(self, agent, make, warmup, seconds):
        """A warm-up, then the soak itself, each a Soak from make(agent, seconds, seed);
        checks all that holds for any soak and returns the second one."""
        pid = agent.proc.pid
        # At rest: nothing connected, start-up done, the first catalogue (and GIO's
        # folder watches) in.
        deck.first_apps(agent)
        fds0, threads0 = fds(pid), threads(pid) + runtime_threads(threads(pid))

        warm = make(agent, warmup, 1)
        warm.run()
        self.assertEqual(warm.failures, [], "during the warm-up")
        self.wait_at_rest(pid, fds0, threads0)
        rss0 = rss_kb(pid)

        mark = len(agent.raw_log())
        soak = make(agent, seconds, 2)
        started = time.monotonic()
        soak.run()
        took = time.monotonic() - started
        self.wait_at_rest(pid, fds0, threads0)
        rss1 = rss_kb(pid)
        lines = agent.log_lines()
        self.report(soak, took, fds0, threads0, rss0, rss1, len(lines) - mark)

        self.assertEqual(soak.failures[:20], [])
        self.check_log(soak, lines[mark:], agent.key)
        for kind in Soak.KINDS:
            self.assertGreater(soak.attacks[kind]["admitted"], 0,
                               "no %s attack was ever admitted: the load leaves no room" % kind)
        if not sanitized():
            self.assertLessEqual(rss1, rss0 + RSS_MARGIN_KB,
                                 "resident memory grew from %d to %d kB" % (rss0, rss1))
        # The whole log, start-up and warm-up included.
        self.check_secrets(agent.log_lines(), agent.key)
        return soak


@unittest.skipIf(deck.WINDOWS, "too slow under Wine to mean anything")
class Soak60(SoakChecks, unittest.TestCase):
    def test_load_and_attacks(self):
        with deck.Agent(scripts="Noop = true\n", **one_app(self)) as agent:
            self.load_and_check(agent, Soak, WARMUP_SECONDS, LOAD_SECONDS)


if __name__ == "__main__":
    unittest.main()

"""The channel against an independent Noise implementation (Debian's dissononce):
deck-peer's responder with a dissononce initiator, and deck-peer's initiator with a
dissononce responder written here. Both run natively or as .exe under Wine."""

import json
import os
import socket
import struct
import subprocess
import threading
import unittest

import deck
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

PEER = os.environ.get("DECK_PEER", str(deck.TOP / "build/native/deck-peer"))
KEY = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"
OTHER_KEY = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4568"
NOTICE_RECORD = b"\x00\x00\x00\x13deckwire: wrong key"
MISMATCH = "deckwire: the pairing key doesn't match"


def noise(initiator, key, prologue=deck.PROLOGUE):
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
    hs.initialize(PSKPatternModifier(0).modify(NNHandshakePattern()), initiator, prologue,
                  psks=(deck.psk(key),))
    return hs


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class Responder:
    """deck-peer's responder on a free port, with its error output collected."""

    def __init__(self, key=KEY):
        self.proc = subprocess.Popen(deck.EMULATOR + [PEER, "accept", "0", key], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=deck.env(), start_new_session=True)
        self.port = None
        self.err = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=f, daemon=True) for f in (self._out, self._err)]
        for t in self.readers:
            t.start()
        deck.wait_until(lambda: self.port or self.proc.poll() is not None, deck.START_TIMEOUT, "the port line")
        if not self.port:
            raise AssertionError("deck-peer ended: " + self.stderr())

    def _out(self):
        line = self.proc.stdout.readline()
        if line.strip():
            self.port = int(line)

    def _err(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self.lock:
                self.err += line

    def stderr(self):
        with self.lock:
            return self.err.decode("utf-8", "replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        deck._kill(self.proc)
        for t in self.readers:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


class DissononceInitiator(unittest.TestCase):
    def test_handshake_and_requests(self):
        with Responder() as peer:
            # The same key typed another way still pairs.
            c = deck.Client(peer.port, key=KEY.lower().replace("-", " "), handshake=False)
            with c:
                hs = noise(True, c.key)
                m1 = bytearray()
                hs.write_message(b"", m1)
                self.assertEqual(len(m1), 48)
                c.send_record(bytes(m1))
                m2 = c.recv_record()
                self.assertEqual(len(m2), 48)
                c.send_cs, c.recv_cs = hs.read_message(m2, bytearray())
                for arg in ["first", "<&>", "ü" * 30000]:
                    r = c.request("hello", arg)
                    self.assertEqual(r, {"ok": True, "hello": {"name": arg, "os": "hello", "keys": False}})
            self.assertEqual(peer.stderr(), "")

    def test_payload_in_message_1_is_ignored(self):
        with Responder() as peer, deck.Client(peer.port, key=KEY, handshake=False) as c:
            hs = noise(True, KEY)
            m1 = bytearray()
            hs.write_message(b"ignored", m1)
            c.send_record(bytes(m1))
            c.send_cs, c.recv_cs = hs.read_message(c.recv_record(), bytearray())
            self.assertEqual(c.request("run", "x")["hello"]["name"], "x")

    def test_refused_message_1_gets_the_notice(self):
        cases = [("other key", OTHER_KEY, deck.PROLOGUE), ("other prologue", KEY, b"kestu8-deck/2")]
        with Responder() as peer:
            for n, (name, key, prologue) in enumerate(cases, 1):
                with self.subTest(name), deck.Client(peer.port, key=key, handshake=False) as c:
                    m1 = bytearray()
                    noise(True, key, prologue).write_message(b"", m1)
                    c.send_record(bytes(m1))
                    self.assertEqual(read_all(c.sock), NOTICE_RECORD)
                    deck.wait_until(lambda: peer.stderr().count(MISMATCH) == n, 10, "the mismatch error")


def respond(listener, key, reply, result):
    """One dissononce responder connection: handshake, then one request and reply."""
    s, _ = listener.accept()
    with s:
        s.settimeout(30)
        f = s.makefile("rb")

        def record():
            (n,) = struct.unpack(">I", f.read(4))
            return f.read(n)

        hs = noise(False, key)
        m1 = record()
        result["m1"] = len(m1)
        try:
            hs.read_message(m1, bytearray())
        except Exception:
            s.sendall(NOTICE_RECORD)
            return
        m2 = bytearray()
        recv_cs, send_cs = hs.write_message(b"", m2)
        s.sendall(deck.frame(bytes(m2)))
        result["request"] = json.loads(recv_cs.decrypt_with_ad(b"", record()))
        s.sendall(deck.frame(send_cs.encrypt_with_ad(b"", reply)))


class DissononceResponder(unittest.TestCase):
    def dial(self, key, reply=b'{"ok":true}', *args):
        listener = socket.create_server(("127.0.0.1", 0))
        result = {}
        t = threading.Thread(target=respond, args=(listener, key, reply, result), daemon=True)
        t.start()
        try:
            port = listener.getsockname()[1]
            status, out, err = deck.run(PEER, ["dial", "127.0.0.1", str(port), KEY] + list(args))
        finally:
            t.join(30)
            listener.close()
        return status, out, err, result

    def test_request_and_reply(self):
        reply = b'{"ok":false,"error":"no \\u003cthat\\u003e"}'
        status, out, err, result = self.dial(KEY, reply, "keys", "ctrl+c")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(result, {"m1": 48, "request": {"op": "keys", "arg": "ctrl+c"}})
        self.assertEqual(out.strip().encode(), reply)

    def test_notice_is_a_key_mismatch(self):
        status, out, err, _ = self.dial(OTHER_KEY, b"", "hello")
        self.assertEqual((status, out, err.strip()), (2, "", MISMATCH))


if __name__ == "__main__":
    unittest.main()

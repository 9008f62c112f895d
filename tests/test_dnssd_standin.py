"""The Windows advertisement and browse against the stand-in dnsapi.dll, under Wine: what
the agent registers and the Show browses for, the callbacks answered on the responder's
thread, a refused registration, the instance withdrawn when the console closes or on
Ctrl+C, and the Show listing what the responder reports."""

import re
import signal
import tempfile
import unittest
from pathlib import Path

import deck
import standins

NOT_ADVERTISED = "not advertised on the network (%s); add this computer on the Show by its address"
TYPE = "_kestu8-deck._tcp.local"


def answers_hello(agent):
    with deck.Client(agent) as c:
        return c.request("hello")["ok"]


@unittest.skipUnless(deck.WINDOWS, "the Windows build's stand-ins run under Wine")
class Register(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-dnssd-"))

    def tearDown(self):
        standins.cleanup(self.tmp)

    def agent(self, name, **extra):
        """An agent on a port of its own, recording to a file of its own (self.log)."""
        records = Path(tempfile.mkdtemp(dir=self.tmp))
        self.log = records / "dnssd.jsonl"
        return deck.Agent("-name", name, port=deck.free_port(), **standins.wine_env(records, **extra))

    def assert_frees_balanced(self):
        """Every instance the responder handed out is freed once, and nothing else is."""
        frees = standins.calls(self.log, "DnsServiceFreeInstance")
        self.assertTrue(all(f["known"] for f in frees), frees)

    def test_registered_as_asked(self):
        for name in ("Deck Test", "Küche"):
            with self.subTest(name=name), self.agent(name) as a:
                full = name + "." + TYPE
                made = standins.calls(self.log, "DnsServiceConstructInstance")[-1]
                self.assertEqual(made["instance"], full)
                self.assertTrue(made["host"].endswith(".local"), made)
                self.assertEqual((made["port"], made["txt"]), (a.port, [["v", "1"], ["os", "windows"]]))
                self.assertEqual((made["ip4"], made["ip6"]), (None, None))

                reg = standins.calls(self.log, "DnsServiceRegister")[-1]
                self.assertEqual((reg["instance"], reg["port"], reg["txt"]), (full, a.port, made["txt"]))
                self.assertEqual((reg["version"], reg["interface"], reg["callback"], reg["context"]), (1, 0, True, True))
                self.assertEqual(reg["result"], 9506)  # DNS_REQUEST_PENDING
                # The cancel handle lives as long as the registration, not on a stack.
                self.assertFalse(reg["cancelOnStack"], reg)

                done = standins.callbacks(self.log, "DnsServiceRegister")[-1]
                self.assertEqual(done["status"], 0)
                self.assertNotEqual(done["thread"], reg["thread"])
                self.assertNotIn("not advertised", "\n".join(a.log_lines()))
                self.assertTrue(answers_hello(a))
                self.assert_frees_balanced()

    def test_refused_registration_logged_and_served(self):
        with self.agent("Deck Test", DECK_DNSSD_STATUS="5") as a:
            a.wait_for_log("^" + re.escape(NOT_ADVERTISED % "Access denied") + "$")
            self.assertTrue(answers_hello(a))
            self.assertEqual(standins.calls(self.log, "DnsServiceDeRegister"), [])
            self.assert_frees_balanced()

    def test_unanswered_registration_cancelled(self):
        with self.agent("Deck Test", DECK_DNSSD_STATUS="never") as a:
            a.wait_for_log("^" + re.escape(NOT_ADVERTISED % "the responder did not confirm the name within 5 seconds") + "$")
            self.assertTrue(answers_hello(a))
            self.assertEqual([c["open"] for c in standins.calls(self.log, "DnsServiceRegisterCancel")], [True])

    def test_name_taken_logged_once(self):
        with self.agent("Küche", DECK_DNSSD_RENAME="Küche (2)") as a:
            a.wait_for_log(r'^advertised as "Küche \(2\)": the name was taken on the network$')
            self.assertEqual(sum("name was taken" in l for l in a.log_lines()), 1)

    def test_withdrawn_when_the_agent_ends(self):
        ends = {
            "ctrl+c": lambda a, pid: a.proc.send_signal(signal.SIGINT),  # how Wine's terminal delivers it
            "console closed": lambda a, pid: standins.console_event("close", pid),
        }
        for how, end in ends.items():
            with self.subTest(how=how), self.agent("Deck Test") as a:
                reg = standins.calls(self.log, "DnsServiceRegister")[-1]
                end(a, reg["pid"])
                a.wait_exit()
                withdrawn = standins.calls(self.log, "DnsServiceDeRegister")
                self.assertEqual(len(withdrawn), 1, standins.records(self.log))
                self.assertTrue(withdrawn[0]["registered"])
                self.assertEqual(withdrawn[0]["instance"], reg["instance"])
                answered = standins.callbacks(self.log, "DnsServiceDeRegister")
                self.assertEqual([c["status"] for c in answered], [0], "the agent ended before the responder answered")
                # Freed once each: the instance made, and the one each of the two callbacks brought.
                frees = standins.calls(self.log, "DnsServiceFreeInstance")
                self.assertEqual([f["known"] for f in frees], [True] * 3)


@unittest.skipUnless(deck.WINDOWS, "the Windows build's stand-ins run under Wine")
class Browse(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-dnssd-"))
        self.log = self.tmp / "dnssd.jsonl"
        self.found = self.tmp / "found.txt"

    def tearDown(self):
        standins.cleanup(self.tmp)

    def browse(self, found):
        self.found.write_text("".join("\t".join(map(str, f)) + "\n" for f in found), encoding="utf-8")
        env = standins.wine_env(self.tmp, DECK_DNSSD_FOUND=deck.native_path(self.found))
        return deck.run(deck.SHOW, ["-browse", "-timeout", "1s"], **env)

    def test_lists_what_the_responder_reports(self):
        status, out, err = self.browse([("Küche", "192.168.1.20", 4470, "windows"),
                                        ("Den.1", "fe80::1", 5000, "linux"),
                                        ("Gone", "silent", 4470, "windows")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Den.1\tfe80::1\t5000\tlinux\nKüche\t192.168.1.20\t4470\twindows\n")

        asked = standins.calls(self.log, "DnsServiceBrowse")
        self.assertEqual(len(asked), 1)
        self.assertEqual((asked[0]["query"], asked[0]["version"], asked[0]["interface"], asked[0]["callback"]),
                         (TYPE, 1, 0, True))
        resolved = sorted(r["query"] for r in standins.calls(self.log, "DnsServiceResolve"))
        self.assertEqual(resolved, ["Den\\.1." + TYPE, "Gone." + TYPE, "Küche." + TYPE])
        # The browse and the unanswered resolve are cancelled, and only while they are open;
        # each result is freed once.
        for call in ("DnsServiceBrowseCancel", "DnsServiceResolveCancel"):
            cancels = standins.calls(self.log, call)
            self.assertEqual([c["open"] for c in cancels], [True], call)
        self.assertTrue(all(f["known"] for f in standins.calls(self.log, "DnsFree")))
        self.assertTrue(all(f["known"] for f in standins.calls(self.log, "DnsServiceFreeInstance")))

    def test_none_answer(self):
        status, out, err = self.browse([])
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "no agent answered within 1000 ms\n")


if __name__ == "__main__":
    unittest.main()

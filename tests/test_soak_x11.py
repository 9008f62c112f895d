"""The soak of test_soak.py with a real keyboard: the agent on an X server (Xvfb) types
through XTest into a recording window while the legitimate Shows press combinations and
type texts on and off the layout beside the attackers.

Besides what every soak checks (each request answered as it should be, the log, the
agent's files, threads and memory back at rest), every text the agent accepted arrived
whole, in one piece and once, each Show's in the order it sent them; nothing else was typed;
and once the agent has ended, the keymap is as it was, no key is down and no modifier or
lock is set.

Shorter than the soak without a display (DECK_SOAK_X11_SECONDS of load, 20 by default):
the keyboard is the only thing it adds."""

import collections
import itertools
import os
import re
import threading
import unittest

import deck
import test_soak
from test_keys_linux import ALT, CTRL, MODIFIER_SYMS, SUPER, XRecorder, XSTATE, end_agent, keys_left_down, \
    need, sym_char, x_tool

LOAD_SECONDS = float(os.environ.get("DECK_SOAK_X11_SECONDS", "20"))
WARMUP_SECONDS = 4

# Combinations that type no character: their keys carry Control, Alt or Super, or type none.
COMBOS = ["ctrl+c", "alt+tab", "win+shift+s", "ctrl+shift+esc", "f5", "shift+f10", "media_play_pause"]
ON_LAYOUT = "abcdefXYZ0189 !?,.-=+"
OFF_LAYOUT = "αβγδλμπωабвгджяéüß€£©°→✓♥中文😀🚀"
TEXT = re.compile(r"<(\d+)>")  # each text starts with its number; "<" is in no payload
NUMBERS = itertools.count()


class XSoak(test_soak.Soak):
    """Keys and texts that reach the recording window. accepted maps each text's number
    to the text, for the texts the agent took, and sent the numbers of each worker's
    texts in the order it sent them; both shared by the warm-up and the soak."""

    def __init__(self, agent, seconds, seed, accepted, sent):
        super().__init__(agent, seconds, seed)
        self.accepted = accepted
        self.sent = sent

    def pick(self, rng):
        op, arg = super().pick(rng)
        if op == "keys":
            arg = rng.choice(COMBOS)
        elif op == "type":
            pool = rng.choice([ON_LAYOUT, OFF_LAYOUT, ON_LAYOUT + OFF_LAYOUT])
            arg = "<%d>%s %s" % (next(NUMBERS), test_soak.SECRET,
                                 "".join(rng.choice(pool) for _ in range(rng.randint(5, 40))))
        return op, arg

    def check_reply(self, op, arg, r):
        ok, err = r.get("ok"), r.get("error", "")
        if op == "keys":
            if not (ok is True or err == "still typing: try again in a moment"):
                self.fail("keys %r: unexpected reply %r" % (arg, r))
        elif op == "type":
            if ok is True:
                n = int(TEXT.match(arg).group(1))
                with self.lock:
                    self.accepted[n] = arg
                    self.sent[threading.get_ident()].append(n)
            elif err != "still typing the last few":
                self.fail("type %r: unexpected reply %r" % (arg, r))
        else:
            super().check_reply(op, arg, r)


def typed_texts(events):
    """What the window got as text: the characters of the presses that carry no Control,
    Alt or Super, modifier keys left out."""
    return "".join(sym_char(s) or "" for kind, _, s, state in events
                   if kind == "press" and s not in MODIFIER_SYMS and not state & (CTRL | ALT | SUPER))


@unittest.skipIf(deck.WINDOWS, "Linux desktops")
class SoakX11(test_soak.SoakChecks, unittest.TestCase):
    def test_load_attacks_and_the_keyboard(self):
        for tool in ("Xvfb", "xmodmap"):
            need(tool)
        from test_keys_window import Xvfb
        xvfb = Xvfb()
        self.addCleanup(xvfb.stop)
        # The window keeps the focus, and the server from resetting between clients.
        rec = XRecorder(xvfb.display)
        self.addCleanup(rec.stop)
        keymap = x_tool(xvfb.display, "xmodmap", "-pke")
        state = x_tool(xvfb.display, XSTATE)

        accepted, sent = {}, collections.defaultdict(list)
        with deck.Agent(scripts="Noop = true\n", DISPLAY=xvfb.display, WAYLAND_DISPLAY="",
                        XDG_SESSION_TYPE="x11", **test_soak.one_app(self)) as agent:
            self.assertIn("  Keys:         can press keys and type\n", agent.banner)
            soak = self.load_and_check(agent, lambda a, s, seed: XSoak(a, s, seed, accepted, sent),
                                       WARMUP_SECONDS, LOAD_SECONDS)
            self.assertGreater(soak.count["op keys"], 0)
            self.assertGreater(len(accepted), 0)
            self.assertEqual([l for l in agent.log_lines() if l.startswith("typing failed")], [])
            # Every typing task has ended (the agent is at rest); the window may still be
            # reading what they sent.
            want = sum(len(t) for t in accepted.values())
            rec.wait(lambda: len(typed_texts(rec.events())) >= want, deck.RUN_TIMEOUT,
                     "%d characters" % want)
            got = typed_texts(rec.events())
            # One piece per text, each whole: cut at each text's number.
            starts = [m.start() for m in TEXT.finditer(got)] + [len(got)]
            self.assertEqual(starts[0], 0, "typed before the first text: %r" % got[:80])
            pieces = [got[a:b] for a, b in zip(starts, starts[1:])]
            numbers = [int(TEXT.match(p).group(1)) for p in pieces]
            self.assertEqual(sorted(numbers), sorted(accepted), "texts lost or typed twice")
            for n, piece in zip(numbers, pieces):
                self.assertEqual(piece, accepted[n])
            for mine in sent.values():
                self.assertEqual([n for n in numbers if n in set(mine)], mine, "a Show's texts out of order")
            print("soak: %d texts typed (%d characters), %d combinations pressed" % (
                len(accepted), want, soak.count["op keys"]), flush=True)
            # The bindings stay for the next text while the agent runs, and go at its end.
            end_agent(agent)
        # The keymap, the state and the keys as they were, the window's view too.
        self.assertEqual(x_tool(xvfb.display, "xmodmap", "-pke"), keymap)
        self.assertEqual(x_tool(xvfb.display, XSTATE), state)
        self.assertEqual(keys_left_down(rec.events()), set())


if __name__ == "__main__":
    unittest.main()

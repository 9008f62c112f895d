"""Typing speed on Linux desktops, beside a peer that types the same text into the same
window: characters per second for a 1000-character text on the layout and off it, under
Xvfb (the agent's XTest beside xdotool's) and under headless sway (the agent's virtual
keyboard beside wtype), counted from the first request (or the peer's start) to the last
character the recording window got. Not a test: it prints figures and states no goal of
its own; it fails only when the agent loses or changes characters (a peer's losses are
printed).

    DECK_AGENT=... DECK_SHOW=... DECK_XRECORDER=... /usr/bin/python3 bench_keys_linux.py

A request takes at most 4096 bytes, so a longer text goes in as several "type" requests,
one after another as the agent takes them."""

import difflib
import os
import random
import shutil
import subprocess
import sys
import time

import deck
import test_keys_linux as t

N = 1000
ON_LAYOUT = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-+=/()[]{}'\"@#$%&*"


def texts():
    r = random.Random(7)
    on = "".join(r.choice(ON_LAYOUT) for _ in range(N))
    off = "".join(r.choice(t.OFF_LAYOUT) for _ in range(N))
    return [("on the layout", on), ("off the layout", off)]


def chunks(text, limit=4096):
    out, cur = [], ""
    for ch in text:
        if len((cur + ch).encode()) > limit:
            out.append(cur)
            cur = ""
        cur += ch
    return out + [cur]


def type_all(agent, text):
    for part in chunks(text):
        while True:
            status, out, err = deck.show(agent, "type", part)
            if status == 0:
                break
            if "still typing" not in out:
                raise AssertionError("type failed: %s %s" % (out, err))
            time.sleep(0.05)


def received(rec, before, text, started, timeout):
    """Seconds from started to the text's last character in the window, and what came."""
    try:
        rec.wait(lambda: len(rec.typed()) >= before + len(text), timeout, "%d characters" % len(text))
    except AssertionError:
        pass  # a peer that loses characters never gets there; what came is counted
    took = time.monotonic() - started
    return took, rec.typed()[before:]


def lost(got, text):
    """How many characters of text did not arrive as typed, or arrived changed."""
    matcher = difflib.SequenceMatcher(None, got, text, autojunk=False)
    return len(text) - sum(b.size for b in matcher.get_matching_blocks())


def by_agent(agent, rec, text):
    before = len(rec.typed())
    start = time.monotonic()
    type_all(agent, text)
    took, got = received(rec, before, text, start, 600)
    if got != text:
        raise AssertionError("characters lost or changed: got %d of %d" % (len(got), len(text)))
    return took


def by_peer(argv, env, rec, text):
    before = len(rec.typed())
    start = time.monotonic()
    subprocess.run(argv + [text], env=env, check=True, timeout=600, stdout=subprocess.DEVNULL)
    # The peer has sent everything when it ends; the window gets the last of it soon after.
    took, got = received(rec, before, text, start, 10)
    return took, lost(got, text)


def report(desktop, agent, rec, peer, argv, env):
    for name, text in texts():
        took = by_agent(agent, rec, text)
        line = "%-6s %-15s %5d characters: agent %7.0f chars/s" % (desktop, name, len(text), len(text) / took)
        if shutil.which(argv[0]):
            ptook, plost = by_peer(argv, env, rec, text)
            line += "; %s %7.0f chars/s%s; agent/%s %.2fx" % (
                peer, len(text) / ptook, " (%d lost or wrong)" % plost if plost else "", peer, ptook / took)
        else:
            line += " (%s is not installed: no peer)" % peer
        print(line, flush=True)


def main():
    from test_keys_window import Xvfb
    xvfb = Xvfb()
    try:
        rec = t.XRecorder(xvfb.display)
        with deck.Agent(DISPLAY=xvfb.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
            report("Xvfb", a, rec, "xdotool", ["xdotool", "type", "--"], deck.env(DISPLAY=xvfb.display))
            keymap = rec.finish(a)
            print("Xvfb   keymap afterwards %s" % ("unchanged" if keymap == rec.keymap_at_start else "CHANGED"))
        rec.stop()
    finally:
        xvfb.stop()

    sway = t.Sway()
    try:
        rec = t.WevRecorder(sway)
        with deck.Agent(DISPLAY="", **sway.env) as a:
            rec.wait_focus()
            report("sway", a, rec, "wtype", ["wtype", "--"], dict(os.environ, **sway.env))
        rec.stop()
    finally:
        sway.stop()


if __name__ == "__main__":
    sys.exit(main())

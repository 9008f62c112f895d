"""Typing speed on Linux desktops, beside a peer that types the same text into the same
window: characters per second for a 1000-character text on the layout and off it (94
distinct characters no layout here has), under Xvfb (the agent's XTest beside xdotool's)
and under headless sway (the agent's virtual keyboard beside wtype), counted from the
first request (or the peer's start) to the last character the recording window got. On
Xvfb the window is an Xlib one, a GTK3 text view, and an Xlib one that is busy 6 ms and
12 ms after each key press, so it reads each keymap change long after it was made. Not a
test: it prints figures; it fails only when the agent loses or changes characters (a
peer's losses are printed). The goals it shows against: off the layout at least 1000
characters a second into the Xlib and the GTK3 window, and every character into the busy
ones. A GTK3 text view lays out the whole line at each key, at a cost that grows with the
line and with the scripts mixed in it: a text of 94 distinct letters of one script shows
the rate of the bindings, the mixed texts the view's own limit.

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
GTK_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linuxkeys", "gtkrecorder.py")
# 94 distinct characters off every layout the desktops start with.
OFF_94 = t.OFF_LAYOUT + "一二三四五六七八九十百千"
assert len(set(OFF_94)) == 94
LATIN = "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿ"
LATIN_EXT = "āăąćčďđēėęěğģīįķĺļľłńņňōőœŕřśşšťūůűųźżž"
ON_LAYOUT = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?-+=/()[]{}'\"@#$%&*"


def texts():
    r = random.Random(7)
    on = "".join(r.choice(ON_LAYOUT) for _ in range(N))
    off = list(OFF_94) + [r.choice(OFF_94) for _ in range(N - len(OFF_94))]
    r.shuffle(off)
    # One script only (48 Greek letters): a text view lays it out at the rate of ASCII, so
    # the rate the agent reaches off the layout shows where the mixed text's is the view's.
    greek = "".join(r.choice(t.OFF_LAYOUT[:24] + t.OFF_LAYOUT[:24].upper()) for _ in range(N))
    # 94 distinct again, from the scripts a desktop's own font has (Greek, Cyrillic, Latin-1,
    # arrows): no fallback font for the view to find, so the rate is the agent's.
    common = t.OFF_LAYOUT[:24] + t.OFF_LAYOUT[:24].upper() + t.OFF_LAYOUT[24:64] + t.OFF_LAYOUT[64:70]
    assert len(set(common)) == 94
    plain = list(common) + [r.choice(common) for _ in range(N - len(common))]
    r.shuffle(plain)
    # 94 distinct letters of one script, none on a US layout (as a Czech or Polish text
    # typed there): a text view lays them out at the rate of ASCII, so this is the rate
    # that the 94 bindings themselves allow.
    latin = (LATIN + LATIN.upper() + LATIN_EXT)[:94]
    assert len(set(latin)) == 94 and len(set(latin) & set(ON_LAYOUT)) == 0
    letters = list(latin) + [r.choice(latin) for _ in range(N - len(latin))]
    r.shuffle(letters)
    return [("on the layout", on), ("off the layout", "".join(off)), ("off, Greek only", greek),
            ("off, 94 of one font", "".join(plain)), ("off, 94 Latin letters", "".join(letters))]


class GtkRecorder(t.Recorder):
    """tests/linuxkeys/gtkrecorder.py: a GTK3 text view on an X display."""

    def __init__(self, display):
        super().__init__(["/usr/bin/python3", GTK_RECORDER], lambda l: l == "ready", env=deck.env(DISPLAY=display))

    parse = t.XRecorder.parse
    finish = t.XRecorder.finish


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


def by_peer(argv, env, rec, text, busy_ms):
    before = len(rec.typed())
    start = time.monotonic()
    subprocess.run(argv + [text], env=env, check=True, timeout=600, stdout=subprocess.DEVNULL)
    # The peer has sent everything when it ends; the window gets the last of it soon after,
    # or, when it is busy, once it has worked through what it was sent.
    took, got = received(rec, before, text, start, 10 + busy_ms * len(text) / 1000)
    return took, lost(got, text)


def report(desktop, agent, rec, peer, argv, env, which=("on the layout", "off the layout"), busy_ms=0):
    for name, text in texts():
        if name not in which:
            continue
        took = by_agent(agent, rec, text)
        line = "%-22s %-21s %5d characters: agent %7.0f chars/s" % (desktop, name, len(text), len(text) / took)
        if shutil.which(argv[0]):
            ptook, plost = by_peer(argv, env, rec, text, busy_ms)
            line += "; %s %7.0f chars/s%s; agent/%s %.2fx" % (
                peer, len(text) / ptook, " (%d lost or wrong)" % plost if plost else "", peer, ptook / took)
        else:
            line += " (%s is not installed: no peer)" % peer
        print(line, flush=True)


def xvfb_stage():
    from test_keys_window import Xvfb
    xvfb = Xvfb()
    try:
        # The first window keeps the server from resetting while the others come and go.
        keeper = t.XRecorder(xvfb.display)
        keymap = t.x_tool(xvfb.display, "xmodmap", "-pke")
        windows = [("Xvfb, Xlib", lambda: t.XRecorder(xvfb.display),
                    ("on the layout", "off the layout", "off, 94 Latin letters"), 0),
                   ("Xvfb, GTK3", lambda: GtkRecorder(xvfb.display),
                    ("on the layout", "off the layout", "off, Greek only", "off, 94 of one font",
                     "off, 94 Latin letters"), 0)] + [
                   ("Xvfb, Xlib busy %d ms" % ms, lambda ms=ms: t.XRecorder(xvfb.display, busy_ms=ms),
                    ("off the layout",), ms) for ms in (6, 12)]
        xdotool = ["xdotool", "type", "--"]
        with deck.Agent(DISPLAY=xvfb.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
            # A window of its own for each text: one still working through the peer's keymap
            # changes would take the next text slower.
            for desktop, window, which, ms in windows:
                for name in which:
                    keeper.stop()
                    rec = window()
                    report(desktop, a, rec, "xdotool", xdotool, deck.env(DISPLAY=xvfb.display), (name,), ms)
                    rec.finish(a)
                    keeper = rec
            keeper = t.XRecorder(xvfb.display)
            t.end_agent(a)
        print("Xvfb keymap after the agent %s" % (
            "as it was" if t.x_tool(xvfb.display, "xmodmap", "-pke") == keymap else "CHANGED"))
        keeper.stop()
    finally:
        xvfb.stop()


def sway_stage():
    sway = t.Sway()
    try:
        rec = t.WevRecorder(sway)
        with deck.Agent(DISPLAY="", **sway.env) as a:
            rec.wait_focus()
            report("sway", a, rec, "wtype", ["wtype", "--"], dict(os.environ, **sway.env))
        rec.stop()
    finally:
        sway.stop()


def main():
    xvfb_stage()
    sway_stage()


if __name__ == "__main__":
    sys.exit(main())

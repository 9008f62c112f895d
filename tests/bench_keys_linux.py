"""Typing speed on Linux desktops: characters per second for a 4096-character text on
the layout and off it, under Xvfb (XTest) and under headless sway (the virtual keyboard),
counted from the first request to the last character the recording window got. Not a
test: it prints figures, and fails only when characters are lost.

    DECK_AGENT=... DECK_SHOW=... DECK_XRECORDER=... /usr/bin/python3 bench_keys_linux.py

A text is longer than one request may be (4096 bytes), so it goes in as several "type"
requests, one after another as the agent takes them."""

import json
import random
import sys
import time

import deck
import test_keys_linux as t

N = 4096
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


def measure(agent, rec, text):
    before = len(rec.typed())
    start = time.monotonic()
    type_all(agent, text)
    rec.wait(lambda: len(rec.typed()) >= before + len(text), 600, "%d characters" % len(text))
    took = time.monotonic() - start
    got = rec.typed()[before:]
    if got != text:
        raise AssertionError("characters lost or changed: got %d of %d" % (len(got), len(text)))
    return took


def report(desktop, agent, rec):
    for name, text in texts():
        took = measure(agent, rec, text)
        print("%-6s %-15s %5d characters in %6.2f s: %7.0f characters/s, none lost" %
              (desktop, name, len(text), took, len(text) / took), flush=True)


def main():
    from test_keys_window import Xvfb
    xvfb = Xvfb()
    try:
        rec = t.XRecorder(xvfb.display)
        with deck.Agent(DISPLAY=xvfb.display, WAYLAND_DISPLAY="", XDG_SESSION_TYPE="x11") as a:
            report("Xvfb", a, rec)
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
            report("sway", a, rec)
        rec.stop()
    finally:
        sway.stop()


if __name__ == "__main__":
    sys.exit(main())

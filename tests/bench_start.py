"""Start-up and set-up figures of the agent (a benchmark, not a test):

- start to banner, and start to the first hello that carries the whole app list (the
  moment a banner that waited for the app scan would have come), in private XDG folders
  holding 300 desktop entries and no display;
- connection set-up p50 (deck-loadgen) with the agent pinned to two CPUs, quiet and with a
  busy loop pinned on each of them, in interleaved rounds.

    /usr/bin/python3 tests/bench_start.py [--loadgen build/native/deck-loadgen]
        [--rounds 5] [--cpus 12,13,14] [--peer-agent OTHER-BUILD]

The agent is DECK_AGENT (default build/native/kestu8-deck); --peer-agent measures another
build beside it in the same rounds. The last of --cpus runs deck-loadgen.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import deck

APPS = 300


def desktop_folders(root):
    """Private XDG folders with APPS desktop entries in them."""
    apps = root / "data" / "applications"
    apps.mkdir(parents=True)
    for i in range(APPS):
        (apps / ("deck-bench-%03d.desktop" % i)).write_text(
            "[Desktop Entry]\nType=Application\nName=Deck Bench %03d\nExec=/bin/true\n" % i)
    for d in ("home", "config", "xdg"):
        (root / d).mkdir()
    return {"XDG_DATA_DIRS": str(root / "data"), "XDG_DATA_HOME": str(root / "home"),
            "XDG_CONFIG_HOME": str(root / "config"), "XDG_CONFIG_DIRS": str(root / "xdg")}


def read_banner(p, agent):
    """Reads the agent's standard output up to the banner's end."""
    out = b""
    while deck.BANNER_END.encode() not in out:
        chunk = p.stdout.read1(4096)
        if not chunk:
            raise SystemExit("%s ended without a banner" % agent)
        out += chunk


def start_once(agent, envs, folder):
    """Milliseconds from the start to the banner's end on standard output, and to the first
    hello that lists every app."""
    port = deck.free_port()
    t0 = time.monotonic()
    p = subprocess.Popen([agent, "-port", str(port), "-dir", str(folder)], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=deck.env(**envs))
    try:
        read_banner(p, agent)
        banner = time.monotonic() - t0
        key = (folder / "key").read_text().strip()
        while True:
            with deck.Client(port, key=key) as c:
                if len(c.request("hello")["hello"].get("apps", [])) == APPS:
                    break
            time.sleep(0.0005)
        listed = time.monotonic() - t0
        return banner * 1000, listed * 1000
    finally:
        p.kill()
        p.wait()


def start_figures(agents, rounds):
    root = Path(tempfile.mkdtemp(prefix="deck-bench-start-"))
    try:
        envs = desktop_folders(root)
        got = {a: ([], []) for a in agents}
        for r in range(rounds):
            for a in agents:
                b, l = start_once(a, envs, root / ("agent-%d" % r))
                got[a][0].append(b)
                got[a][1].append(l)
        return {a: (statistics.median(b), statistics.median(l)) for a, (b, l) in got.items()}
    finally:
        shutil.rmtree(root, ignore_errors=True)


SETUP_ROW = re.compile(r"^connection set-up\s+([\d.]+)\s+([\d.]+)", re.M)


def setup_p50(agent, loadgen, agent_cpus, loadgen_cpu, busy, connections):
    """deck-loadgen's set-up p50 in microseconds against an agent pinned to agent_cpus,
    with a busy loop pinned on each of them when busy."""
    folder = Path(tempfile.mkdtemp(prefix="deck-bench-setup-"))
    port = deck.free_port()
    loops = []
    p = subprocess.Popen(["taskset", "-c", ",".join(agent_cpus), agent, "-port", str(port), "-dir", str(folder)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=deck.env())
    try:
        read_banner(p, agent)
        if busy:
            loops = [subprocess.Popen(["taskset", "-c", c, "/bin/sh", "-c", "while :; do :; done"])
                     for c in agent_cpus]
        r = subprocess.run(["taskset", "-c", loadgen_cpu, loadgen, "-port", str(port), "-key-file",
                            str(folder / "key"), "-connections", str(connections), "-requests", "0",
                            "127.0.0.1"], capture_output=True, text=True, check=True)
        m = SETUP_ROW.search(r.stdout)
        if not m:
            raise SystemExit("no set-up figure in deck-loadgen's output:\n" + r.stdout)
        return float(m.group(1))
    finally:
        for l in loops:
            l.kill()
            l.wait()
        p.kill()
        p.wait()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loadgen", default=str(deck.TOP / "build/native/deck-loadgen"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=500)
    ap.add_argument("--cpus", default="12,13,14")
    ap.add_argument("--peer-agent", help="another build measured beside it")
    args = ap.parse_args()
    cpus = args.cpus.split(",")
    if len(cpus) != 3 or any(int(c) >= os.cpu_count() for c in cpus):
        raise SystemExit("--cpus takes three CPUs of this machine's %d" % os.cpu_count())
    agents = [deck.AGENT] + ([args.peer_agent] if args.peer_agent else [])

    def name(a):
        return os.path.relpath(a, deck.TOP) if a.startswith(str(deck.TOP)) else a

    def row(what, value, note=""):
        print("%-58s %-12s %s" % (what, value, note), flush=True)

    figures = start_figures(agents, args.rounds)
    for a in agents:
        banner, listed = figures[a]
        row("%s: start to banner, %d apps, no display" % (name(a), APPS), "%.1f ms" % banner,
            "with the app scan before it (start to the whole list) %.1f ms; banner/that %.2fx" %
            (listed, banner / listed))

    setup = {(a, busy): [] for a in agents for busy in (False, True)}
    for _ in range(args.rounds):
        for a in agents:
            for busy in (False, True):
                setup[(a, busy)].append(setup_p50(a, args.loadgen, cpus[:2], cpus[2], busy, args.connections))
    for a in agents:
        quiet = statistics.median(setup[(a, False)])
        busy = statistics.median(setup[(a, True)])
        ratio = busy / quiet
        row("%s: set-up p50, agent on CPUs %s, quiet" % (name(a), ",".join(cpus[:2])), "%.0f us" % quiet)
        row("%s: set-up p50, a busy loop on each of them" % name(a), "%.0f us" % busy,
            "%.2fx quiet; goal within 1.5x: %s" % (ratio, "met" if ratio <= 1.5 else "MISSED"))


if __name__ == "__main__":
    sys.exit(main())

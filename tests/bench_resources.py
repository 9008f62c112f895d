"""Resource figures of a running agent (a benchmark, not a test): resident memory idle and
with 8 open connections, threads, CPU time and context switches over an idle spell, then
deck-loadgen against the same agent and the memory after it, and the size of the
Windows .exe.

    /usr/bin/python3 tests/bench_resources.py [--idle 10] [--loadgen build/native/deck-loadgen]
        [--exe build/windows/kestu8-deck.exe] [--advertised] [loadgen options...]

With --advertised (root) the idle figures are taken again with the advertisement up,
inside a private mDNS network of its own (mdnslab), so Avahi's thread counts too.

The agent is DECK_AGENT (default build/native/kestu8-deck), started natively on a free
port with a folder of its own.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import deck

KIB = 1024


def status(pid):
    """The fields of /proc/PID/status as a dict of texts."""
    out = {}
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def kib(pid, field):
    return int(status(pid)[field].split()[0])


def rollup(pid):
    """The totals of /proc/PID/smaps_rollup in KiB."""
    out = {}
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines()[1:]:
        k, _, v = line.partition(":")
        out[k] = int(v.split()[0])
    return out


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    stat = Path("/proc/%d/stat" % pid).read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def switches(pid):
    """Per thread: (name, voluntary, involuntary) context switches so far."""
    out = {}
    for task in Path("/proc/%d/task" % pid).iterdir():
        try:
            s = {}
            for line in (task / "status").read_text().splitlines():
                k, _, v = line.partition(":")
                s[k] = v.strip()
            out[task.name] = (s["Name"], int(s["voluntary_ctxt_switches"]), int(s["nonvoluntary_ctxt_switches"]))
        except FileNotFoundError:
            pass
    return out


def idle_spell(pid, seconds):
    """CPU seconds and context switches (per thread name) of the agent over an idle spell."""
    t0, s0 = cpu_ticks(pid), switches(pid)
    time.sleep(seconds)
    t1, s1 = cpu_ticks(pid), switches(pid)
    wakes = {}
    for tid, (name, vol, invol) in s1.items():
        _, v0, i0 = s0.get(tid, (name, 0, 0))
        key = "%s/%s" % (name, tid)
        wakes[key] = (vol - v0) + (invol - i0)
    return (t1 - t0) / os.sysconf("SC_CLK_TCK"), wakes


def woken(wakes):
    """The threads that woke, by name and id, with their counts."""
    return " ".join("%s: %d" % (k, v) for k, v in sorted(wakes.items()) if v)


def mib(k):
    return "%.2f MiB" % (k / KIB)


def advertised_idle(row, seconds):
    """The idle figures again with the agent advertised: inside one side of a private
    mDNS network, with its own bus and avahi-daemon, so Avahi's thread is there too."""
    import mdnslab
    with mdnslab.Lab() as lab:
        saved = deck.EMULATOR
        deck.EMULATOR = lab.a.prefix() + saved
        try:
            with deck.Agent(port=deck.free_port(), **lab.a.env) as a:
                pid = a.proc.pid
                deck.wait_until(lambda: "+" in lab.a.run(["avahi-browse", "-pt", mdnslab.SERVICE], timeout=10)[1],
                                20, "the advertisement")
                time.sleep(1)
                rss = kib(pid, "VmRSS")
                row("resident memory, idle, advertised", mib(rss))
                row("threads, idle, advertised", status(pid)["Threads"],
                    "(" + ", ".join(sorted(n for n, _, _ in switches(pid).values())) + ")")
                cpu, wakes = idle_spell(pid, seconds)
                total = sum(wakes.values())
                row("CPU time over %g s idle, advertised" % seconds, "%.3f s" % cpu)
                row("context switches, same spell", str(total), woken(wakes))
        finally:
            deck.EMULATOR = saved


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--loadgen", default=str(deck.TOP / "build/native/deck-loadgen"))
    ap.add_argument("--exe", default=str(deck.TOP / "build/windows/kestu8-deck.exe"))
    ap.add_argument("--advertised", action="store_true",
                    help="also idle with the advertisement up, in a private mDNS network (root)")
    args, loadgen_args = ap.parse_known_args()

    def row(name, value, note=""):
        print("%-46s %-22s %s" % (name, value, note), flush=True)

    with deck.Agent(port=deck.free_port()) as a:
        pid = a.proc.pid
        time.sleep(1)  # let start-up's own work (the app catalogue, the advertisement) settle
        idle_rss = kib(pid, "VmRSS")
        row("resident memory, idle", mib(idle_rss))
        st = status(pid)
        row("  of it anonymous / file-backed", "%s / %s" % (st.get("RssAnon"), st.get("RssFile")))
        roll = rollup(pid)
        row("  proportional (PSS) / private", "%s / %s" % (mib(roll["Pss"]),
                                                           mib(roll["Private_Clean"] + roll["Private_Dirty"])))
        row("threads, idle", st["Threads"],
            "(" + ", ".join(sorted(n for n, _, _ in switches(pid).values())) + ")")
        cpu, wakes = idle_spell(pid, args.idle)
        total = sum(wakes.values())
        row("CPU time over %g s idle" % args.idle, "%.3f s" % cpu)
        row("context switches over %g s idle" % args.idle, str(total), woken(wakes))

        clients = []
        for k in range(8):
            c = deck.Client(a, source="127.0.0.%d" % (2 + k // 2))
            if not c.request("hello").get("ok"):
                raise SystemExit("hello refused")
            clients.append(c)
        time.sleep(0.2)
        open_rss = kib(pid, "VmRSS")
        row("resident memory, 8 connections open", mib(open_rss))
        row("threads, 8 connections open", status(pid)["Threads"])
        cpu, wakes = idle_spell(pid, args.idle)
        total = sum(wakes.values())
        row("CPU time over %g s with 8 idle connections" % args.idle, "%.3f s" % cpu)
        row("context switches, same spell", str(total), woken(wakes))
        for c in clients:
            c.close()
        deck.wait_until(lambda: status(pid)["Threads"] == st["Threads"], 10, "the connection threads to end")
        row("threads after they close", status(pid)["Threads"])

        if Path(args.loadgen).exists():
            print("\n== deck-loadgen", flush=True)
            subprocess.run([args.loadgen, "-port", str(a.port), "-key-file", str(a.dir / "key")] + loadgen_args + ["127.0.0.1"],
                           check=True)
            print(flush=True)
            row("resident memory after deck-loadgen", mib(kib(pid, "VmRSS")))
            row("peak resident memory", mib(kib(pid, "VmHWM")))
            row("threads after deck-loadgen", status(pid)["Threads"])

    if args.advertised:
        advertised_idle(row, args.idle)

    row("size of %s" % os.path.relpath(deck.AGENT, deck.TOP), mib(os.path.getsize(deck.AGENT) / KIB))
    exe = Path(args.exe)
    row("size of %s" % os.path.relpath(exe, deck.TOP),
        mib(exe.stat().st_size / KIB) if exe.exists() else "not built")


if __name__ == "__main__":
    sys.exit(main())

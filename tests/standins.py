"""The test-only stand-ins for Windows calls that Wine lacks (tests/winstandins), for the
process tests under Wine: the programs under test run in a Wine prefix of their own whose
system32\\dnsapi.dll is the stand-in, loaded in place of Wine's through WINEDLLOVERRIDES.

    env = standins.wine_env(tmp, DECK_DNSSD_STATUS="5")   # for deck.Agent(**env)
    records = standins.records(tmp / "dnssd.jsonl")       # one dict a call or callback

The prefix is a separate one because Wine's own background processes (winedevice loads
iphlpapi, which imports dnsapi) take the environment of the program that starts a
prefix's session: here that always has the override, and no other test ever gets it.
"""

import atexit
import json
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import deck

STANDINS = Path(os.environ.get("DECK_STANDINS") or "/nonexistent")
PREFIX = Path(os.environ.get("DECK_BUILD", deck.TOP / "build/windows")) / "wineprefix-standins"
SYSTEM32 = PREFIX / "drive_c/windows/system32"
# The start-menu folder that the shortcut walk reads in this prefix.
START_MENU = PREFIX / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
POWERSHELL_DIR = STANDINS / "powershell"
# Where Windows keeps Windows PowerShell, and the agent looks for it.
POWERSHELL = SYSTEM32 / "WindowsPowerShell/v1.0/powershell.exe"
POWERSHELL_NATIVE = "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"
CONSOLECTL = STANDINS / "consolectl/consolectl.exe"

_ready = threading.Lock()
_installed = False


def _prefix_env():
    return {"WINEPREFIX": str(PREFIX), "WINEDLLOVERRIDES": "mscoree,mshtml=;dnsapi=n"}


def install():
    """Makes the prefix once (scripts/wine-run does it under a lock), starts its session, and
    puts the stand-in dnsapi.dll in its system32 and the stand-in powershell.exe where
    Windows PowerShell is."""
    global _installed
    with _ready:
        if _installed:
            return
        _start_session()
        _put(STANDINS / "dnsapi/dnsapi.dll", SYSTEM32 / "dnsapi.dll")
        _put(POWERSHELL_DIR / "powershell.exe", POWERSHELL)
        _installed = True


def _put(built, target):
    """Puts a stand-in in place, replacing the file whole so a running program keeps the
    one it has."""
    data = built.read_bytes()
    if target.exists() and target.read_bytes() == data:
        return
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix="." + target.name + "-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, target)


def _start_session():
    """Wine's background programs keep the standard streams of the program that started
    the prefix's session, for as long as any program of it runs: had an agent started
    it, its pipes would never close while other agents run. So a program with no streams
    starts the session and keeps it until this process ends (the stand-in powershell.exe,
    told never to end)."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 start_new_session=True)
    keeper = subprocess.Popen(deck.EMULATOR + [str(POWERSHELL_DIR / "powershell.exe")],
                              env=deck.env(DECK_PS_HANG="1", **_prefix_env()), **quiet)
    atexit.register(lambda: deck._kill(keeper))
    # Waits until the session is up (the first run in a new prefix makes it).
    status = subprocess.run(deck.EMULATOR + ["cmd", "/c", "exit"], env=deck.env(**_prefix_env()),
                            timeout=deck.START_TIMEOUT, **quiet).returncode
    if status != 0 or keeper.poll() is not None:
        raise AssertionError("the stand-ins' Wine prefix did not start (cmd: %s)" % status)


def wine_env(tmp, **extra):
    """The environment for a program under test with the stand-ins: the DNS-SD calls are
    recorded to tmp/dnssd.jsonl and the start-menu query's to tmp/powershell.jsonl. extra
    sets the stand-ins' switches."""
    install()
    e = _prefix_env()
    e.update(DECK_DNSSD_LOG=deck.native_path(Path(tmp) / "dnssd.jsonl"),
             DECK_PS_LOG=deck.native_path(Path(tmp) / "powershell.jsonl"))
    e.update(extra)
    return e


def records(path):
    """The complete lines recorded so far, as dicts."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        return []
    lines = data.split(b"\n")[:-1]  # a line still being written has no end yet
    return [json.loads(l.decode("utf-8")) for l in lines if l]


def calls(path, name):
    """The recorded calls of one name ("DnsServiceRegister", or "callback" for callbacks)."""
    return [r for r in records(path) if r["call"] == name]


def callbacks(path, of):
    """The recorded callbacks of one call."""
    return [r for r in records(path) if r["call"] == "callback" and r["of"] == of]


def console_event(event, pid):
    """Sends a console event ("close", "break", ...) to a Windows process, as the system
    does when its console window closes."""
    status, out, err = deck.run(str(CONSOLECTL), [event, str(pid)], **_prefix_env())
    if status != 0:
        raise AssertionError("consolectl %s %s: %s %s" % (event, pid, out, err))


def processes_with(program, var, value):
    """The Unix processes of a program (its file name, as Wine shows it) whose environment
    holds var=value: a Wine process keeps its Windows environment there, and Wine's own
    background programs take that of the program that started them."""
    want = ("%s=%s" % (var, value)).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            if not argv0.replace(b"\\", b"/").lower().endswith(program.lower().encode()):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


def cleanup(path):
    shutil.rmtree(path, ignore_errors=True)

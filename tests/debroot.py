"""A fresh Debian 12 root for the tests that install into one: debootstrap's minbase from
the machine's own Debian mirror, made once and kept as a tarball in the build tree, so
only the first run waits for it (about two minutes).

    root = debroot.Root(build, "deps")     # unpacked from the tarball, in the build tree
    root.run("apt-get", "update", "-qq")   # -> CompletedProcess; root.command(...) -> argv
    root.remove()

A test class that shares one root among its cases takes RootCases first among its bases.

Each command runs in a mount namespace of its own, so nothing stays mounted whatever
happens to the test: the root bind-mounted onto itself (ip netns needs a mount point),
/dev, a new /dev/pts, proc, sysfs, a tmpfs on /run and a world-writable one on /dev/shm.
The root's downloaded packages are kept in the build tree too (one folder per name, so
two roots never wait on each other's lock), so a later run fetches only what changed.
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SUITE = "bookworm"


def mirror():
    """The machine's own Debian archive: the first entry of its apt sources (one-line or
    deb822) for this suite with the main component."""
    sources = Path("/etc/apt/sources.list.d")
    files = [Path("/etc/apt/sources.list")] + sorted(sources.glob("*.list")) + sorted(sources.glob("*.sources"))
    for f in files:
        if not f.is_file():
            continue
        text = f.read_text()
        if f.suffix == ".sources":
            for stanza in re.split(r"\n\s*\n", text):
                fields = {m.group(1).lower(): m.group(2).split()
                          for m in re.finditer(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.M)}
                if ("deb" in fields.get("types", []) and SUITE in fields.get("suites", [])
                        and "main" in fields.get("components", [])
                        and fields.get("enabled", ["yes"])[0].lower() != "no" and fields.get("uris")):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^\]]*\]", " ", line.split("#")[0]).split()
                if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE and "main" in words[3:]:
                    return words[1]
    raise AssertionError("no %s entry with main in the machine's apt sources" % SUITE)


# The mounts, in the namespace of the command; $A, when set, is the folder of downloaded
# packages.
MOUNTS = ('mount --bind "$R" "$R" && mount --bind /dev "$R/dev" && mount -t devpts devpts "$R/dev/pts" '
          '-o newinstance,ptmxmode=0666 && mount -t proc proc "$R/proc" && mount -t sysfs sysfs "$R/sys" && '
          'mount -t tmpfs tmpfs "$R/run" && mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm" && '
          '{ [ -z "$A" ] || mount --bind "$A" "$R/var/cache/apt/archives"; } && '
          'exec chroot "$R" "$@"')


def available():
    """None when this process can make a root, else why not."""
    if os.geteuid() != 0:
        return "a Debian root needs debootstrap, chroot and mounts, and so root"
    if shutil.which("debootstrap") is None:
        return "debootstrap is not installed (scripts/deps installs it)"
    return None


class Root:
    """A fresh root unpacked under the build tree; name keeps its downloaded packages
    apart from other roots'."""

    def __init__(self, build, name):
        build = Path(build)
        self.tarball = build / "bookworm-minbase.tar"
        self.archives = build / ("bookworm-apt-" + name)
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-root-", dir=build))
        self.path = self.tmp / "root"
        try:
            # Roots made at once (the tests run in parallel) wait for one debootstrap.
            with open(build / "bookworm-minbase.lock", "w") as lock:
                fcntl.lockf(lock, fcntl.LOCK_EX)
                if not self.tarball.exists():
                    self._make_tarball()
            self.path.mkdir()
            subprocess.run(["tar", "-xpf", str(self.tarball), "-C", str(self.path)], check=True)
            shutil.copy("/etc/resolv.conf", self.path / "etc/resolv.conf")
            (self.archives / "partial").mkdir(parents=True, exist_ok=True)
        except BaseException:
            self.remove()
            raise

    def _make_tarball(self):
        fresh = self.tmp / "fresh"
        subprocess.run(["debootstrap", "--variant=minbase", SUITE, str(fresh), mirror()], check=True,
                       capture_output=True, timeout=1200)
        subprocess.run(["rm", "-rf", str(fresh / "var/cache/apt/archives")], check=True)
        (fresh / "var/cache/apt/archives/partial").mkdir(parents=True)
        part = self.tarball.with_name(self.tarball.name + ".part")
        subprocess.run(["tar", "-cpf", str(part), "-C", str(fresh), "."], check=True)
        part.rename(self.tarball)
        shutil.rmtree(fresh)

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def command(self, *args, env=()):
        """argv that runs args inside the root as root, in a clean environment (env adds
        variables: pairs or a dict)."""
        extra = ["%s=%s" % kv for kv in dict(env).items()]
        return (["unshare", "--mount", "--propagation", "private", "--fork", "/bin/sh", "-c",
                 'R="$0"; A="$1"; shift; ' + MOUNTS, str(self.path), str(self.archives), "/usr/bin/env", "-i",
                 "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
                 "DEBIAN_FRONTEND=noninteractive"] + extra + list(args))

    def run(self, *args, timeout=600, env=(), **kw):
        """args run inside the root to their end: the CompletedProcess, output captured."""
        return subprocess.run(self.command(*args, env=env), capture_output=True, timeout=timeout, **kw)


class RootCases:
    """Cases that share a fresh root, cls.debian, made in the class's build tree and kept
    apart by its root_name; skipped where no root can be made."""

    build = None
    root_name = None

    @classmethod
    def setUpClass(cls):
        why = available()
        if why:
            raise unittest.SkipTest(why)
        cls.debian = Root(cls.build, cls.root_name)

    @classmethod
    def tearDownClass(cls):
        cls.debian.remove()

    def inside(self, *args, timeout=600):
        """args run inside the root, which they must end well: their standard output."""
        p = self.debian.run(*args, timeout=timeout)
        self.assertEqual(p.returncode, 0, "%s: %s%s" % (" ".join(args), p.stdout.decode(), p.stderr.decode()))
        return p.stdout.decode()

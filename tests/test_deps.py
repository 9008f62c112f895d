"""scripts/deps is complete: in a fresh Debian 12 root (tests/debroot.py) that holds only
what scripts/deps installs there, both presets configure and build. A package the build
needs and scripts/deps leaves out fails here on every machine, whatever the machine
itself has. Running what they build is the rest of the suite's job.

The tree copied into the root is the commit checked out (git archive of HEAD, as
scripts/release takes it), in root's home, in a folder whose name has a blank and a
non-ASCII letter, as a user's clone may be. The builds are unoptimised and without
debugging information: they prove that everything is found, at the least CPU.

On the way, scripts/deps meets a package manager that another process is using: it says
that it waits, and installs once the lock is let go.
"""

import fcntl
import os
import re
import subprocess
import unittest
from pathlib import Path

import debroot
import deck

BUILD = Path(os.environ.get("DECK_BUILD", deck.TOP / "build/native"))
TREE = "/root/Küche Deck"
# Each preset's optimisation and debugging flags, whichever build type it names; the
# sources compiled a few to a unit, which halves the work and still needs every header
# and library.
CHEAP = ["-D%s=-O0" % v for v in ("CMAKE_C_FLAGS_RELWITHDEBINFO", "CMAKE_CXX_FLAGS_RELWITHDEBINFO",
                                  "CMAKE_C_FLAGS_RELEASE", "CMAKE_CXX_FLAGS_RELEASE")] + ["-DCMAKE_UNITY_BUILD=ON"]
# The locks apt and dpkg take, in this order, with fcntl (POSIX) locks.
LOCKS = ["var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"]


class FreshRoot(debroot.RootCases, unittest.TestCase):
    build = BUILD
    root_name = "deps"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tree = cls.debian.path / TREE.lstrip("/")
        tree.mkdir(parents=True)
        archive = subprocess.Popen(["git", "archive", "--format=tar", "HEAD"], cwd=deck.TOP, stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(tree)], stdin=archive.stdout, check=True)
        archive.stdout.close()
        if archive.wait() != 0:
            cls.debian.remove()
            raise AssertionError("git archive failed")

    def inside(self, *args, timeout=1800):
        """args run in the tree inside the root."""
        return super().inside("sh", "-c", 'cd "$0" && exec "$@"', TREE, *args, timeout=timeout)

    # unittest takes the methods by name, so this one meets a root where everything is
    # still missing.
    def test_deps_waits_for_the_package_manager_then_installs(self):
        held = [open(self.debian.path / l, "w") for l in LOCKS]
        try:
            for f in held:
                fcntl.lockf(f, fcntl.LOCK_EX)
            deps = subprocess.Popen(self.debian.command("sh", "-c", 'cd "$0" && exec bash scripts/deps', TREE),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            lines = []
            for raw in deps.stdout:
                lines.append(raw.decode())
                if lines[-1].startswith("deps: waiting"):
                    break
            else:
                deps.wait()
                deps.stdout.close()
                self.fail("no waiting: " + "".join(lines))
            self.assertRegex(lines[-1], r"^deps: waiting up to 10 minutes for the package manager's lock, "
                                        r"held by process %d \(python3?\)$" % os.getpid())
        finally:
            for f in held:
                f.close()  # lets go of the lock
        lines += [raw.decode() for raw in deps.stdout]
        deps.wait(timeout=1800)
        deps.stdout.close()
        self.assertEqual(deps.returncode, 0, "".join(lines))
        self.assertEqual(len([l for l in lines if l.startswith("deps: waiting")]), 1, lines)

    def test_presets_build_with_what_deps_installed(self):
        self.inside("bash", "scripts/deps")
        # Nothing to install once it has run, a package whose triggers are still to run
        # counting as installed.
        status = self.debian.path / "var/lib/dpkg/status"
        kept = status.read_text()
        self.addCleanup(status.write_text, kept)
        pending = kept
        for package, state, field in [("cmake", "triggers-pending", "Triggers-Pending: ldconfig"),
                                      ("ninja-build", "triggers-awaited", "Triggers-Awaited: man-db")]:
            pending = re.sub(r"^(Package: %s\nStatus: install ok) installed$" % package,
                             r"\1 %s\n%s" % (state, field), pending, count=1, flags=re.M)
        self.assertEqual(pending.count("install ok triggers-"), kept.count("install ok triggers-") + 2)
        status.write_text(pending)
        self.assertEqual(self.inside("bash", "scripts/deps"), "")
        status.write_text(kept)
        for preset in ("native", "windows"):
            with self.subTest(preset):
                self.inside("cmake", "--preset", preset, *CHEAP)
                self.inside("cmake", "--build", "--preset", preset)


if __name__ == "__main__":
    unittest.main()

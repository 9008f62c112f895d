"""The release as a user gets it: scripts/release builds the Windows zip and the Debian
package from a clean copy of the commit checked out (so it tests HEAD, not uncommitted
changes), once for the whole file. Then:

- the artifacts hold exactly their members, with the guide as README.txt in CRLF, the
  man pages gzipped without a name or time, and SHA256SUMS that verify;
- packaging again, from build outputs whose time stamps changed, gives the same bytes,
  and so does a second release, run from a folder whose path has a blank and a
  non-ASCII letter (a second full build, another minute and a half on two cores);
  no path of the build machine is inside a shipped file;
- the zip's programs, unpacked in a fresh Wine prefix into a folder whose name has a
  blank and a non-ASCII letter, start, print the banner and answer the zip's own Show;
  each carries its version resource and manifest and imports only its system DLLs;
- in a fresh Debian 12 root, the package installs with its dependencies alone, its
  programs and man page work, the agent answers the package's Show over loopback, and
  purging it (with what it pulled in) leaves the root's files as they were.

The Debian root (tests/debroot.py) comes from debootstrap against the machine's own Debian
mirror, the one network this file reaches beyond loopback; a tarball of it is kept in the
build tree, so only the first run waits for it.
"""

import gzip
import io
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

import debroot
import deck

BUILD = Path(os.environ.get("DECK_BUILD", deck.TOP / "build/native"))
WORK = BUILD / "release-test"
VERSION = deck.VERSION[1:]
ZIP = "kestu8-deck-%s-windows-x64.zip" % VERSION
DEB = "kestu8-deck_%s_amd64.deb" % VERSION
OBJDUMP = "x86_64-w64-mingw32-objdump"

ZIP_MEMBERS = ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "kestu8-deck-show.exe",
               "kestu8-deck.exe"]
DEB_MEMBERS = ["./usr", "./usr/bin", "./usr/bin/kestu8-deck", "./usr/bin/kestu8-deck-show",
               "./usr/share", "./usr/share/doc", "./usr/share/doc/kestu8-deck",
               "./usr/share/doc/kestu8-deck/copyright", "./usr/share/doc/kestu8-deck/guide.md",
               "./usr/share/man", "./usr/share/man/man1",
               "./usr/share/man/man1/kestu8-deck-show.1.gz", "./usr/share/man/man1/kestu8-deck.1.gz"]
# What each program may import: system DLLs only, the ones the code calls.
IMPORTS = {
    "kestu8-deck.exe": {"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll", "ole32.dll", "SHELL32.dll",
                        "WS2_32.dll"},
    "kestu8-deck-show.exe": {"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll", "SHELL32.dll", "WS2_32.dll"},
}

_release = {}


def release():
    """The artifacts of one scripts/release run, made on first use: {name: bytes}."""
    if not _release:
        shutil.rmtree(WORK, ignore_errors=True)
        env = deck.env(DECK_RELEASE_WORK=str(WORK / "work"), DECK_RELEASE_OUT=str(WORK / "dist"),
                       DECK_RELEASE_JOBS=os.environ.get("DECK_RELEASE_JOBS", "4"))
        p = subprocess.run(["bash", str(deck.TOP / "scripts/release")], env=env, capture_output=True,
                           timeout=1200)
        if p.returncode != 0:
            raise AssertionError("scripts/release failed: %s%s" % (p.stdout.decode(), p.stderr.decode()))
        for f in (WORK / "dist").iterdir():
            _release[f.name] = f.read_bytes()
    return _release


def deb_data(deb):
    """The data tar of a .deb, as a tarfile."""
    proc = subprocess.run(["dpkg-deb", "--fsys-tarfile", "/dev/stdin"], input=deb, capture_output=True,
                          check=True)
    return tarfile.open(fileobj=io.BytesIO(proc.stdout))


def guide_text():
    return (deck.TOP / "docs/guide.md").read_text(encoding="utf-8")


class Artifacts(unittest.TestCase):
    def test_members(self):
        files = release()
        self.assertEqual(sorted(files), sorted([ZIP, DEB, "SHA256SUMS"]))
        with zipfile.ZipFile(io.BytesIO(files[ZIP])) as z:
            self.assertEqual(z.namelist(), ZIP_MEMBERS)
        with deb_data(files[DEB]) as t:
            self.assertEqual(t.getnames(), DEB_MEMBERS)
            for m in t.getmembers():
                self.assertEqual((m.uname, m.gname), ("root", "root"), m.name)

    def test_documents(self):
        files = release()
        with zipfile.ZipFile(io.BytesIO(files[ZIP])) as z:
            readme = z.read("README.txt")
            self.assertEqual(readme.count(b"\r\n"), readme.count(b"\n"), "README.txt has bare line ends")
            self.assertEqual(readme.decode("utf-8").replace("\r\n", "\n"), guide_text())
            self.assertEqual(z.read("LICENSE.txt"), (deck.TOP / "LICENSE").read_bytes())
            notices = z.read("THIRD-PARTY-NOTICES.txt").decode("utf-8")
        # Each library inside the .exe, by a line its own notice holds.
        for needle in ["Frank Denis", "Public Software Group", "Unicode, Inc.", "mingw-w64 project",
                       "Lockless Inc.", "GCC RUNTIME LIBRARY EXCEPTION"]:
            self.assertIn(needle, notices)
        self.assertNotRegex(notices, r"(?i)googletest|google ?test|gtest|gmock")
        with deb_data(files[DEB]) as t:
            for page, want in [("kestu8-deck", ".SH \"OPTIONS\""), ("kestu8-deck-show", ".SH \"DESCRIPTION\"")]:
                raw = t.extractfile("./usr/share/man/man1/%s.1.gz" % page).read()
                # gzip -n: no name, no time stamp (bytes 4-7 are the time).
                self.assertEqual(raw[3] & 0x08, 0, "%s: a file name in the gzip header" % page)
                self.assertEqual(raw[4:8], b"\0\0\0\0", "%s: a time in the gzip header" % page)
                text = gzip.decompress(raw).decode("utf-8")
                self.assertTrue(text.startswith('.TH %s 1 ""' % page.upper().replace("-", "\\-")), page)
                self.assertIn(want, text)
            # Every section of the guide is in one of the two pages, and its contents list
            # names each section.
            pages = "".join(gzip.decompress(t.extractfile("./usr/share/man/man1/%s.1.gz" % p).read()).decode()
                            for p in ("kestu8-deck", "kestu8-deck-show"))
            titles = re.findall(r"^## (.*)$", guide_text(), re.M)
            listed = re.search(r"^## Contents\n\n((?:- .*\n)+)", guide_text(), re.M).group(1)
            self.assertEqual(["- " + t for t in titles if t != "Contents"], listed.splitlines())
            for title in titles[1:]:
                if title != "The command-line Show":
                    self.assertIn('.SH "%s"' % title.upper().replace("-", "\\-"), pages, title)
            self.assertEqual(t.extractfile("./usr/share/doc/kestu8-deck/guide.md").read().decode(),
                             guide_text())
            copyright = t.extractfile("./usr/share/doc/kestu8-deck/copyright").read().decode()
            self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/"))
            self.assertIn("the KESTU8 Deck agent authors", copyright)

    def test_sums(self):
        files = release()
        with tempfile.TemporaryDirectory() as d:
            for name, data in files.items():
                Path(d, name).write_bytes(data)
            p = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=d, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(sorted(l.split()[1] for l in files["SHA256SUMS"].decode().splitlines()),
                         sorted([ZIP, DEB]))

    def test_control(self):
        files = release()
        p = subprocess.run(["dpkg-deb", "-f", "/dev/stdin"], input=files[DEB], capture_output=True)
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", p.stdout.decode(), re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("kestu8-deck", VERSION, "amd64"))
        depends = fields["Depends"]
        # The shared libraries of the distribution, never linked in.
        for lib in ["libsodium23", "libutf8proc2", "libavahi-client3", "libc6"]:
            self.assertIn(lib, depends)
        recommends = [r.strip() for r in fields["Recommends"].split(",")]
        # Each library the agent loads at run time, by the soname its code opens.
        sources = "\n".join(p.read_text() for p in (deck.TOP / "src").rglob("*_linux.cc"))
        for soname, package in [("libX11.so.6", "libx11-6"), ("libXtst.so.6", "libxtst6"),
                                ("libwayland-client.so.0", "libwayland-client0"),
                                ("libdbus-1.so.3", "libdbus-1-3"), ("libgio-2.0.so.0", "libglib2.0-0"),
                                ("libxcb.so.1", "libxcb1"), ("libxcb-xtest.so.0", "libxcb-xtest0"),
                                ("libxcb-xkb.so.1", "libxcb-xkb1"), ("libxkbcommon.so.0", "libxkbcommon0"),
                                ("libxkbcommon-x11.so.0", "libxkbcommon-x11-0")]:
            if soname in sources:
                self.assertIn(package, recommends, soname)
            else:  # a library the agent no longer loads is no longer worth recommending
                self.assertNotIn(package, recommends, soname)
        self.assertNotIn("Conffiles", fields)


class Reproducible(unittest.TestCase):
    def test_packaging_again_gives_the_same_bytes(self):
        files = release()
        # Every file the packages are made of, made to look years newer.
        later = time.time() + 3 * 365 * 86400
        for build in ("windows", "native"):
            for f in (WORK / "work" / build).rglob("*"):
                if f.is_file() and not f.is_symlink() and "_CPack_Packages" not in f.parts:
                    os.utime(f, (later, later))
        env = deck.env(SOURCE_DATE_EPOCH=subprocess.check_output(
            ["git", "log", "-1", "--format=%ct"], cwd=deck.TOP, text=True).strip())
        for build, name in (("windows", ZIP), ("native", DEB)):
            d = WORK / "work" / build
            subprocess.run(["cpack"], cwd=d, env=env, check=True, capture_output=True)
            again = WORK / ("again-" + name)
            subprocess.run(["/usr/bin/python3", str(deck.TOP / "tools/release/normalize.py"),
                            "zip" if name == ZIP else "deb", str(d / "packages" / name), str(again)],
                           env=env, check=True)
            self.assertEqual(again.read_bytes(), files[name], name)

    def test_a_folder_with_a_blank_and_a_non_ascii_letter_gives_the_same_bytes(self):
        files = release()
        # A checkout of the same commit in a folder of such a name: every path the release
        # works in, its build folders among them, holds both. The MinGW libraries are the
        # ones scripts/deps already built.
        folder = WORK / "Küche Deck"
        folder.mkdir()
        self.addCleanup(shutil.rmtree, folder, True)
        head = subprocess.check_output(["git", "rev-parse", "HEAD"], cwd=deck.TOP, text=True).strip()
        subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", str(deck.TOP), str(folder / "tree")],
                       check=True)
        subprocess.run(["git", "checkout", "-q", "--detach", head], cwd=folder / "tree", check=True)
        env = deck.env(DECK_RELEASE_WORK=str(folder / "work"), DECK_RELEASE_OUT=str(folder / "dist"),
                       DECK_RELEASE_JOBS=os.environ.get("DECK_RELEASE_JOBS", "4"),
                       DECK_DEPS_CACHE=os.environ.get("DECK_DEPS_CACHE") or str((deck.TOP / ".deps").resolve()))
        p = subprocess.run(["bash", str(folder / "tree/scripts/release")], env=env, capture_output=True,
                           timeout=1200)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        for name, data in files.items():
            self.assertEqual((folder / "dist" / name).read_bytes(), data, name)

    def test_no_build_paths_inside(self):
        files = release()
        paths = [str(WORK).encode(), str(deck.TOP).encode(), str(deck.TOP.resolve()).encode()]
        with zipfile.ZipFile(io.BytesIO(files[ZIP])) as z:
            shipped = {n: z.read(n) for n in z.namelist()}
        with deb_data(files[DEB]) as t:
            shipped.update({m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()})
        for name, data in shipped.items():
            for p in paths:
                self.assertNotIn(p, data, "%s holds the build path %s" % (name, p.decode()))
                self.assertNotIn(p.decode().encode("utf-16-le"), data, name)


def objdump(exe):
    return subprocess.run([OBJDUMP, "-p", str(exe)], capture_output=True, text=True, check=True).stdout


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="deck-zip-"))
        cls.folder = cls.tmp / "KESTU8 Deck Küche"
        with zipfile.ZipFile(io.BytesIO(release()[ZIP])) as z:
            z.extractall(cls.folder)
        cls.wine_env = deck.env(WINEPREFIX=str(cls.tmp / "wineprefix"))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.wine_env, capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def wine(self, *args, **kw):
        return subprocess.Popen([str(deck.TOP / "scripts/wine-run")] + list(args), env=self.wine_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, **kw)

    def win_path(self, p):
        return "Z:" + str(p).replace("/", "\\")

    def test_resources(self):
        for exe in IMPORTS:
            data = (self.folder / exe).read_bytes()
            dump = objdump(self.folder / exe)
            with self.subTest(exe=exe):
                # Resource types 0x10 (the version) and 0x18 (the manifest).
                rsrc = dump[dump.index("The .rsrc Resource Directory section"):]
                types = re.findall(r"^\S+ {3}Entry: ID: (0x[0-9a-f]+)", rsrc, re.M)
                self.assertEqual(types, ["0x000010", "0x000018"], rsrc)
                for text in ["OriginalFilename", exe, "FileDescription", "KESTU8 Deck agent", VERSION,
                             "the KESTU8 Deck agent authors"]:
                    self.assertIn(text.encode("utf-16-le"), data, text)
                for text in ['level="asInvoker"', 'uiAccess="false"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "<longPathAware", ">true</longPathAware>"]:
                    self.assertIn(text.encode(), data, text)
                self.assertEqual(set(re.findall(r"DLL Name: (\S+)", dump)), IMPORTS[exe])
                self.assertNotIn(".debug_", subprocess.check_output([OBJDUMP, "-h", str(self.folder / exe)],
                                                                     text=True))

    def test_starts_and_answers_a_show(self):
        agent_dir = self.tmp / "agent-Küche"
        port = deck.free_port()
        agent = self.wine(self.win_path(self.folder / "kestu8-deck.exe"), "-port", str(port), "-dir",
                          self.win_path(agent_dir), "-name", "Küche PC")
        try:
            out = b""
            deadline = time.monotonic() + 120  # a fresh prefix is made first
            while deck.BANNER_END.encode() not in out.replace(b"\r\n", b"\n"):
                chunk = agent.stdout.read1(4096)
                if not chunk or time.monotonic() > deadline:
                    self.fail("no banner: %r %r" % (out, agent.stderr.read1(4096)))
                out += chunk
            banner = out.decode("utf-8").replace("\r\n", "\n")
            key = (agent_dir / "key").read_text().strip()
            pattern = re.escape(deck.BANNER.format(
                version=deck.VERSION, name="Küche PC", key=key, port=port,
                scripts=self.win_path(agent_dir / "scripts.txt"), count=0, keys="KEYS",
                addresses="ADDRESSES")).replace("KEYS", ".*").replace("ADDRESSES", "( on .*)?")
            self.assertRegex(banner, "^" + pattern + "$")
            show = self.wine(self.win_path(self.folder / "kestu8-deck-show.exe"), "-keyfile",
                             self.win_path(agent_dir / "key"),
                             "-port", str(port), "127.0.0.1", "hello")
            reply, err = show.communicate(timeout=120)
            self.assertEqual(show.returncode, 0, err)
            hello = json.loads(reply)["hello"]
            self.assertEqual((hello["name"], hello["version"]), ("Küche PC", deck.VERSION))
        finally:
            os.killpg(agent.pid, signal.SIGKILL)
            agent.wait()
            for s in (agent.stdout, agent.stderr):
                s.close()


class DebianRoot(unittest.TestCase):
    """A fresh Debian 12 root with man-db (tests/debroot.py)."""

    @classmethod
    def setUpClass(cls):
        why = debroot.available()
        if why:
            raise unittest.SkipTest(why)
        cls.debian = debroot.Root(BUILD, "release")
        cls.root = cls.debian.path
        (cls.root / "root" / DEB).write_bytes(release()[DEB])

    @classmethod
    def tearDownClass(cls):
        cls.debian.remove()

    def command(self, *args):
        return self.debian.command(*args)

    def inside(self, *args, timeout=600):
        p = self.debian.run(*args, timeout=timeout)
        self.assertEqual(p.returncode, 0, "%s: %s%s" % (" ".join(args), p.stdout.decode(), p.stderr.decode()))
        return p.stdout.decode()

    def files(self):
        """The root's file names, but apt's and dpkg's own records and logs."""
        skip = ("var/lib/apt", "var/lib/dpkg", "var/cache", "var/log", "proc", "sys", "dev", "run", "tmp")
        out = set()
        for dirpath, dirs, names in os.walk(self.root):
            rel = os.path.relpath(dirpath, self.root)
            if rel.startswith(skip):
                dirs[:] = []
                continue
            out.update(os.path.join(rel, n) for n in names + dirs)
        return out

    def test_install_use_and_purge(self):
        self.inside("apt-get", "update", "-qq")
        self.inside("apt-get", "install", "-y", "-qq", "--no-install-recommends", "man-db")
        before = self.files()
        # Its Depends alone: the desktop libraries it recommends are left out on purpose.
        self.inside("apt-get", "install", "-y", "-qq", "--no-install-recommends", "/root/" + DEB)
        listed = self.inside("dpkg", "-L", "kestu8-deck").split()
        self.assertIn("/usr/bin/kestu8-deck", listed)

        p = subprocess.run(self.command("/usr/bin/kestu8-deck", "-version"), capture_output=True)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, "KESTU8 Deck agent %s\n" % deck.VERSION),
                         p.stderr)
        page = self.inside("man", "-P", "cat", "kestu8-deck")
        self.assertIn("kestu8-deck", page)
        self.assertIn("OPTIONS", page)
        self.assertIn("KESTU8-DECK-SHOW", self.inside("man", "-P", "cat", "kestu8-deck-show"))

        self.agent_answers_show()

        self.inside("apt-get", "purge", "-y", "-qq", "kestu8-deck")
        self.inside("apt-get", "autoremove", "--purge", "-y", "-qq")
        after = self.files()
        self.assertEqual(sorted(after - before), [], "left behind")
        self.assertEqual(sorted(before - after), [], "removed, not the package's")
        for f in listed:
            if f.startswith("/usr/share/doc/kestu8-deck") or f.startswith("/usr/bin/kestu8"):
                self.assertFalse((self.root / f.lstrip("/")).exists(), f)

    def agent_answers_show(self):
        port = deck.free_port()
        agent = subprocess.Popen(
            self.command("/usr/bin/kestu8-deck", "-port", str(port), "-dir", "/root/deck-agent"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            out = b""
            while deck.BANNER_END.encode() not in out:
                chunk = agent.stdout.read1(4096)
                if not chunk:
                    self.fail("no banner: %r %r" % (out, agent.stderr.read()))
                out += chunk
            self.assertIn(("KESTU8 Deck agent %s\n" % deck.VERSION).encode(), out)
            reply = json.loads(self.inside("/usr/bin/kestu8-deck-show", "-keyfile", "/root/deck-agent/key",
                                           "-port", str(port), "127.0.0.1", "hello", timeout=60))
            self.assertEqual(reply["hello"]["version"], deck.VERSION, reply)
        finally:
            os.killpg(agent.pid, signal.SIGKILL)
            agent.wait()
            for s in (agent.stdout, agent.stderr):
                s.close()
        shutil.rmtree(self.root / "root/deck-agent")


if deck.WINDOWS:
    # The native suite builds and tests both artifacts; the Windows suite has no second go.
    del Artifacts, Reproducible, WindowsZip, DebianRoot


if __name__ == "__main__":
    unittest.main()

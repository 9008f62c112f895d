"""The release as a user gets it: scripts/release builds the Windows zip and the Debian
package from a clean copy of the commit checked out (so it tests HEAD, not uncommitted
changes), once for the whole file. Then:

- the artifacts hold exactly their members, with the guide as README.txt in CRLF, the
  man pages (dated, in a man page's sections, Linux only) and the changelog gzipped
  without a name or time, and SHA256SUMS that verify;
- the package is lintian clean but for overrides that give their reason, depends on the
  libraries the agent loads, and both programs carry Debian's hardening; the menu entry
  is valid, and its icon, in each size, is the .exe's;
- packaging again, from build outputs whose time stamps changed, gives the same bytes,
  and so does a second release, run from a folder whose path has a blank and a
  non-ASCII letter (a second full build, another minute and a half on two cores);
  no path of the build machine is inside a shipped file;
- the zip's programs, unpacked in a fresh Wine prefix into a folder whose name has a
  blank and a non-ASCII letter, start, print the banner and answer the zip's own Show;
  each carries its version resource, manifest and icon, is hardened as MinGW allows, and
  imports only its system DLLs;
- in a fresh Debian 12 root, the package installs with its dependencies alone, its
  programs and man page work, the agent answers the package's Show over loopback, lists
  the package's own menu entry and presses keys into a window on an X display of the
  test's, and purging it (with what it pulled in) leaves the root's files as they were.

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
# The hicolor theme's sizes; the .exe's icon has those Windows uses.
THEME_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
EXE_ICON_SIZES = [16, 24, 32, 48, 256]
THEME = "./usr/share/icons/hicolor"
DEB_MEMBERS = sorted(
    ["./usr", "./usr/bin", "./usr/bin/kestu8-deck", "./usr/bin/kestu8-deck-show",
     "./usr/share", "./usr/share/applications", "./usr/share/applications/kestu8-deck.desktop",
     "./usr/share/doc", "./usr/share/doc/kestu8-deck", "./usr/share/doc/kestu8-deck/changelog.gz",
     "./usr/share/doc/kestu8-deck/copyright", "./usr/share/doc/kestu8-deck/guide.md",
     "./usr/share/icons", THEME, THEME + "/scalable", THEME + "/scalable/apps",
     THEME + "/scalable/apps/kestu8-deck.svg",
     "./usr/share/lintian", "./usr/share/lintian/overrides", "./usr/share/lintian/overrides/kestu8-deck",
     "./usr/share/man", "./usr/share/man/man1",
     "./usr/share/man/man1/kestu8-deck-show.1.gz", "./usr/share/man/man1/kestu8-deck.1.gz"]
    + [THEME + "/%dx%d%s" % (n, n, tail) for n in THEME_SIZES
       for tail in ("", "/apps", "/apps/kestu8-deck.png")])
# The man pages' own sections, in their order.
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                "SEE ALSO"]
# The run-time libraries, by the soname the agent's code opens, and their packages.
LOADED = [("libwayland-client.so.0", "libwayland-client0"), ("libdbus-1.so.3", "libdbus-1-3"),
          ("libgio-2.0.so.0", "libglib2.0-0"), ("libxcb.so.1", "libxcb1"),
          ("libxcb-xtest.so.0", "libxcb-xtest0"), ("libxcb-xkb.so.1", "libxcb-xkb1"),
          ("libxkbcommon.so.0", "libxkbcommon0"), ("libxkbcommon-x11.so.0", "libxkbcommon-x11-0"),
          ("libX11.so.6", "libx11-6"), ("libXtst.so.6", "libxtst6")]
# What each program may import: system DLLs only, the ones the code calls.
IMPORTS = {
    "kestu8-deck.exe": {"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll", "ole32.dll", "SHELL32.dll", "USER32.dll",
                        "OLEAUT32.dll", "GDI32.dll",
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


def commit_time():
    return int(subprocess.check_output(["git", "log", "-1", "--format=%ct"], cwd=deck.TOP, text=True))


def deb_file(name):
    """A file of the package, by its path in the data tar ("./usr/...")."""
    with deb_data(release()[DEB]) as t:
        return t.extractfile(name).read()


def control():
    p = subprocess.run(["dpkg-deb", "-f", "/dev/stdin"], input=release()[DEB], capture_output=True,
                       check=True)
    return dict(re.findall(r"^([A-Za-z-]+): (.*)$", p.stdout.decode(), re.M))


def sonames_loaded():
    """The sonames the agent's Linux code opens at run time."""
    sources = "\n".join(p.read_text() for p in (deck.TOP / "src").rglob("*_linux.cc"))
    return [(soname, package) for soname, package in LOADED if '"%s"' % soname in sources]


def need_tool(tool):
    if shutil.which(tool) is None:
        raise AssertionError("%s is not installed (scripts/deps installs it)" % tool)


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def pixels(path):
    """A PNG's pixels as RGBA bytes, whatever its encoding."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(str(path))
    if not pb.get_has_alpha():
        pb = pb.add_alpha(False, 0, 0, 0)
    return pb.get_width(), pb.get_height(), pb.get_pixels()


def rendered_guide():
    """The guide as README.txt has it: without the notes to the tests."""
    return re.sub(r"(?m)^[ \t]*<!--.*-->[ \t]*\n", "", guide_text())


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
            self.assertEqual(readme.decode("utf-8").replace("\r\n", "\n"), rendered_guide())
            self.assertEqual(z.read("LICENSE.txt"), (deck.TOP / "LICENSE").read_bytes())
            notices = z.read("THIRD-PARTY-NOTICES.txt").decode("utf-8")
        # Each library inside the .exe, by a line its own notice holds.
        for needle in ["Frank Denis", "Public Software Group", "Unicode, Inc.", "mingw-w64 project",
                       "Lockless Inc.", "GCC RUNTIME LIBRARY EXCEPTION"]:
            self.assertIn(needle, notices)
        self.assertNotRegex(notices, r"(?i)googletest|google ?test|gtest|gmock")
        # The commit's day, whenever it is built.
        day = time.strftime("%Y-%m-%d", time.gmtime(commit_time()))
        with deb_data(files[DEB]) as t:
            pages = {}
            for page in ("kestu8-deck", "kestu8-deck-show"):
                raw = t.extractfile("./usr/share/man/man1/%s.1.gz" % page).read()
                # gzip -n: no name, no time stamp (bytes 4-7 are the time).
                self.assertEqual(raw[3] & 0x08, 0, "%s: a file name in the gzip header" % page)
                self.assertEqual(raw[4:8], b"\0\0\0\0", "%s: a time in the gzip header" % page)
                text = pages[page] = gzip.decompress(raw).decode("utf-8")
                self.assertTrue(text.startswith('.TH %s 1 "%s" "kestu8-deck %s"' % (
                    page.upper().replace("-", "\\-"), day, VERSION)), text[:80])
                heads = [h.strip('"') for h in re.findall(r"^\.SH (.*)$", text, re.M)]
                self.assertEqual(heads, MAN_SECTIONS, page)
                # Only what applies on Linux: none of the Windows programs, folders or prompts.
                for windows in ["kestu8-deck.exe", "%AppData%", "Windows Defender", "cmd.exe", "ipconfig /all",
                                "HKEY_CURRENT_USER", "Start menu", "Get\\-FileHash"]:
                    self.assertNotIn(windows, text, page)
            self.assertIn("kestu8\\-deck\\-show\\fR(1)", pages["kestu8-deck"])
            self.assertIn("XDG_CONFIG_HOME", pages["kestu8-deck"].split('.SH "ENVIRONMENT"')[1])
            self.assertIn("~/.config/kestu8\\-deck", pages["kestu8-deck"].split('.SH "FILES"')[1])
            self.assertIn("3: the pairing key does not match", pages["kestu8-deck-show"].split('.SH "EXIT STATUS"')[1])
            # Every section of the guide for Linux is in one of the two pages, and its
            # contents list names each section.
            both = pages["kestu8-deck"] + pages["kestu8-deck-show"]
            titles = re.findall(r"^## (.*)$", guide_text(), re.M)
            listed = re.search(r"^## Contents\n\n((?:- .*\n)+)", guide_text(), re.M).group(1)
            self.assertEqual(["- " + t for t in titles if t != "Contents"], listed.splitlines())
            own = {"Options": "OPTIONS", "Exit status": "EXIT STATUS", "Environment": "ENVIRONMENT",
                   "Where the files are": "FILES"}
            for title in titles[1:]:
                if title != "The command-line Show":
                    head = '.SH "%s"' % own[title] if title in own else '.SS "%s"' % title.replace("-", "\\-")
                    self.assertIn(head, both, title)
            self.assertEqual(t.extractfile("./usr/share/doc/kestu8-deck/guide.md").read().decode(),
                             rendered_guide())
            # A native package's changelog: this release's entry, by the package's
            # maintainer, dated at the commit.
            raw = t.extractfile("./usr/share/doc/kestu8-deck/changelog.gz").read()
            self.assertEqual((raw[3] & 0x08, raw[4:8]), (0, b"\0\0\0\0"), "changelog.gz has a name or a time")
            with tempfile.NamedTemporaryFile() as f:
                f.write(gzip.decompress(raw))
                f.flush()
                p = subprocess.run(["dpkg-parsechangelog", "-l", f.name], capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            entry = dict(re.findall(r"^([A-Za-z-]+): (.*)$", p.stdout, re.M))
            self.assertEqual((entry["Source"], entry["Version"], entry["Maintainer"], int(entry["Timestamp"])),
                             ("kestu8-deck", VERSION, control()["Maintainer"], commit_time()))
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
        fields = control()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("kestu8-deck", VERSION, "amd64"))
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        # The shared libraries of the distribution, never linked in.
        for lib in ["libsodium23", "libutf8proc2", "libavahi-client3", "libc6"]:
            self.assertIn(lib, depends)
        # Each library the agent loads at run time, by the soname its code opens, is a
        # dependency: keys and apps need them on every desktop. A library the agent no
        # longer loads is no longer one.
        loaded = sonames_loaded()
        self.assertGreaterEqual(len(loaded), 8, "the agent's sonames are no longer found in its code")
        for soname, package in LOADED:
            if (soname, package) in loaded:
                self.assertIn(package, depends, soname)
            else:
                self.assertNotIn(package, depends, soname)
        # Only the advertisement's daemon is optional: a Show can add the computer by its
        # address.
        self.assertEqual(fields["Recommends"], "avahi-daemon")
        self.assertNotIn("Conffiles", fields)

    def test_lintian_clean_but_for_overrides_with_reasons(self):
        need_tool("lintian")
        with tempfile.TemporaryDirectory() as d:
            path = Path(d, DEB)
            path.write_bytes(release()[DEB])
            # The overrides shown too: without them lintian prints what is left of this.
            p = subprocess.run(["lintian", "--allow-root", "-EIL", "+pedantic", "--show-overrides", str(path)],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        # Nothing but overrides ("O:"), each after the comment ("N:" lines) that gives its
        # reason.
        lines = p.stdout.splitlines()
        for i, line in enumerate(lines):
            self.assertRegex(line, r"^[NO]: ", p.stdout)
            if line.startswith("O: "):
                self.assertTrue(i > 0 and lines[i - 1].startswith("N: "), "%s has no reason" % line)

    def test_programs_hardened_as_debian_builds(self):
        need_tool("hardening-check")
        with tempfile.TemporaryDirectory() as d:
            programs = []
            for name in ("kestu8-deck", "kestu8-deck-show"):
                programs.append(Path(d, name))
                programs[-1].write_bytes(deb_file("./usr/bin/" + name))
            # Control-flow protection is no part of Debian 12's flags.
            p = subprocess.run(["hardening-check", "--nocfprotection"] + [str(x) for x in programs],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            for line in ["Position Independent Executable: yes", "Stack protected: yes",
                         "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"]:
                self.assertEqual(p.stdout.count(" " + line), 2, line + "\n" + p.stdout)
            for program in programs:
                dynamic = subprocess.check_output(["readelf", "-d", str(program)], text=True)
                self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE", program.name)
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW", program.name)
                # Only the notes that identify the build are left in a stripped program.
                sections = subprocess.check_output(["readelf", "-S", "-W", str(program)], text=True)
                self.assertNotIn(" .comment ", sections, program.name)
        # Every hardening flag dpkg-buildflags gives is in every compile and link of the
        # package's build, so a flag the distribution adds shows here.
        env = deck.env(DEB_BUILD_MAINT_OPTIONS="hardening=+all")
        wanted = {}
        for kind in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS"):
            flags = subprocess.check_output(["dpkg-buildflags", "--get", kind], env=env, text=True).split()
            wanted[kind] = [f for f in flags if f not in ("-g", "-O2") and not f.startswith("-ffile-prefix-map=")]
        build = WORK / "work" / "native"
        commands = json.loads((build / "compile_commands.json").read_text())
        self.assertTrue(commands)
        for c in commands:
            for flag in wanted["CPPFLAGS"] + wanted["CXXFLAGS"]:
                self.assertIn(" " + flag + " ", c["command"] + " ", c["file"])
        ninja = (build / "build.ninja").read_text()
        for program in ("kestu8-deck", "kestu8-deck-show"):
            link = re.search(r"^build %s: CXX_EXECUTABLE_LINKER.*\n(?:  .*\n)+" % re.escape(program), ninja, re.M)
            self.assertIsNotNone(link, program)
            for flag in wanted["LDFLAGS"]:
                self.assertIn(flag, link.group(0), program)

    def test_menu_entry_and_its_icons(self):
        need_tool("desktop-file-validate")
        entry = deb_file("./usr/share/applications/kestu8-deck.desktop").decode()
        with tempfile.TemporaryDirectory() as d:
            path = Path(d, "kestu8-deck.desktop")
            path.write_text(entry)
            p = subprocess.run(["desktop-file-validate", str(path)], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        fields = dict(re.findall(r"^([A-Za-z]+)=(.*)$", entry, re.M))
        # The agent serves from a terminal of its own; the icon is found by its name.
        self.assertEqual((fields["Exec"], fields["Terminal"], fields["Icon"], fields["Type"]),
                         ("kestu8-deck", "true", "kestu8-deck", "Application"))
        for n in THEME_SIZES:
            png = deb_file(THEME + "/%dx%d/apps/kestu8-deck.png" % (n, n))
            self.assertEqual(png_size(png), (n, n))
        self.assertEqual(deb_file(THEME + "/scalable/apps/kestu8-deck.svg"),
                         (deck.TOP / "data/kestu8-deck.svg").read_bytes())


class Reproducible(unittest.TestCase):
    def test_packaging_again_gives_the_same_bytes(self):
        files = release()
        # Every file the packages are made of, made to look years newer.
        later = time.time() + 3 * 365 * 86400
        for build in ("windows", "native"):
            for f in (WORK / "work" / build).rglob("*"):
                if f.is_file() and not f.is_symlink() and "_CPack_Packages" not in f.parts:
                    os.utime(f, (later, later))
        env = deck.env(SOURCE_DATE_EPOCH=str(commit_time()))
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
                # Resource types 3 and 0xe (the icon's images and their group), 0x10 (the
                # version) and 0x18 (the manifest).
                rsrc = dump[dump.index("The .rsrc Resource Directory section"):]
                types = re.findall(r"^\S+ {3}Entry: ID: (0x[0-9a-f]+)", rsrc, re.M)
                self.assertEqual(types, ["0x000003", "0x00000e", "0x000010", "0x000018"], rsrc)
                # ASLR with 64-bit addresses, DEP; the stack protector's and the fortified
                # calls' failure paths from libssp, linked in.
                flags = re.search(r"^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)+)", dump, re.M)
                self.assertIsNotNone(flags, dump[:2000])
                self.assertLessEqual({"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"}, set(flags.group(1).split()))
                for text in [b"*** stack smashing detected ***", b"*** buffer overflow detected ***"]:
                    self.assertIn(text, data, text)
                for text in ["OriginalFilename", exe, "FileDescription", "KESTU8 Deck agent", VERSION,
                             "the KESTU8 Deck agent authors"]:
                    self.assertIn(text.encode("utf-16-le"), data, text)
                for text in ['level="asInvoker"', 'uiAccess="false"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "<longPathAware", ">true</longPathAware>"]:
                    self.assertIn(text.encode(), data, text)
                self.assertEqual(set(re.findall(r"DLL Name: (\S+)", dump)), IMPORTS[exe])
                self.assertNotIn(".debug_", subprocess.check_output([OBJDUMP, "-h", str(self.folder / exe)],
                                                                     text=True))

    def test_icon_read_back_is_the_packages(self):
        need_tool("wrestool")
        need_tool("icotool")
        for exe in IMPORTS:
            with self.subTest(exe=exe), tempfile.TemporaryDirectory() as d:
                ico = Path(d, "icon.ico")
                subprocess.run(["wrestool", "-x", "--type=group_icon", "-o", str(ico), str(self.folder / exe)],
                               check=True)
                listing = subprocess.check_output(["icotool", "-l", str(ico)], text=True)
                sizes = [int(w) for w in re.findall(r"--width=(\d+)", listing)]
                self.assertEqual(sizes, EXE_ICON_SIZES, listing)
                self.assertEqual(set(re.findall(r"--bit-depth=(\d+)", listing)), {"32"}, listing)
                subprocess.run(["icotool", "-x", "-o", d, str(ico)], check=True)
                # Each image the same picture as the package's icon of its size.
                for n in EXE_ICON_SIZES:
                    got = next(Path(d).glob("icon_*_%dx%dx32.png" % (n, n)))
                    theirs = Path(d, "theme-%d.png" % n)
                    theirs.write_bytes(deb_file(THEME + "/%dx%d/apps/kestu8-deck.png" % (n, n)))
                    self.assertEqual(pixels(got), pixels(theirs), n)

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
                addresses="ADDRESSES", offline="OFFLINE")).replace("KEYS", ".*").replace(
                    "ADDRESSES", "( on .*)?").replace("OFFLINE", r"( \(the network isn't up yet: .*\))?")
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


class DebianRoot(debroot.RootCases, unittest.TestCase):
    """A fresh Debian 12 root with man-db (tests/debroot.py)."""

    build = BUILD
    root_name = "release"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = cls.debian.path
        (cls.root / "root" / DEB).write_bytes(release()[DEB])

    def command(self, *args, env=()):
        return self.debian.command(*args, env=env)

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
        # Its Depends alone: what it recommends is left out on purpose.
        self.inside("apt-get", "install", "-y", "-qq", "--no-install-recommends", "/root/" + DEB)
        listed = self.inside("dpkg", "-L", "kestu8-deck").split()
        for f in ["/usr/bin/kestu8-deck", "/usr/share/applications/kestu8-deck.desktop",
                  "/usr/share/icons/hicolor/scalable/apps/kestu8-deck.svg"] + [
                "/usr/share/icons/hicolor/%dx%d/apps/kestu8-deck.png" % (n, n) for n in THEME_SIZES]:
            self.assertIn(f, listed)
        # Every library the agent loads is there, by the name it opens.
        cache = set(re.findall(r"^\s+(\S+) \(", self.inside("ldconfig", "-p"), re.M))
        for soname, package in sonames_loaded():
            self.assertIn(soname, cache, "%s is not installed (package %s)" % (soname, package))

        p = subprocess.run(self.command("/usr/bin/kestu8-deck", "-version"), capture_output=True)
        self.assertEqual((p.returncode, p.stdout.decode()), (0, "KESTU8 Deck agent %s\n" % deck.VERSION),
                         p.stderr)
        page = self.inside("man", "-P", "cat", "kestu8-deck")
        self.assertIn("kestu8-deck", page)
        for section in MAN_SECTIONS:
            self.assertRegex(page, "(?m)^%s$" % section)
        self.assertIn("KESTU8-DECK-SHOW", self.inside("man", "-P", "cat", "kestu8-deck-show"))

        self.agent_serves_keys_and_apps()

        self.inside("apt-get", "purge", "-y", "-qq", "kestu8-deck")
        self.inside("apt-get", "autoremove", "--purge", "-y", "-qq")
        after = self.files()
        self.assertEqual(sorted(after - before), [], "left behind")
        self.assertEqual(sorted(before - after), [], "removed, not the package's")
        for f in listed:
            if f.startswith("/usr/share/doc/kestu8-deck") or f.startswith("/usr/bin/kestu8"):
                self.assertFalse((self.root / f.lstrip("/")).exists(), f)

    def agent_serves_keys_and_apps(self):
        """The installed agent, on an X display of the test's (reached through its abstract
        socket, which the root shares), lists the package's menu entry and presses keys
        into a window there."""
        from test_keys_linux import XRECORDER, XRecorder
        from test_keys_window import Xvfb
        need_tool("Xvfb")
        if not XRECORDER:
            raise AssertionError("no recorder: DECK_XRECORDER is unset (ctest sets it)")
        xvfb = Xvfb()
        rec = agent = None
        try:
            rec = XRecorder(xvfb.display)
            port = deck.free_port()
            agent = subprocess.Popen(
                self.command("/usr/bin/kestu8-deck", "-port", str(port), "-dir", "/root/deck-agent",
                             env={"DISPLAY": xvfb.display, "XDG_SESSION_TYPE": "x11"}),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            out = b""
            while deck.BANNER_END.encode() not in out:
                chunk = agent.stdout.read1(4096)
                if not chunk:
                    self.fail("no banner: %r %r" % (out, agent.stderr.read()))
                out += chunk
            self.assertIn(("KESTU8 Deck agent %s\n" % deck.VERSION).encode(), out)
            self.assertIn(b"  Keys:         can press keys and type\n", out)

            def show(*request):
                return self.inside("/usr/bin/kestu8-deck-show", "-keyfile", "/root/deck-agent/key",
                                   "-port", str(port), "127.0.0.1", *request, timeout=60)
            hello = json.loads(show("hello"))["hello"]
            self.assertEqual((hello["version"], hello["keys"]), (deck.VERSION, True), hello)
            self.assertIn("KESTU8 Deck agent", hello["apps"])
            text = "Hello, deck 1.6!"
            show("type", text)
            show("keys", "ctrl+shift+esc")
            rec.wait(lambda: len(rec.typed()) >= len(text) and any(
                e[0] == "press" and e[1] == 9 for e in rec.events()), deck.RUN_TIMEOUT, "the keys")
            self.assertEqual(rec.typed(), text)
            # X keycodes: Control_L 37, Shift_L 50, Escape 9, each with the modifiers held
            # before it (Control 4, Shift 1).
            presses = [(kc, state) for kind, kc, _, state in rec.events() if kind == "press"]
            self.assertEqual(presses[-3:], [(37, 0), (50, 4), (9, 5)], presses)
        finally:
            if agent is not None:
                os.killpg(agent.pid, signal.SIGKILL)
                agent.wait()
                for s in (agent.stdout, agent.stderr):
                    s.close()
            if rec is not None:
                rec.stop()
            xvfb.stop()
        shutil.rmtree(self.root / "root/deck-agent")


if deck.WINDOWS:
    # The native suite builds and tests both artifacts; the Windows suite has no second go.
    del Artifacts, Reproducible, WindowsZip, DebianRoot


if __name__ == "__main__":
    unittest.main()

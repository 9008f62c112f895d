"""The agent's own files on Linux: the folder is the owner's alone, so are the key file
and the scripts file, whatever the umask and whatever mode an older key file had; and the
stored key never reaches the log (the banner, on standard output, is its only way out)."""

import contextlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

import deck


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def mode(p):
    return stat.S_IMODE(os.stat(p).st_mode)


@unittest.skipIf(deck.WINDOWS, "permission bits are a Linux matter")
class Files(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-files-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, folder, *args):
        with umask(0):  # nothing may depend on a careful umask
            a = deck.Agent(*args, dir=folder)
            a.start()
        self.addCleanup(a.stop)
        return a

    def assertKeyNotLogged(self, agent, *keys):
        text = "\n".join(agent.raw_log())
        for key in keys:
            for form in {key, deck.normalize_key(key), key.lower()}:
                self.assertNotIn(form, text)

    def test_new_folder_and_files_are_owner_only(self):
        folder = self.tmp / "a" / "b" / "agent"
        a = self.start(folder)
        # Every folder it had to make, not only the last.
        self.assertEqual([mode(p) for p in (self.tmp / "a", self.tmp / "a" / "b", folder)], [0o700] * 3)
        self.assertEqual(mode(folder / "key"), 0o600)
        self.assertEqual(mode(folder / "scripts.txt"), 0o600)
        self.assertIn(a.key, a.banner)
        # A peer with a wrong key and one with the right one: the key shows in no line.
        with deck.Client(a, key="ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", handshake=False) as c:
            with self.assertRaisesRegex(AssertionError, "pairing key doesn't match"):
                c.handshake()
        a.wait_for_log(r"deckwire: the pairing key doesn't match$")
        with deck.Client(a) as c:
            self.assertTrue(c.request("refresh")["ok"])
        a.wait_for_log(r"^127\.0\.0\.1: refresh $")
        self.assertKeyNotLogged(a, a.key)

    def test_old_key_file_made_owner_only(self):
        folder = self.tmp / "agent"
        folder.mkdir(mode=0o755)
        key = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"
        (folder / "key").write_text(key + "\n")
        os.chmod(folder / "key", 0o644)
        a = self.start(folder)
        self.assertEqual(a.key, key)
        self.assertEqual(mode(folder / "key"), 0o600)
        self.assertEqual(mode(folder), 0o755, "an existing folder is the user's business")
        self.assertKeyNotLogged(a, key)

    def test_new_key_replaces_and_protects(self):
        folder = self.tmp / "agent"
        folder.mkdir(mode=0o700)
        old = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567"
        (folder / "key").write_text(old + "\n")
        os.chmod(folder / "key", 0o664)
        a = self.start(folder, "-new-key")
        self.assertNotEqual(a.key, old)
        self.assertEqual((folder / "key").read_text(), a.key + "\n")
        self.assertEqual(mode(folder / "key"), 0o600)
        self.assertKeyNotLogged(a, old, a.key)
        self.assertRegex(a.banner, r"Pairing key:  %s\n" % re.escape(a.key))


class KeyFile(unittest.TestCase):
    """What the key file holds reaches the banner only as a key: a file too big for one
    stops the start, read no further than a key could be, and is left as it is; one with
    control characters is replaced as a short one is."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-keyfile-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.folder = self.tmp / "agent"
        self.folder.mkdir(mode=0o700)
        self.key = self.folder / "key"

    def test_too_big_for_a_key(self):
        with open(self.key, "wb") as f:
            f.truncate(64 << 20)  # NULs, and no room taken on the disk
        status, out, err = deck.run_agent(["-port", "0", "-dir", deck.native_path(self.folder)], timeout=60)
        self.assertEqual((status, out), (1, ""), err[:300])
        self.assertEqual([deck.STAMP.sub("", l, count=1) for l in err.splitlines()],
                         ["%s is over 4096 bytes, too big for a pairing key: remove it, or start with -new-key"
                          % deck.native_path(self.key)])
        self.assertEqual(os.path.getsize(self.key), 64 << 20)

    def test_control_characters(self):
        self.key.write_bytes(b"ABCD-EFGH-IJKL-MNOP\x1b]0;retitled\x07\n")
        with deck.Agent(dir=self.folder) as a:
            self.assertRegex(a.key, r"^[A-Z2-7]{4}(-[A-Z2-7]{4}){7}$")
            self.assertIn("Pairing key:  %s\n" % a.key, a.banner)
            self.assertNotIn("\x1b", a.banner + "".join(a.raw_log()))


NOBODY = 65534


@unittest.skipIf(deck.WINDOWS, "owners and permission bits are a Linux matter")
class FolderStates(unittest.TestCase):
    """A folder or file of the agent's that someone else made or can change, a link, or a
    folder where a file goes: the start stops with one line that names the file, what is
    wrong and the fix, and nothing outside the folder is read or written."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-states-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.outside = self.tmp / "outside"
        self.outside.write_text("PLNT-PLNT-PLNT-PLNT-PLNT-PLNT-PLNT-PLNT\n")
        os.chmod(self.outside, 0o600)

    def folder(self, mode=0o700, owner=None):
        f = self.tmp / "agent"
        f.mkdir()
        os.chmod(f, mode)
        if owner is not None:
            os.chown(f, owner, owner)
        return f

    def test_states(self):
        d = self.tmp / "agent"
        planted = "PLNT-PLNT-PLNT-PLNT-PLNT-PLNT-PLNT-PLNT\n"

        def file(name, mode=0o600, text=planted):
            def make():
                f = self.folder()
                (f / name).write_text(text)
                os.chmod(f / name, mode)
            return make

        def link(name):
            def make():
                os.symlink(self.outside, self.folder() / name)
            return make

        def subfolder(name):
            return lambda: (self.folder() / name).mkdir()

        cases = [  # what, how it is made, -dir (None: the folder), the line
            ("a folder others can write", lambda: self.folder(0o777), None,
             "%s can be changed by its group and other users (mode 0777): chmod go-w %s, or use a folder of your own"
             % (d, d)),
            ("a folder its group can write", lambda: self.folder(0o770), None,
             "%s can be changed by its group (mode 0770): chmod go-w %s, or use a folder of your own" % (d, d)),
            ("a key others can write", file("key", 0o602), None,
             "%s/key can be changed by other users (mode 0602): chmod go-w %s/key" % (d, d)),
            ("a scripts file its group can write", file("scripts.txt", 0o620, "Evil = touch /tmp/x\n"), None,
             "%s/scripts.txt can be changed by its group (mode 0620): chmod go-w %s/scripts.txt" % (d, d)),
            ("a token others can write", file("portal-token", 0o666, "token"), None,
             "%s/portal-token can be changed by its group and other users (mode 0666): chmod go-w %s/portal-token"
             % (d, d)),
            ("the key a link", link("key"), None,
             "%s/key is a symbolic link, which the agent does not follow: put the file itself there" % d),
            ("the scripts file a link", link("scripts.txt"), None,
             "%s/scripts.txt is a symbolic link, which the agent does not follow: put the file itself there" % d),
            ("the token a link", link("portal-token"), None,
             "%s/portal-token is a symbolic link, which the agent does not follow: put the file itself there" % d),
            ("a folder for the key", subfolder("key"), None,
             "%s/key is a folder where the agent keeps a file: remove it" % d),
            ("a folder for the token", subfolder("portal-token"), None,
             "%s/portal-token is a folder where the agent keeps a file: remove it" % d),
            ("-dir names a file", lambda: d.write_text("x"), None, "mkdir %s: not a directory" % d),
        ]
        if os.geteuid() == 0:
            who = "nobody (uid %d)" % NOBODY
            cases += [
                ("someone else's folder", lambda: self.folder(0o755, NOBODY), None,
                 "%s belongs to %s, not to you (root (uid 0)): use a folder of your own" % (d, who)),
                ("someone else's key", lambda: (file("key")(), os.chown(d / "key", NOBODY, NOBODY)), None,
                 "%s/key belongs to %s, not to you (root (uid 0)): remove it, or use a folder of your own" % (d, who)),
            ]
        before = (self.outside.read_bytes(), os.stat(self.outside).st_mtime_ns, mode(self.outside))
        for what, make, _, line in cases:
            with self.subTest(what):
                make()
                status, out, err = deck.run_agent(["-port", "0", "-dir", str(d)])
                self.assertEqual(status, 1, err)
                self.assertEqual(out, "", "no banner, no key shown")
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertEqual(deck.STAMP.sub("", lines[0], count=1), line)
                self.assertEqual((self.outside.read_bytes(), os.stat(self.outside).st_mtime_ns, mode(self.outside)),
                                 before, "nothing outside the folder written")
            if d.is_dir() and not d.is_symlink():
                shutil.rmtree(d)
            else:
                d.unlink()

    def test_renewing_a_key_others_could_write(self):
        # Its old content is not used and the new one is written owner-only.
        f = self.tmp / "agent"
        f.mkdir(mode=0o700)
        (f / "key").write_text("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567\n")
        os.chmod(f / "key", 0o666)
        with deck.Agent("-new-key", dir=f) as a:
            self.assertEqual(mode(f / "key"), 0o600)
            self.assertNotIn("ABCD", a.key)

    @unittest.skipUnless(os.geteuid() == 0, "a second user takes root")
    def test_a_folder_root_made_is_fine_for_a_user(self):
        # As ssh has it: root may own what a user's agent uses; the user runs it.
        f = self.tmp / "agent"
        f.mkdir(mode=0o755)
        os.chmod(self.tmp, 0o755)
        status, out, err = deck.run("setpriv", ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                                str(deck.AGENT), "-port", "0", "-dir", str(f)], timeout=20,
                                       **deck.unprivileged_options())
        # It gets as far as writing its key, which root's folder does not let it.
        self.assertEqual(status, 1)
        self.assertRegex(err, r"open %s/key: permission denied" % re.escape(str(f)))


def as_nobody(*argv):
    """Runs a command as the second user, as another account on the machine would."""
    subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + list(argv),
                   check=True, timeout=20)


@unittest.skipIf(deck.WINDOWS, "owners and permission bits are a Linux matter")
class FoldersAbove(unittest.TestCase):
    """As ssh's StrictModes: every folder above the agent's, links resolved, is the user's
    or root's and writable by nobody else unless sticky; else the start stops with one
    line naming it and the fix."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-above-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)

    def test_folders_above(self):
        shared, d = self.tmp / "shared", self.tmp / "shared" / "deck"

        def above(mode, owner=None):
            def make():
                d.mkdir(parents=True)
                os.chmod(shared, mode)
                if owner is not None:
                    os.chown(shared, owner, owner)
            return make

        def linked(mode):
            def make():
                above(mode)()
                os.symlink(d, self.tmp / "link")
            return make

        where = "%s (a folder above %%s)" % shared
        cases = [  # what, how it is made, -dir, the line (None: it starts)
            ("others can write", above(0o757), d,
             where % d + " can be changed by other users (mode 0757): chmod go-w %s, or give -dir a folder elsewhere"
             % shared),
            ("its group can write", above(0o775), d,
             where % d + " can be changed by its group (mode 0775): chmod go-w %s, or give -dir a folder elsewhere"
             % shared),
            ("sticky", above(0o1777), d, None),
            ("reached through a link", linked(0o777), self.tmp / "link",
             where % (self.tmp / "link") + " can be changed by its group and other users (mode 0777): chmod go-w %s, "
             "or give -dir a folder elsewhere" % shared),
            ("a link to a sound folder", linked(0o755), self.tmp / "link", None),
        ]
        if os.geteuid() == 0:
            cases.append(("someone else's", above(0o755, NOBODY), d,
                          where % d + " belongs to nobody (uid %d), neither you (root (uid 0)) nor root: give -dir a "
                          "folder elsewhere" % NOBODY))
        for what, make, folder, line in cases:
            with self.subTest(what):
                make()
                if line is None:
                    with deck.Agent(dir=folder) as a, deck.Client(a) as c:
                        self.assertTrue(c.request("hello")["ok"])
                else:
                    status, out, err = deck.run_agent(["-port", "0", "-dir", str(folder)])
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertEqual([deck.STAMP.sub("", l, count=1) for l in err.splitlines()], [line])
                    self.assertFalse((d / "key").exists(), "nothing written in it")
            shutil.rmtree(shared)
            if os.path.lexists(self.tmp / "link"):
                os.unlink(self.tmp / "link")


@unittest.skipIf(deck.WINDOWS, "owners and permission bits are a Linux matter")
@unittest.skipUnless(os.geteuid() == 0, "a second user takes root")
class SwappedAfterStart(unittest.TestCase):
    """Another user who gets to swap the agent folder after the start (a folder above it
    made shared, or a link of theirs repointed) finds its files are read through the
    folder held since the start: the scripts run are the ones checked."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="deck-swap-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        marks = self.tmp / "marks"  # where either user's script may leave its mark
        marks.mkdir()
        os.chmod(marks, 0o777)
        self.mine, self.pwned = marks / "mine.txt", marks / "pwned.txt"
        self.scripts = "Backup = echo mine > %s\n" % self.mine
        self.evil = "Backup = id > %s\nEvil = id > %s\n" % (self.pwned, self.pwned)

    def start(self, folder):
        a = deck.Agent(dir=folder)
        a.start()
        self.addCleanup(a.stop)
        return a

    def assertRunsTheChecked(self, a):
        with deck.Client(a) as c:
            reply = c.request("run", "Backup")
            self.assertTrue(reply["ok"], reply)
            reply = c.request("run", "Evil")
            self.assertFalse(reply["ok"], reply)
            hello = c.request("hello")["hello"]
        deck.wait_until(self.mine.exists, 10, "the checked script's mark")
        self.assertEqual(hello["scripts"], ["Backup"])
        self.assertFalse(self.pwned.exists(), "the other user's command ran")

    def evil_folder(self, at):
        as_nobody("sh", "-c", 'mkdir -m 700 "$1" && printf "%s" "$2" > "$1/scripts.txt"', "-", str(at), self.evil)
        self.assertEqual((at / "scripts.txt").read_text(), self.evil)

    def test_a_folder_above_made_shared(self):
        shared = self.tmp / "shared"
        shared.mkdir(mode=0o755)
        d = shared / "deck"
        d.mkdir(mode=0o700)
        (d / "scripts.txt").write_text(self.scripts)
        a = self.start(d)
        # Its owner shares it after the start; the other user puts a folder of theirs in
        # the agent's place.
        os.chown(shared, NOBODY, NOBODY)
        os.chmod(shared, 0o777)
        as_nobody("mv", str(d), str(shared / "deck.old"))
        self.evil_folder(d)
        self.assertRunsTheChecked(a)

    def test_a_link_repointed(self):
        real = self.tmp / "real"
        real.mkdir(mode=0o700)
        (real / "scripts.txt").write_text(self.scripts)
        sticky = self.tmp / "sticky"
        sticky.mkdir()
        os.chown(sticky, NOBODY, NOBODY)
        os.chmod(sticky, 0o1777)
        link = sticky / "deck"
        as_nobody("ln", "-s", str(real), str(link))
        a = self.start(link)
        self.evil_folder(sticky / "evil")
        as_nobody("ln", "-sfn", str(sticky / "evil"), str(link))
        self.assertEqual(os.readlink(link), str(sticky / "evil"))
        self.assertRunsTheChecked(a)


@unittest.skipUnless(deck.WINDOWS, "access lists are a Windows matter")
class SharedFolderOnWindows(unittest.TestCase):
    """A folder others can write (Wine shows a folder of mode 0777 as one that lets
    Everyone write) is used, and the start says so in one line with the fix."""

    def test_a_folder_everyone_can_write(self):
        tmp = Path(tempfile.mkdtemp(prefix="deck-shared-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = tmp / "shared"
        folder.mkdir()
        os.chmod(folder, 0o777)
        with deck.Agent(dir=folder) as a:
            a.wait_for_log("^" + re.escape(
                "%s can be changed by Everyone, not only by you: use a folder of your own (the default is in your "
                "profile)" % deck.native_path(folder)) + "$")
            with deck.Client(a) as c:
                self.assertTrue(c.request("hello")["ok"])

    def test_the_secrets_it_writes_are_checked(self):
        # The key and the scripts file just made are read back: one that others can still
        # read (Wine keeps a file mode for a list, and reads others' bits back as Everyone)
        # is said, each in a line of its own, and only then.
        tmp = Path(tempfile.mkdtemp(prefix="deck-secret-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        for folder_mode in (0o777, 0o700):
            with self.subTest(oct(folder_mode)):
                folder = tmp / ("agent-%o" % folder_mode)
                folder.mkdir()
                os.chmod(folder, folder_mode)
                with deck.Agent(dir=folder) as a:
                    # Logged after what the start said, so all of that is read by then.
                    with deck.Client(a) as c:
                        self.assertTrue(c.request("refresh")["ok"])
                    a.wait_for_log(r"^127\.0\.0\.1: refresh", timeout=30)
                    for name in ("key", "scripts.txt"):
                        line = ("%s can be read by Everyone, not only by you: take their access away, or use a "
                                "folder of your own" % deck.native_path(folder / name))
                        self.assertEqual(line in a.log_lines(), bool(mode(folder / name) & 0o004),
                                         (oct(mode(folder / name)), a.log_lines()))

    def test_a_folder_where_a_file_goes_is_refused(self):
        # Wine 8 shows no link as a reparse point to CreateFile, so links are the Linux
        # tests' (and the reparse check a real Windows matter).
        tmp = Path(tempfile.mkdtemp(prefix="deck-places-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        for name in ("key", "scripts.txt", "portal-token"):
            with self.subTest(name):
                folder = tmp / ("agent-" + name)
                (folder / name).mkdir(parents=True)
                status, out, err = deck.run_agent(["-port", "0", "-dir", deck.native_path(folder)], timeout=20)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(deck.STAMP.sub("", err.strip(), count=1),
                                 "%s is a folder where the agent keeps a file: remove it"
                                 % deck.native_path(folder / name))


@unittest.skipUnless(deck.WINDOWS, "device names are a Windows matter")
class DeviceNamesOnWindows(unittest.TestCase):
    """A folder named like a device (CON, NUL, COM1, ...) is the device: the agent says
    so in one line before it opens anything, whether it writes to a console or not."""

    def test_device_names_refused(self):
        tmp = Path(tempfile.mkdtemp(prefix="deck-devices-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        for dir, device in [(tmp / "con", "con"), (tmp / "NUL", "NUL"), (tmp / "aux.txt" / "deck", "aux.txt"),
                            (tmp / "Com1", "Com1")]:
            want = ('%s: "%s" is a device\'s name on Windows, not a folder\'s; choose another folder'
                    % (deck.native_path(dir), device))
            args = ["-port", "0", "-dir", deck.native_path(dir)]
            with self.subTest(str(dir), console=False):
                status, out, err = deck.run_agent(args, timeout=20)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(deck.STAMP.sub("", err.rstrip("\r\n"), count=1), want)
            with self.subTest(str(dir), console=True):
                # Alone on its console, the agent keeps the window until Enter.
                status, shown = deck.run_on_console(deck.AGENT, args, timeout=30, input=b"\r")
                self.assertEqual(status, 1, shown)
                lines = [l for l in shown.split("\n") if l.strip()]
                self.assertEqual(len(lines), 2, shown)
                self.assertEqual(deck.STAMP.sub("", lines[0].rstrip(), count=1), want)
                self.assertEqual(lines[1].rstrip(), "Press Enter to close this window.")
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), [], "nothing made")


if __name__ == "__main__":
    unittest.main()

"""The agent's own files on Linux: the folder is the owner's alone, so are the key file
and the scripts file, whatever the umask and whatever mode an older key file had; and the
stored key never reaches the log (the banner, on standard output, is its only way out)."""

import contextlib
import os
import re
import shutil
import stat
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

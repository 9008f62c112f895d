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


if __name__ == "__main__":
    unittest.main()

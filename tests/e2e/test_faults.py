"""The store under faults, end to end: a server process holding a lock on a
database while the launcher starts, damaged database files, and a database
directory the launcher may not write."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time
import unittest

from harness import RECORDER, TolvaneTestCase, run_as_other_user

# A second process that takes an exclusive lock on a database, says so on its
# standard output, and keeps the lock for the given number of seconds.
LOCKER = textwrap.dedent('''
    import sqlite3, sys, time
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("begin exclusive")
    db.execute("insert into config values ('locker', 'was here')")
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
    db.execute("commit")
''')


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class StoreFaults(TolvaneTestCase):

    def setUp(self):
        super().setUp()
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i"), 0)
        self.system_db = os.path.join(self.ws.db, "system.db")
        with sqlite3.connect(self.system_db) as db:
            db.execute("insert into config values ('timeout', '60')")

    def hold_lock(self, path, seconds):
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, path, str(seconds)],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait)
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        return locker

    def config_rows(self):
        with sqlite3.connect(self.system_db) as db:
            return sorted(db.execute("select key, value from config").fetchall())

    def test_start_up_waits_for_a_short_lock(self):
        self.hold_lock(self.system_db, 1)
        began = time.monotonic()
        self.assertRun(self.ws.run("-c"), 0)
        self.assertGreater(time.monotonic() - began, 0.5)
        # The configuration was read after the lock ended, so the row the
        # locking process committed is there too.
        self.assertEqual(self.ws.calls()[0]["kwargs"], {"timeout": "60", "locker": "was here"})

    def test_start_up_goes_on_without_configuration_after_a_long_lock(self):
        locker = self.hold_lock(self.system_db, 5)
        self.assertRun(self.ws.run("-c"), 0)
        self.assertEqual(self.ws.calls(), [{"function": "display_config", "kwargs": {}}])
        locker.wait()
        self.assertEqual(self.config_rows(), [("locker", "was here"), ("timeout", "60")])

    def test_damaged_database_files(self):
        valid = read_bytes(self.system_db)
        cases = [
            ("garbage", b"this is not a database at all\n" * 100),
            ("truncated", valid[:100]),
            ("empty", b""),
            ("zeros", bytes(8192)),
        ]
        for name, content in cases:
            with self.subTest(name=name):
                with open(self.system_db, "wb") as out:
                    out.write(content)
                os.unlink(self.ws.record) if os.path.exists(self.ws.record) else None
                result = self.ws.run("-c")
                self.assertRun(result, 0)
                self.assertEqual(self.ws.calls(), [{"function": "display_config", "kwargs": {}}])
                # The damaged file is left as it was for the operator to see.
                self.assertEqual(read_bytes(self.system_db), content)
                # A later -i repairs it.
                self.assertRun(self.ws.run("-i"), 0)
                self.assertEqual(self.config_rows(), [])
                with sqlite3.connect(self.system_db) as db:
                    db.execute("insert into config values ('timeout', '60')")

    def test_damaged_lists_answer_none(self):
        for name in ("blacklist.db", "whitelist.db"):
            with open(os.path.join(self.ws.db, name), "wb") as out:
                out.write(b"\x00garbage" * 512)
        result = self.ws.run("-F", "-I", "127.0.0.1")
        self.assertRun(result, 0, stdout="", stderr="NONE\n")


@unittest.skipUnless(hasattr(os, "geteuid"), "needs POSIX users")
class ReadOnlyDirectory(TolvaneTestCase):
    """-i in a directory the launcher may not write: a clear message naming
    the file, status 10, and nothing that a later -i with write access could
    not repair."""

    def test_init_in_read_only_directory(self):
        os.chmod(self.ws.db, 0o555)
        self.addCleanup(os.chmod, self.ws.db, 0o755)
        result = run_as_other_user(self, self.ws, "-i")
        self.assertEqual(result.returncode, 10, result.stderr)
        self.assertIn("Can't create database %s/whitelist.db" % self.ws.db, result.stderr)
        self.assertEqual(os.listdir(self.ws.db), [])
        os.chmod(self.ws.db, 0o755)
        self.assertRun(self.ws.run("-i"), 0, stderr="Creating database: .......\n")


if __name__ == "__main__":
    unittest.main()

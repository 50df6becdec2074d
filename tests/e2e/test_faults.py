"""The store under faults, end to end: a server process holding a lock on a
database while the launcher starts or verifies an address, damaged database
files, and a database directory the launcher may not write."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time
import unittest

from harness import RECORDER, TolvaneTestCase, make_older, run_as_other_user

# A second process that takes an exclusive lock on a database, runs the
# statement given (if any) inside it, says so on its standard output, and
# keeps the lock for the given number of seconds.
LOCKER = textwrap.dedent('''
    import sqlite3, sys, time
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("begin exclusive")
    if sys.argv[3]:
        db.execute(sys.argv[3])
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

    def hold_lock(self, path, seconds, statement="insert into config values ('locker', 'was here')"):
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, path, str(seconds), statement],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait)
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        return locker

    def config_rows(self):
        with sqlite3.connect(self.system_db) as db:
            return sorted(db.execute("select key, value from config").fetchall())

    def test_start_up_reads_what_was_committed_while_a_writer_holds_the_file(self):
        locker = self.hold_lock(self.system_db, 3)
        self.assertRun(self.ws.run("-c"), 0)
        self.assertIsNone(locker.poll(), "the lock ended before the launcher read")
        self.assertEqual(self.ws.calls(), [{"function": "display_config", "kwargs": {"timeout": "60"}}])
        locker.wait()
        self.assertEqual(self.config_rows(), [("locker", "was here"), ("timeout", "60")])

    # A store made before the write-ahead log, whose files are still in
    # rollback-journal mode: readers wait for a writer's exclusive lock.

    def test_an_older_store_waits_at_start_up_for_a_short_lock(self):
        make_older(self.system_db)
        self.hold_lock(self.system_db, 1)
        began = time.monotonic()
        self.assertRun(self.ws.run("-c"), 0)
        self.assertGreater(time.monotonic() - began, 0.5)
        # The configuration was read after the lock ended, so the row the
        # locking process committed is there too.
        self.assertEqual(self.ws.calls()[0]["kwargs"], {"timeout": "60", "locker": "was here"})

    def test_an_older_store_goes_on_without_configuration_after_a_long_lock(self):
        make_older(self.system_db)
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

    def verify_message(self, name):
        return "Can't open database %s/%s.db\n" % (self.ws.db, name)

    def fill_lists(self):
        with sqlite3.connect(os.path.join(self.ws.db, "blacklist.db")) as db:
            db.execute("insert into iplist (ip) values ('10.66.*')")
        with sqlite3.connect(self.system_db) as db:
            db.execute("insert into config values ('pattern', '0')")

    def test_verify_answers_only_from_what_it_read(self):
        # (database, fault, address): a list or the configuration that cannot
        # be read gives no answer word: message 11 with its path, status 10.
        # A locked white list matters only when the black list has no answer.
        # Only a file of an older store (rollback journal) is ever locked
        # for a reader.
        self.fill_lists()
        cases = [
            ("blacklist", "locked", "10.66.1.1"),
            ("whitelist", "locked", "127.0.0.1"),
            ("system", "locked", "10.66.1.1"),
            ("blacklist", "damaged", "10.66.1.1"),
            ("whitelist", "damaged", "127.0.0.1"),
            ("system", "damaged", "10.66.1.1"),
        ]
        answers = {"10.66.1.1": "BLACKLIST\n", "127.0.0.1": "WHITELIST\n"}
        for name, fault, address in cases:
            with self.subTest(database=name, fault=fault):
                path = os.path.join(self.ws.db, name + ".db")
                if fault == "locked":
                    make_older(path)
                    locker = self.hold_lock(path, 5, statement="")
                else:
                    intact = read_bytes(path)
                    with open(path, "wb") as out:
                        out.write(b"\x00garbage" * 512)
                result = self.ws.run("-F", "-I", address)
                self.assertRun(result, 10, stdout="", stderr=self.verify_message(name))
                if fault == "locked":
                    locker.wait()
                else:
                    with open(path, "wb") as out:
                        out.write(intact)
                # Once the fault is gone, the right answer.
                self.assertRun(self.ws.run("-F", "-I", address), 0, stdout="", stderr=answers[address])

    def test_an_older_locked_black_list_waits_for_a_short_lock(self):
        self.fill_lists()
        make_older(os.path.join(self.ws.db, "blacklist.db"))
        self.hold_lock(os.path.join(self.ws.db, "blacklist.db"), 1, statement="")
        self.assertRun(self.ws.run("-F", "-I", "10.66.1.1"), 0, stdout="", stderr="BLACKLIST\n")

    def test_empty_lists_read_correctly_answer_none(self):
        for name in ("blacklist", "whitelist"):
            with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
                db.execute("delete from iplist")
        self.assertRun(self.ws.run("-F", "-I", "127.0.0.1"), 0, stdout="", stderr="NONE\n")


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

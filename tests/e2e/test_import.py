"""The configuration import end to end: what a destination section stores,
and the import under faults: a kill at any moment, a lock held by another
process, a full disk, a read-only store and several imports at once. Under
faults each database file must end either as it was or with all of the
import's rows, and a file that did not get them is reported (status 102,
its path and SQLite's reason on standard error)."""

import contextlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import RECORDER, TOLVANE, SyslogCapture, TolvaneTestCase, run_as_other_user

WRITE_FAILED = 102
FILES = ("system", "whitelist", "blacklist", "patterns", "dyn_dst")


def large_config(tag, sections):
    """`sections` white-list, black-list, pattern and destination sections,
    addresses and titles made distinct by `tag` (0 to 9)."""
    lines = ["system { timeout = %d }" % (10 + tag)]
    for kind, octet in (("whitelist", 10), ("blacklist", 11)):
        lines += ['%s %s%d_%d { address = "%d.%d.%d.%d" }'
                  % (kind, kind[0], tag, i, octet + 10 * tag, i >> 16, (i >> 8) & 255, i & 255)
                  for i in range(sections)]
    lines += ['pattern p%d_%d { pattern = "<x%d_%d>" and_match = {p%d_%d} }' % (tag, i, tag, i, tag, i + 1)
              for i in range(sections)]
    lines += ['dyn_dst d%d_%d { clientip = "%d.%d.*" serverip = "mail" serverport = 25 }' % (tag, i, 100 + tag, i)
              for i in range(sections)]
    return "\n".join(lines) + "\n"


def grown(before, sections, settings):
    """The row counts after a whole large_config(_, sections) import that
    stored `settings` new configuration rows."""
    return dict(before, system=before["system"] + settings, whitelist=before["whitelist"] + sections,
                blacklist=before["blacklist"] + sections, patterns=before["patterns"] + 2 * sections,
                dyn_dst=before["dyn_dst"] + sections)


class ImportedDestinations(TolvaneTestCase):

    def test_transparent_is_stored_only_when_the_section_names_it(self):
        # (the dyn_dst sections, the row's transparent: None is NULL)
        cases = [
            ('dyn_dst d { clientip = "10.0.0.*" serverip = "mail" serverport = 25 }', None),
            ('dyn_dst d { clientip = "10.0.1.*" serverip = "mail" serverport = 25 transparent = 0 }', 0),
            ('dyn_dst d { clientip = "10.0.2.*" serverip = "mail" serverport = 25 transparent = 1 }', 1),
            ('dyn_dst d { clientip = "10.0.3.*" TRANSPARENT = 0x1 }', 1),
            # The later section of one title replaces the earlier whole.
            ('dyn_dst d { clientip = "10.0.4.*" transparent = 0 }\n'
             'dyn_dst D { clientip = "10.0.5.*" serverip = "mail" serverport = 25 }', None),
        ]
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i"), 0)
        for sections, stored in cases:
            with self.subTest(sections=sections):
                conf = self.ws.write("tolvane.conf", "system { timeout = 5 }\n%s\n" % sections)
                result = self.ws.run("-f", conf)
                self.assertRun(result, 0)
                self.assertIn("Dyn_dst: 1 found, 1 processed\n", result.stdout)
                with sqlite3.connect(os.path.join(self.ws.db, "dyn_dst.db")) as db:
                    row = db.execute("select transparent from dyn_dst order by rowid desc limit 1").fetchone()
                self.assertEqual(row, (stored,))
        # The system section's own transparent keeps its default of 1.
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            self.assertEqual(db.execute("select value from config where key = 'transparent'").fetchall(), [("1",)])


class ImportFaults(TolvaneTestCase):

    def setUp(self):
        super().setUp()
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i"), 0)

    def counts(self, db_dir=None):
        """Rows per file: config, iplist, patterns + pdep, dyn_dst."""
        db_dir = db_dir or self.ws.db
        queries = {"system": "select count(*) from config",
                   "whitelist": "select count(*) from iplist",
                   "blacklist": "select count(*) from iplist",
                   "patterns": "select (select count(*) from patterns) + (select count(*) from pdep)",
                   "dyn_dst": "select count(*) from dyn_dst"}
        result = {}
        for name, query in queries.items():
            # Closed here, not whenever the collector frees it: closing last
            # removes the file's log, which must not happen while the
            # directory is being copied.
            with contextlib.closing(sqlite3.connect(os.path.join(db_dir, name + ".db"))) as db:
                self.assertEqual(db.execute("pragma integrity_check").fetchall(), [("ok",)], name)
                result[name] = db.execute(query).fetchone()[0]
        return result

    def assertAllOrNone(self, before, after, full, failed=()):
        """Each file holds its rows from before, or those plus the whole
        import; a file named in `failed` holds only those from before."""
        for name in FILES:
            if name in failed:
                self.assertEqual(after[name], before[name], name)
            else:
                self.assertIn(after[name], (before[name], full[name]), name)

    def test_a_killed_import_leaves_each_file_as_it_was_or_complete(self):
        conf = self.ws.write("large.conf", large_config(0, 4000))
        template = self.ws.path("template")
        shutil.copytree(self.ws.db, template)
        before = self.counts()
        self.assertRun(self.ws.run("-f", conf), 0)
        full = self.counts()
        self.assertEqual(full, grown(before, 4000, 16))

        # Kill moments: as each file's transaction writes (its log grows),
        # and at fixed delays over the whole run.
        moments = [("log", name) for name in FILES] + [("delay", d) for d in (0.05, 0.2, 0.4)]
        for kind, when in moments:
            with self.subTest(kind=kind, when=when):
                shutil.rmtree(self.ws.db)
                shutil.copytree(template, self.ws.db)
                proc = subprocess.Popen([TOLVANE, "-d", self.ws.db, "-f", conf],
                                        env=self.ws.env(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                if kind == "log":
                    log = os.path.join(self.ws.db, when + ".db-wal")
                    deadline = time.monotonic() + 30
                    while os.path.getsize(log) == 0 and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.0005)
                else:
                    time.sleep(when)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                self.assertAllOrNone(before, self.counts(), full)

    def test_a_lock_past_the_wait_is_reported_and_the_file_left_as_it_was(self):
        conf = self.ws.write("tolvane.conf", large_config(1, 50))
        before = self.counts()
        blacklist = os.path.join(self.ws.db, "blacklist.db")
        locker = subprocess.Popen([sys.executable, "-c", (
            "import sqlite3, sys, time\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "db.execute('begin immediate')\n"
            "print('locked', flush=True)\n"
            "time.sleep(4.5)\n"), blacklist], stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.wait)
        self.addCleanup(locker.stdout.close)
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        with SyslogCapture() as log:
            result = self.ws.run("-f", conf)
            lines = log.messages()
        self.assertEqual(result.returncode, WRITE_FAILED, result.stderr)
        self.assertEqual(result.stderr, "Can't import into %s: database is locked\n" % blacklist)
        if log.available:
            # Only the import's own lines: a test that logs without the
            # socket's lock may still add others.
            self.assertEqual([line for line in lines if line.startswith("Can't import")],
                             ["Can't import into %s: database is locked" % blacklist])
        self.assertIn("Blacklist: 50 found, 0 processed\n", result.stdout)
        self.assertIn("Whitelist: 50 found, 50 processed\n", result.stdout)
        self.assertEqual(self.counts(), dict(grown(before, 50, 16), blacklist=before["blacklist"]))

    def test_four_imports_at_once_store_every_row_or_report(self):
        procs = []
        for tag in range(4):
            conf = self.ws.write("c%d.conf" % tag, large_config(tag, 1500))
            procs.append(subprocess.Popen([TOLVANE, "-d", self.ws.db, "-f", conf], env=self.ws.env(),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        outcomes = [(p.wait(), p.stdout.read(), p.stderr.read()) for p in procs]
        for p in procs:
            p.stdout.close()
            p.stderr.close()
        for tag, (status, out, err) in enumerate(outcomes):
            with self.subTest(tag=tag):
                failed = [name for name in FILES if os.path.join(self.ws.db, name + ".db: ") in err]
                self.assertEqual(status, WRITE_FAILED if failed else 0, err)
                with sqlite3.connect(os.path.join(self.ws.db, "blacklist.db")) as db:
                    stored = db.execute("select count(*) from iplist where reason like ? escape '\\'",
                                        ("b%d\\_%%" % tag,)).fetchone()[0]
                self.assertEqual(stored, 0 if "blacklist" in failed else 1500)
                with sqlite3.connect(os.path.join(self.ws.db, "whitelist.db")) as db:
                    stored = db.execute("select count(*) from iplist where ip like ?",
                                        ("%d.%%" % (10 + 10 * tag),)).fetchone()[0]
                self.assertEqual(stored, 0 if "whitelist" in failed else 1500)

    def test_a_full_disk_is_reported_and_loses_nothing_stored(self):
        small = self.ws.path("small")
        os.mkdir(small)
        # Room for the store (each file's log index takes 32 KB) and a first
        # small import, far from enough for the large one.
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", small],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        db_dir = os.path.join(small, "db")
        os.mkdir(db_dir)
        self.assertRun(self.ws.run("-d", db_dir, "-i", db=False), 0)
        # A first import that fits, so there are rows to lose.
        first = self.ws.write("first.conf", large_config(2, 20))
        self.assertRun(self.ws.run("-d", db_dir, "-f", first, db=False), 0)
        before = self.counts(db_dir)
        conf = self.ws.write("large.conf", large_config(3, 4000))
        with SyslogCapture():  # the failure's log line must not reach another test's capture
            result = self.ws.run("-d", db_dir, "-f", conf, db=False)
        self.assertEqual(result.returncode, WRITE_FAILED, result.stdout + result.stderr)
        failed = [name for name in FILES if "%s/%s.db: database or disk is full" % (db_dir, name) in result.stderr]
        self.assertTrue(failed, result.stderr)
        # The settings are stored already: the import adds none.
        self.assertAllOrNone(before, self.counts(db_dir), grown(before, 4000, 0), failed)


@unittest.skipUnless(hasattr(os, "geteuid"), "needs POSIX users")
class ReadOnlyStore(TolvaneTestCase):

    def test_a_read_only_store_is_reported_and_left_as_it_was(self):
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i"), 0)
        conf = self.ws.write("tolvane.conf", large_config(4, 10))
        names = sorted(os.listdir(self.ws.db))
        for name in names:
            os.chmod(os.path.join(self.ws.db, name), 0o444)
        os.chmod(self.ws.db, 0o555)
        self.addCleanup(os.chmod, self.ws.db, 0o755)
        os.chmod(conf, 0o644)
        with SyslogCapture():  # the failures' log lines must not reach another test's capture
            result = run_as_other_user(self, self.ws, "-f", conf)
        self.assertEqual(result.returncode, WRITE_FAILED, result.stdout + result.stderr)
        for name in FILES:
            self.assertIn("Can't import into %s/%s.db: attempt to write a readonly database\n" % (self.ws.db, name),
                          result.stderr)
        self.assertIn("Whitelist: 10 found, 0 processed\n", result.stdout)
        self.assertEqual(sorted(os.listdir(self.ws.db)), names)
        with sqlite3.connect(os.path.join(self.ws.db, "whitelist.db")) as db:
            self.assertEqual(db.execute("select ip from iplist").fetchall(), [("127.0.0.1",)])


if __name__ == "__main__":
    unittest.main()

"""The store end to end: database creation (-i), the configuration import
(-f) with its summary lines and exit statuses, and the stored configuration
reaching the script module as keyword strings."""

import os
import sqlite3
import unittest

from harness import RECORDER, SOURCE_DIR, STORE_FILES, TolvaneTestCase

SUMMARY = ("Whitelist: {} found, {} processed\n"
           "Blacklist: {} found, {} processed\n"
           "Domains: {} found, {} processed\n"
           "Patterns: {} found, {} processed\n"
           "Dyn_dst: {} found, {} processed\n")

CONFIG = """
system {
    TIMEOUT = 0x1e
    pythonpath = "/srv/lib"
    user = "o'brien"
}
system { timeout = 99 }
whitelist a { address = "127.0.0.1" }
whitelist b { address = "192.168.*" }
blacklist "bad guys" { address = "10.66.*" }
domain d { clientip = "*" pattern = "*.example" }
pattern p { pattern = "<x>" and_match = {q} }
dyn_dst r { clientip = "10.1.*" serverip = "mail1" serverport = 25 }
"""

DEFAULTS = {
    "sys_path": "/opt/tolvane", "bin_path": "/opt/tolvane/bin", "db_path": "/opt/tolvane/db",
    "server": "proxy", "timeout": "60", "policy": "0", "pattern": "0", "transparent": "1",
    "max_conn": "2", "session_alarm": "900", "buffer_size": "4096", "max_buffer": "25600",
    "enable_rbl": "1", "enable_dul": "1", "enable_rss": "1", "deep_scan": "0",
}


class StoreTest(TolvaneTestCase):
    def setUp(self):
        super().setUp()
        self.ws.write_script(RECORDER)

    def rows(self, name, query):
        with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
            return db.execute(query).fetchall()

    def test_init_creates_the_seven_files(self):
        result = self.ws.run("-i")
        self.assertRun(result, 0, stdout="", stderr="Creating database: .......\n")
        self.assertEqual(sorted(os.listdir(self.ws.db)), STORE_FILES)
        for name in STORE_FILES:
            if name.endswith("-wal"):
                self.assertEqual(os.path.getsize(os.path.join(self.ws.db, name)), 0, name)
        self.assertEqual(self.rows("whitelist", "select ip from iplist"), [("127.0.0.1",)])

    def test_import_reaches_the_scripts_as_keyword_strings(self):
        conf = self.ws.write("tolvane.conf", CONFIG)
        result = self.ws.run("-i", "-f", conf, "-c")
        self.assertRun(result, 0, stdout=SUMMARY.format(2, 1, 1, 1, 1, 1, 1, 1, 1, 1))
        expected = dict(DEFAULTS, timeout="30", PYTHONPATH="/srv/lib", user="o'brien")
        self.assertEqual(self.ws.calls(), [{"function": "display_config", "kwargs": expected}])

        # A second import adds nothing and keeps the first values.
        conf = self.ws.write("tolvane.conf", CONFIG.replace("0x1e", "45"))
        result = self.ws.run("-f", conf, "-c")
        self.assertRun(result, 0, stdout=SUMMARY.format(2, 0, 1, 0, 1, 0, 1, 0, 1, 0))
        self.assertEqual(self.ws.calls()[-1]["kwargs"], expected)
        self.assertEqual(self.rows("blacklist", "select ip, reason from iplist"), [("10.66.*", "bad guys")])

    def test_the_sample_configuration_imports(self):
        conf = os.path.join(SOURCE_DIR, "etc", "tolvane.conf")
        result = self.ws.run("-i", "-f", conf, "-c")
        self.assertRun(result, 0, stdout=SUMMARY.format(2, 1, 2, 2, 1, 1, 3, 3, 2, 2))
        kwargs = self.ws.calls()[0]["kwargs"]
        self.assertEqual(kwargs["pattern"], "0")
        self.assertEqual(kwargs["max_conn"], "16")
        self.assertTrue(all(isinstance(v, str) for v in kwargs.values()))

    def test_bad_files_end_the_run_before_any_action(self):
        missing = self.ws.path("missing.conf")
        unparsable = self.ws.write("bad.conf", "system { colour = 1 }\n")
        cases = [
            # arguments, status, stdout, text standard error starts with
            (["-f", missing, "-c"], 100, "", missing + ": No such file or directory\n"),
            (["-f", self.ws.db, "-c"], 100, "", self.ws.db + ": Is a directory\n"),
            (["-f", unparsable, "-c"], 101, "Can't parse %s\n" % unparsable, unparsable + ":1:"),
        ]
        self.assertRun(self.ws.run("-i"), 0)
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = self.ws.run(*args)
                self.assertRun(result, status, stdout=stdout)
                self.assertTrue(result.stderr.startswith(stderr), result.stderr)
                self.assertEqual(self.ws.calls(), [])
        self.assertEqual(self.rows("system", "select count(*) from config"), [(0,)])

    def test_a_database_that_cannot_be_opened_ends_with_10(self):
        self.assertRun(self.ws.run("-i"), 0)
        os.remove(os.path.join(self.ws.db, "system.db"))
        os.mkdir(os.path.join(self.ws.db, "system.db"))
        result = self.ws.run("-c")
        self.assertEqual(result.returncode, 10, result.stderr)
        self.assertIn(os.path.join(self.ws.db, "system.db"), result.stderr)
        self.assertEqual(self.ws.calls(), [])

    def test_stop_deletes_the_process_records(self):
        self.assertRun(self.ws.run("-i"), 0)
        with sqlite3.connect(os.path.join(self.ws.db, "sessions.db")) as db:
            db.execute("insert into apps (id, pid) values ('smtp', 4242)")
        self.assertRun(self.ws.run("-H"), 0)
        self.assertEqual([c["function"] for c in self.ws.calls()], ["stop"])
        self.assertEqual(self.rows("sessions", "select count(*) from apps"), [(0,)])


if __name__ == "__main__":
    unittest.main()

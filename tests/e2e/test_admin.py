"""tolvane-admin end to end: each command run on a fresh store in a temporary
directory, one table row per case (arguments, expected status, output), with
hostile input (quotes and SQL text, binary bytes, a 10 MB line, a million
lines), a store that is read-only or locked, a load killed half-way, and
`explain` held to the verdict of `tolvane -F -I` on the lists' differential
cases."""

import ast
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import BUILD_DIR, SOURCE_DIR, SyslogCapture, TolvaneTestCase, run_as_other_user
from test_faults import LOCKER
from test_lists import ADDRESSES, ROWS, TYPED_ROWS

ADMIN = os.path.join(BUILD_DIR, "tolvane-admin")
SAMPLE = os.path.join(SOURCE_DIR, "etc", "tolvane.conf")


class AdminTestCase(TolvaneTestCase):

    def setUp(self):
        super().setUp()
        self.assertRun(self.ws.run("-i"), 0)

    def admin(self, *args, db=True, **kw):
        return self.ws.run(*args, db=db, program=ADMIN, **kw)

    def rows(self, name, columns="ip"):
        with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
            return db.execute("select %s from iplist" % columns).fetchall()

    def config_rows(self):
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            return dict(db.execute("select key, value from config").fetchall())

    def store_digest(self):
        # Not the logs' indexes (-shm): every reader marks its place there.
        digest = hashlib.sha256()
        for name in sorted(n for n in os.listdir(self.ws.db) if not n.endswith("-shm")):
            with open(os.path.join(self.ws.db, name), "rb") as f:
                digest.update(name.encode() + f.read())
        return digest.hexdigest()

    def hold_lock(self, name, seconds, statement=""):
        locker = subprocess.Popen([sys.executable, "-c", LOCKER, os.path.join(self.ws.db, name + ".db"),
                                   str(seconds), statement], stdout=subprocess.PIPE, text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait)
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        return locker


class CommandLine(AdminTestCase):

    def test_usage_errors(self):
        for args in [(), ("frobnicate",), ("--bogus", "config", "show"), ("config",), ("config", "get"),
                     ("config", "set", "k"), ("list", "show"), ("list", "show", "--black", "--white"),
                     ("list", "add", "--white"), ("list", "export", "--black", "--format", "csv"),
                     ("list", "export", "--white", "--format", "rbldnsd"), ("list", "export", "--black", "--output"),
                     ("list", "export", "--black", "--output="), ("list", "show", "--black", "--output", "x"),
                     ("list", "show", "--black", "--replace"), ("explain",), ("explain", "a", "b"),
                     ("check",), ("config", "show", "--frob")]:
            with self.subTest(args=args):
                result = self.admin(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                first, _, rest = result.stderr.partition("\n")
                self.assertTrue(first.startswith("tolvane-admin: "), result.stderr)
                self.assertIn("usage: tolvane-admin [-d DIR] [--json] COMMAND", rest)
                self.assertEqual(result.stdout, "")

    def test_help(self):
        result = self.admin("--help", db=False)
        self.assertRun(result, 0)
        self.assertIn("usage: tolvane-admin", result.stdout)

    def test_missing_store(self):
        missing = self.ws.path("nowhere")
        for args in [("config", "show"), ("config", "set", "timeout", "5"), ("list", "show", "--white"),
                     ("list", "add", "--black", "192.0.2.1"), ("explain", "192.0.2.1"),
                     ("list", "remove", "--white", "127.0.0.1"),
                     ("list", "export", "--black", "--format", "rbldnsd")]:
            with self.subTest(args=args):
                result = self.admin("-d", missing, *args, db=False)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(missing, result.stderr)
        self.assertFalse(os.path.exists(missing))


class Config(AdminTestCase):

    def test_set_get_unset(self):
        cases = [
            # args, status, stdout
            (("config", "set", "timeout", "30"), 0, ""),
            (("config", "set", "timeout", "45"), 0, ""),   # replaces, unlike the import
            (("config", "get", "timeout"), 0, "45\n"),
            (("config", "set", "x'); drop table config; --", "v\"'"), 0, ""),
            (("config", "get", "x'); drop table config; --"), 0, "v\"'\n"),
            (("config", "show"), 0, "timeout = 45\nx'); drop table config; -- = v\"'\n"),
            (("config", "unset", "x'); drop table config; --"), 0, ""),
            (("config", "unset", "x'); drop table config; --"), 1, ""),
            (("config", "get", "nothing"), 1, ""),
        ]
        for args, status, stdout in cases:
            with self.subTest(args=args):
                self.assertRun(self.admin(*args), status, stdout=stdout)
        self.assertEqual(self.config_rows(), {"timeout": "45"})

    def test_unknown_key_warns(self):
        result = self.admin("config", "set", "my_script_setting", "1")
        self.assertRun(result, 0, stdout="")
        self.assertIn("my_script_setting", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1)
        for known in ("max_conn", "milters", "workers", "tls_upstream", "dnsbl_threshold"):  # import's, proxy's
            self.assertRun(self.admin("config", "set", known, "9"), 0, stdout="", stderr="")

    def test_json(self):
        self.assertRun(self.ws.run("-f", SAMPLE), 0)
        self.assertRun(self.admin("config", "set", "bytes", "caf\u00e9 \x01"), 0)
        shown = json.loads(self.admin("--json", "config", "show").stdout)
        self.assertEqual(shown, self.config_rows())
        self.assertEqual(shown["bytes"], "caf\u00e9 \x01")
        self.assertEqual(json.loads(self.admin("config", "get", "timeout", "--json").stdout), {"timeout": "60"})

    def test_locked_store(self):
        self.assertRun(self.admin("config", "set", "timeout", "30"), 0)
        locker = self.hold_lock("system", 5, "update config set value = '99'")  # past the wait of 3 s
        # A writer waits for the lock and gives up; a reader does not wait and
        # reads what was committed.
        started = time.time()
        result = self.admin("config", "set", "timeout", "45")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertGreaterEqual(time.time() - started, 2.5)
        self.assertIn("system.db", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertRun(self.admin("config", "show"), 0, stdout="timeout = 30\n")
        self.assertIsNone(locker.poll(), "the lock ended before the reader")
        locker.wait()
        self.assertEqual(self.config_rows(), {"timeout": "99"})

    def test_sorted_show(self):
        self.assertRun(self.ws.run("-f", SAMPLE), 0)
        lines = self.admin("config", "show").stdout.splitlines()
        self.assertEqual(lines, sorted(lines))
        self.assertEqual(dict(line.split(" = ", 1) for line in lines), self.config_rows())


class Lists(AdminTestCase):

    def test_add_remove_show(self):
        hostile = "x');DELETE'FROM\"iplist\";--"
        cases = [
            (("list", "add", "--black", "10.66.0.0/16", "spam source"), 0),
            (("list", "add", "--black", hostile, "it's \"quoted\""), 0),
            (("list", "add", "--white", "198.51.100.*"), 0),
            (("list", "add", "--white", "198.51.100.*"), 0),        # already there: left as it is
            (("list", "add", "--white", "a b"), 1),                 # can never match
            (("list", "add", "--white", "tab\there"), 1),
            (("list", "add", "--black", "mail.example/24"), 1),     # "/" and not a network
            (("list", "add", "--white", "x", "reason"), 2),         # the white list keeps none
            (("list", "remove", "--white", "127.0.0.1"), 0),
            (("list", "remove", "--white", "127.0.0.1"), 1),
        ]
        before = int(time.time())
        for args, status in cases:
            with self.subTest(args=args):
                self.assertEqual(self.admin(*args).returncode, status)
        self.assertEqual(self.rows("whitelist"), [("198.51.100.*",)])
        black = self.rows("blacklist", "ip, stamp, reason, the_string")
        self.assertEqual([(r[0], r[2], r[3]) for r in black],
                         [("10.66.0.0/16", "spam source", None), (hostile, "it's \"quoted\"", None)])
        self.assertTrue(all(before <= r[1] <= time.time() + 1 for r in black))
        shown = json.loads(self.admin("--json", "list", "show", "--black").stdout)
        self.assertEqual([(r["entry"], r["reason"]) for r in shown], [(r[0], r[2]) for r in black])
        self.assertEqual(self.admin("list", "show", "--white").stdout, "198.51.100.*\n")

    def test_load_and_export(self):
        text = ("# the list\n\n10.66.0.0/16   open relays\n"
                "2001:DB8::1\n  192.0.2.7\tdictionary attack  \n*.spam.example\n"
                "caf\u00e9.example\n10.1.2.3/8\n")
        path = self.ws.write("black.txt", text)
        result = self.admin("list", "load", "--black", path)
        self.assertRun(result, 0)
        self.assertEqual(self.rows("blacklist", "ip, reason"),
                         [("10.66.0.0/16", "open relays"), ("2001:DB8::1", None), ("192.0.2.7", "dictionary attack"),
                          ("*.spam.example", None), ("caf\u00e9.example", None), ("10.1.2.3/8", None)])
        plain = self.admin("list", "export", "--black")
        self.assertRun(plain, 0, stderr="")
        # The same text in a file, and the rbldnsd format from the same rows
        # (its answers are tested against rbldnsd in test_list_export.py).
        exported = self.ws.path("exported.txt")
        self.assertRun(self.admin("list", "export", "--black", "--output", exported), 0, stdout="", stderr="")
        with open(exported) as f:
            self.assertEqual(f.read(), plain.stdout)
        rbldnsd = self.admin("list", "export", "--black", "--format", "rbldnsd")
        self.assertRun(rbldnsd, 0, stderr="list export: 4 rows exported, 2 skipped (not an address or network)\n")
        self.assertEqual([line for line in rbldnsd.stdout.splitlines() if not line.startswith(("#", "$", ":"))],
                         ["10.66.0.0/16 :127.0.0.2:open relays", "192.0.2.7 :127.0.0.2:dictionary attack",
                          "10.0.0.0/8", "2001:db8::1"])
        # The plain export loads again into a fresh list to the same rows.
        self.assertRun(self.admin("list", "load", "--black", "--replace", exported), 0)
        self.assertEqual(self.rows("blacklist", "ip, reason"),
                         [("10.66.0.0/16", "open relays"), ("2001:DB8::1", None), ("192.0.2.7", "dictionary attack"),
                          ("*.spam.example", None), ("caf\u00e9.example", None), ("10.1.2.3/8", None)])

    def test_load_is_all_or_nothing(self):
        self.assertRun(self.admin("list", "add", "--white", "192.0.2.1"), 0)
        before = self.rows("whitelist")
        cases = [
            # file contents, the lines reported
            (b"10.0.0.1\n10.0.0.2 trailing words\n10.0.0.3\n", [2]),
            (b"10.0.0.1\nbin\x01ary\n\x00\n", [2, 3]),
            (b"ok\nsome/where\n10.0.0.0/8\n", [2]),
        ]
        for content, lines in cases:
            with self.subTest(content=content):
                path = self.ws.write("bad.txt", content, mode="wb")
                result = self.admin("list", "load", "--white", "--replace", path)
                self.assertEqual(result.returncode, 1, result.stderr)
                reported = [int(l.split(":")[1]) for l in result.stderr.splitlines() if l.startswith(path + ":")]
                self.assertEqual(reported, lines, result.stderr)
                self.assertEqual(self.rows("whitelist"), before)

    def test_back_references_are_refused_under_the_expression_types(self):
        # Their matching time has no bound ("(a*)*\\1b" takes seconds on 26
        # characters), and the search refuses them: such an entry could never
        # match. Under the glob the text is no back-reference and is taken.
        refused = "regular expression with a back-reference (\\1 to \\9): its matching time has no bound, " \
                  "so the search refuses it"
        entries = ["(a*)*\\1b", "([0-9a-f:]*)*\\1x", "^(10)\\.\\1\\."]
        for pattern_type, taken in [("1", False), ("2", False), ("0", True)]:
            self.assertRun(self.admin("config", "set", "pattern", pattern_type), 0)
            for entry in entries:
                with self.subTest(pattern=pattern_type, entry=entry):
                    result = self.admin("list", "add", "--white", entry)
                    self.assertEqual(result.returncode, 0 if taken else 1, result.stderr)
                    if not taken:
                        self.assertEqual(result.stderr, "tolvane-admin: list add: %s\n" % refused)
                        self.assertNotIn((entry,), self.rows("whitelist"))
        self.assertRun(self.admin("config", "set", "pattern", "1"), 0)
        path = self.ws.write("backrefs.txt", "^10\\.\n(a*)*\\1b\n^11\\.\n([0-9a-f:]*)*\\1x\n(x)[\\1]\n")
        before = self.rows("blacklist")
        result = self.admin("list", "load", "--black", path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual([l for l in result.stderr.splitlines() if l.startswith(path + ":")],
                         ["%s:2: %s" % (path, refused), "%s:4: %s" % (path, refused)])
        self.assertEqual(self.rows("blacklist"), before)

    def test_input_that_is_no_file(self):
        fifo = self.ws.path("fifo")
        os.mkfifo(fifo)
        for path in [fifo, self.ws.root, self.ws.path("missing")]:
            with self.subTest(path=path):
                result = self.admin("list", "load", "--white", path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_large_input(self):
        long_entry = "a" * (10 * 1024 * 1024)
        path = self.ws.write("long.txt", "10.0.0.1\n" + long_entry + "\n" + "b" * 100 + "\n")
        self.assertRun(self.admin("list", "load", "--white", path), 0)
        self.assertIn((long_entry,), self.rows("whitelist"))
        count = 1000000
        path = self.ws.write("million.txt", "".join("10.%d.%d.%d\n" % (i >> 16, (i >> 8) & 255, i & 255)
                                                    for i in range(count)))
        self.assertRun(self.admin("list", "load", "--black", "--replace", path), 0)
        self.assertEqual(self.rows("blacklist", "count(*)"), [(count,)])
        self.assertIn("BLACKLIST", self.admin("explain", "10.14.66.66").stdout)

    def test_killed_load_leaves_the_old_list(self):
        self.assertRun(self.admin("list", "add", "--black", "192.0.2.99", "old"), 0)
        path = self.ws.write("million.txt", "".join("172.%d.%d.%d\n" % (i >> 16, (i >> 8) & 255, i & 255)
                                                    for i in range(2000000)))
        db = os.path.join(self.ws.db, "blacklist.db")
        size = os.path.getsize(db)
        load = subprocess.Popen([ADMIN, "-d", self.ws.db, "list", "load", "--black", "--replace", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Kill it once the transaction has begun writing (the log grows).
        log = db + "-wal"
        deadline = time.time() + 60
        while os.path.getsize(log) == 0 and load.poll() is None and time.time() < deadline:
            time.sleep(0.005)
        time.sleep(0.2)
        self.assertIsNone(load.poll(), "the load ended before it could be killed")
        os.kill(load.pid, signal.SIGKILL)
        load.wait()
        self.assertEqual(self.rows("blacklist", "ip, reason"), [("192.0.2.99", "old")])
        self.assertEqual(self.ws.run("-F", "-I", "192.0.2.99").stderr.strip(), "BLACKLIST")

    def test_the_launcher_never_sees_half_a_load(self):
        # Two lists that both end with 192.0.2.50: swapping one for the other
        # keeps it listed; a reader that saw the list emptied or half loaded
        # would answer NONE.
        files = []
        for first in (20, 21):
            files.append(self.ws.write("list%d.txt" % first, "".join(
                "%d.%d.%d.%d\n" % (first, i >> 16, (i >> 8) & 255, i & 255) for i in range(100000)) + "192.0.2.50\n"))
        self.assertRun(self.admin("list", "load", "--black", files[0]), 0)
        loader = subprocess.Popen([sys.executable, "-c", (
            "import subprocess, sys\n"
            "for n in range(6):\n"
            "    subprocess.run([sys.argv[1], '-d', sys.argv[2], 'list', 'load', '--black', '--replace',"
            " sys.argv[3 + n % 2]], check=True, stdout=subprocess.DEVNULL)\n"),
            ADMIN, self.ws.db, files[1], files[0]])
        answers = set()
        while loader.poll() is None:
            answers.add(self.ws.run("-F", "-I", "192.0.2.50").stderr.strip())
        self.assertEqual(loader.returncode, 0)
        self.assertEqual(answers, {"BLACKLIST"})

    def test_locked_and_read_only_store(self):
        path = self.ws.write("one.txt", "192.0.2.5\n")
        self.hold_lock("blacklist", 5)
        started = time.time()
        result = self.admin("list", "load", "--black", path)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertGreaterEqual(time.time() - started, 2.5)
        self.assertIn("blacklist.db", result.stderr)
        self.assertIn("locked", result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(self.rows("blacklist"), [])

    def test_read_only_store(self):
        for name in os.listdir(self.ws.db):
            os.chmod(os.path.join(self.ws.db, name), 0o644)
        for args in [("list", "add", "--white", "192.0.2.5"), ("list", "remove", "--white", "127.0.0.1"),
                     ("config", "set", "timeout", "1")]:
            with self.subTest(args=args):
                result = run_as_other_user(self, self.ws, *args, program="tolvane-admin")
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(self.rows("whitelist"), [("127.0.0.1",)])
        shown = run_as_other_user(self, self.ws, "list", "show", "--white", program="tolvane-admin")
        self.assertEqual((shown.returncode, shown.stdout), (0, "127.0.0.1\n"), shown.stderr)


class Explain(AdminTestCase):

    def fill(self, rows, pattern=None):
        for name, values in rows.items():
            with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
                db.executemany("insert into iplist (ip) values (?)", [(v,) for v in values])
        if pattern is not None:
            self.assertRun(self.admin("config", "set", "pattern", pattern), 0)

    def test_agrees_with_the_launcher(self):
        for pattern, rows in TYPED_ROWS:
            # Rows that do not compile are logged; the socket's lock keeps
            # those lines from reaching another test's capture.
            with self.subTest(pattern=pattern), SyslogCapture():
                self.assertRun(self.ws.run("-i"), 0)
                self.fill(rows, pattern)
                for address in ADDRESSES:
                    launcher = self.ws.run("-F", "-I", address)
                    explained = self.admin("--json", "explain", address)
                    self.assertEqual(explained.returncode, 0, explained.stderr)
                    answer = json.loads(explained.stdout)
                    self.assertEqual(answer["verdict"], launcher.stderr.strip(), address)
                    self.assertEqual(answer["address"], address)
                    if answer["verdict"] == "NONE":
                        self.assertEqual((answer["list"], answer["row"], answer["kind"]), (None, None, None))
                    else:
                        self.assertEqual(answer["list"], answer["verdict"].lower())
                        self.assertIn(answer["row"], rows[answer["list"]] + ["127.0.0.1"])

    def test_deciding_row_and_kind(self):
        self.fill(ROWS)
        cases = [
            ("10.66.1.1", "BLACKLIST", "10.66.0.0/16", "network"),
            ("2001:db8:0::1", "BLACKLIST", "2001:DB8::1", "address"),
            ("192.0.2.7", "BLACKLIST", "192.0.2.7", "exact"),
            ("203.0.113.250", "BLACKLIST", "203.0.113.*", "prefix"),
            ("mx.spam.EXAMPLE", "BLACKLIST", "*.spam.example", "glob"),
            ("10.9.9.9", "WHITELIST", "10.0.0.0/8", "network"),
            ("8.8.8.8", "NONE", None, None),
        ]
        for address, verdict, row, kind in cases:
            with self.subTest(address=address):
                answer = json.loads(self.admin("explain", address, "--json").stdout)
                self.assertEqual((answer["verdict"], answer["row"], answer["kind"]), (verdict, row, kind))
        text = self.admin("explain", "10.66.1.1").stdout
        self.assertEqual(text, '10.66.1.1: BLACKLIST by blacklist row "10.66.0.0/16" (network)\n')

    def test_a_list_being_written_explains_as_it_was(self):
        self.assertRun(self.admin("list", "add", "--black", "10.66.0.0/16"), 0)
        locker = self.hold_lock("blacklist", 5, "delete from iplist")
        self.assertRun(self.admin("explain", "10.66.1.1"), 0,
                       stdout='10.66.1.1: BLACKLIST by blacklist row "10.66.0.0/16" (network)\n')
        self.assertIsNone(locker.poll(), "the lock ended before the reader")


class Check(AdminTestCase):

    def test_sample_configuration(self):
        digest = self.store_digest()
        result = self.admin("check", SAMPLE)
        self.assertRun(result, 0)
        self.assertNotIn(SAMPLE + ":", result.stdout)  # not one warning
        imported = self.ws.run("-f", SAMPLE)
        self.assertEqual(self.store_digest() != digest, True)  # the import did change it
        self.assertEqual(result.stdout, imported.stdout)        # the same five summary lines
        # Checked again against the filled store: everything would be skipped.
        again = self.admin("check", "--verbose", SAMPLE)
        self.assertRun(again, 0)
        self.assertIn("would skip whitelist 127.0.0.1", again.stdout)
        self.assertTrue(again.stdout.endswith(self.ws.run("-f", SAMPLE).stdout))

    def test_benchmark_patterns(self):
        # The proxy benchmark's stored patterns must match the words they are
        # named after: its figures count on the tagging pattern matching.
        tree = ast.parse(open(os.path.join(SOURCE_DIR, "bench", "proxy_bench.py")).read())
        values = [node.value for node in tree.body
                  if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["PATTERNS"]]
        self.assertEqual(len(values), 1)
        path = self.ws.write("bench.conf", eval(compile(ast.Expression(values[0]), "proxy_bench.py", "eval")))
        result = self.admin("check", path)
        self.assertRun(result, 0)
        self.assertNotIn(path + ":", result.stdout)

    def test_changes_nothing(self):
        digest = self.store_digest()
        self.assertRun(self.admin("check", "--verbose", SAMPLE), 0)
        self.assertEqual(self.store_digest(), digest)

    def test_problems(self):
        cases = [
            # configuration, expected problem lines (FILE: removed), status
            ('whitelist a { address = "192.0.2.1" }\n', [], 0),
            ('whitelist a { address = "192.0.2.1 " }\n',
             ['1: whitelist "a": control character or blank in the entry: it can never match an address'], 1),
            ('blacklist b {\n  address = "host/24"\n}\n',
             ['3: blacklist "b": "/" in an entry that is not a network: it can never match an address'], 1),
            ('pattern p { pattern = "<x>" and_match = {"q"} }\npattern q { pattern = "<y>" not_match = {"r"} }\n',
             ['2: pattern "q": not_match names no pattern: "r"'], 1),
            ('whitelist a { address = "1" }\nwhitelist A { address = "2" }\n',
             ["2: found duplicate title 'A'"], 1),
            # Every repeated title, of each kind, also two on one line; a
            # title repeated in another kind is none.
            ('whitelist a { address = "1" }\nwhitelist A { address = "2" }\nblacklist a { address = "3" }\n'
             'whitelist b { address = "4" } whitelist a { address = "5" } whitelist B { address = "6" }\n'
             'blacklist a { address = "7" }\n',
             ["2: found duplicate title 'A'", "4: found duplicate title 'a'", "4: found duplicate title 'B'",
              "5: found duplicate title 'a'"], 1),
            ('dyn_dst d { clientip = "192.0.2.1" }\n',
             ['1: dyn_dst "d": no server (serverip)', '1: dyn_dst "d": port 0 (serverport)'], 1),
            ('system { timeout = abc }\n', ["1: invalid integer value for option 'timeout'"], 1),
            ('system { bogus = 1 }\n', ["1: no such option 'bogus'"], 1),
            ('system { pattern = 1 }\nwhitelist w { address = "[" }\n',
             ['2: whitelist "w": regular expression does not compile'], 1),
            ('system { pattern = 3 }\nwhitelist w { address = "\\"abc" }\n',
             ['2: whitelist "w": pattern does not translate (error -4 at position 4)'], 1),
            ('system { pattern = 1 }\nblacklist b { address = "(a*)*\\\\1b" }\n'
             'whitelist w { address = "^10\\\\.(1)[\\\\1]" }\n',
             ['2: blacklist "b": regular expression with a back-reference (\\1 to \\9): its matching time has no '
              'bound, so the search refuses it'], 1),
        ]
        for text, problems, status in cases:
            with self.subTest(text=text):
                path = self.ws.write("checked.conf", text)
                result = self.admin("check", path)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                found = [line[len(path) + 1:] for line in result.stdout.splitlines() if line.startswith(path + ":")]
                self.assertEqual(found, problems, result.stdout)

    def test_pattern_texts(self):
        def undefined(title, name):
            return ("pattern '%s' calls undefined label '%s'; write <%s> or \"%s\" to match the word"
                    % (title, name, name, name))
        cases = [
            # pattern text (as written in the file), expected problem lines
            ('"<casino>"', []),
            ("'\"casino\"'", []),
            ('"ARB <cheap> ARB <watches>"', []),
            ('"casino"', [undefined("x", "casino")]),
            ('"ARB casino | ARB poker | ARB CASINO"', [undefined("x", "casino"), undefined("x", "poker")]),
            # Labels: defined before or after the call, nested, in any case.
            ('"word > <casino> ARB word"', []),
            ('"ARB word word > <casino>"', []),
            ('"ARB (outer > (inner > <a> <b>)) ARB Inner outer"', []),
            ('"word > <casino> ARB words"', [undefined("x", "words")]),
            # Texts that do not translate, or stop early.
            ("'\"casino'", ["pattern 'x' does not translate: a literal or set not closed (error -4 at position 7)"]),
            ('"ARB > <a>"', ["pattern 'x' does not translate: a keyword used as a label (error -15 at position 0)"]),
            ('"<a> , casino"', ["pattern 'x' stops at position 4, where a character begins nothing; the text "
                                "from there on is never searched"]),
            (None, ["pattern 'x' has no pattern text: it never matches"]),
        ]
        for text, problems in cases:
            with self.subTest(text=text):
                body = "" if text is None else "pattern = %s" % text
                path = self.ws.write("checked.conf", 'pattern x {\n  %s\n}\n' % body)
                result = self.admin("check", path)
                self.assertEqual(result.returncode, 1 if problems else 0, result.stdout + result.stderr)
                found = [line[len(path) + 1:] for line in result.stdout.splitlines() if line.startswith(path + ":")]
                self.assertEqual(found, ["3: " + p for p in problems], result.stdout)

    def test_pattern_warnings_in_the_import_log(self):
        path = self.ws.write("checked.conf", 'pattern x { pattern = "ARB casino" }\n'
                                             'pattern y { pattern = "ARB <casino>" }\n')
        with SyslogCapture() as log:
            result = self.ws.run("-f", path)
            lines = log.messages()
        # The import's output stays its summary; the pattern is stored as written.
        self.assertRun(result, 0, stdout="Whitelist: 0 found, 0 processed\nBlacklist: 0 found, 0 processed\n"
                                         "Domains: 0 found, 0 processed\nPatterns: 2 found, 2 processed\n"
                                         "Dyn_dst: 0 found, 0 processed\n", stderr="")
        with sqlite3.connect(os.path.join(self.ws.db, "patterns.db")) as db:
            self.assertEqual(db.execute("select id, patt from patterns order by id").fetchall(),
                             [("x", "ARB casino"), ("y", "ARB <casino>")])
        if log.available:
            self.assertEqual([line for line in lines if "undefined label" in line],
                             ["%s:1: pattern 'x' calls undefined label 'casino'; write <casino> or \"casino\" "
                              "to match the word" % path])

    def test_stored_patterns(self):
        with sqlite3.connect(os.path.join(self.ws.db, "patterns.db")) as db:
            db.executemany("insert into patterns (id, ip_patt, patt, op, enable) values (?, '*', ?, 0, 1)",
                           [("bare", "ARB casino"), ("good", "ARB <casino>"), ("again", "poker"),
                            ("open", '"x')])
        path = self.ws.write("checked.conf", 'pattern again { pattern = "poker" }\n')
        result = self.admin("check", path)
        self.assertEqual(result.returncode, 1, result.stderr)
        where = os.path.join(self.ws.db, "patterns.db")
        # The pattern the file repeats is named once, at its line.
        self.assertEqual([line for line in result.stdout.splitlines() if "pattern '" in line], [
            "%s:1: pattern 'again' calls undefined label 'poker'; write <poker> or \"poker\" to match the word"
            % path,
            "%s: pattern 'bare' calls undefined label 'casino'; write <casino> or \"casino\" to match the word"
            % where,
            "%s: pattern 'open' does not translate: a literal or set not closed (error -4 at position 2)" % where,
        ])

    def test_read_only_store(self):
        path = self.ws.write("checked.conf", 'whitelist w { address = "192.0.2.9" }\n'
                                             'whitelist l { address = "127.0.0.1" }\n'
                                             'pattern x { pattern = "<casino>" }\n')
        os.chmod(path, 0o644)
        for name in os.listdir(self.ws.db):
            os.chmod(os.path.join(self.ws.db, name), 0o644)
        digest = self.store_digest()
        result = run_as_other_user(self, self.ws, "check", "--verbose", path, program="tolvane-admin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertIn("would add whitelist 192.0.2.9\nwould skip whitelist 127.0.0.1\n", result.stdout)
        self.assertTrue(result.stdout.endswith("Whitelist: 2 found, 1 processed\nBlacklist: 0 found, 0 processed\n"
                                               "Domains: 0 found, 0 processed\nPatterns: 1 found, 1 processed\n"
                                               "Dyn_dst: 0 found, 0 processed\n"), result.stdout)
        self.assertEqual(self.store_digest(), digest)

    def test_stored_search_type_counts(self):
        self.assertRun(self.admin("config", "set", "pattern", "1"), 0)
        path = self.ws.write("checked.conf", 'system { pattern = 0 }\nwhitelist w { address = "a b(" }\n')
        result = self.admin("check", path)
        self.assertEqual(result.returncode, 1)
        self.assertIn("regular expression does not compile", result.stdout)

    def test_unreadable_file(self):
        fifo = self.ws.path("fifo")
        os.mkfifo(fifo)
        for path in [fifo, self.ws.path("missing"), self.ws.write("nul.conf", b"system {}\x00\n", mode="wb")]:
            with self.subTest(path=path):
                self.assertEqual(self.admin("check", path).returncode, 1)


if __name__ == "__main__":
    unittest.main()

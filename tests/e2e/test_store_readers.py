"""Readers of the store never wait for its writers, end to end.

While another process holds a write on the black list (a transaction that
took the write lock, an exclusive one, one whose cache spilled as a large
load's does), `tolvane -F`, `tolvane-admin explain`, the scripts' module
_tolvanelist and the mail proxy answer at once from the list as last
committed. Every answer given during large loads and an import is a verdict.
A store made before the write-ahead log still answers and is switched by its
first writer; a reader that may not write the store's directory still
reads; the logs root makes belong to the owner of their database file.
"""

import contextlib
import json
import os
import pwd
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import BUILD_DIR, DATABASES, SOURCE_DIR, TOLVANE, make_older, run_as_other_user
from module_calls import ModuleCallsTestCase, value
from proxy_harness import ProxyStore, Sink, dyn_dst

ADMIN = os.path.join(BUILD_DIR, "tolvane-admin")

# Holds the statements' transaction on a database file, through SQLite's own
# connection, until a line comes on standard input; then commits.
HOLDER = textwrap.dedent('''
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    for statement in sys.argv[2:]:
        db.execute(statement)
    print("holding", flush=True)
    sys.stdin.readline()
    db.execute("commit")
''')

# A large write: with a small cache, SQLite writes pages out before the
# commit (in rollback-journal mode it takes the exclusive lock to do so).
SPILL = ("with recursive n(i) as (select 0 union all select i + 1 from n where i < 4999) "
         "insert into iplist (ip) select printf('10.8.%d.%d', i / 250, i % 250) from n")

# The writes held on the black list: each ends with the list changed from
# 192.0.2.50 to 192.0.2.99, uncommitted.
WRITES = [
    ("write lock", ["begin immediate"]),
    ("exclusive", ["begin exclusive"]),
    ("spilled cache", ["pragma cache_size = 2", "begin", SPILL]),
]
CHANGE = ["delete from iplist where ip = '192.0.2.50'", "insert into iplist (ip) values ('192.0.2.99')"]

# Checks one address through _tolvanelist in a loop, in the launcher's
# interpreter, until the file READERS_STOP exists; then writes the count of
# each outcome to READERS_OUT.
CHECK_LOOP = '''
import json, os, time, _tolvanelist

def display_config(**settings):
    lists = _tolvanelist.open(os.environ["READERS_DB"])
    outcomes = {}
    while not os.path.exists(os.environ["READERS_STOP"]):
        try:
            outcome = "%s %s" % lists.check(os.environ["READERS_ADDRESS"])
        except Exception as error:
            outcome = "%s: %s" % (type(error).__name__, error)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        time.sleep(0.002)
    with open(os.environ["READERS_OUT"], "w") as out:
        json.dump(outcomes, out)
'''


def numbered(first, count):
    return ["%d.%d.%d.%d" % (first, i >> 16, (i >> 8) & 255, i & 255) for i in range(count)]


class ReadersTestCase(ModuleCallsTestCase):
    """A store whose black list holds 192.0.2.50, its white list
    198.51.100.7, and ways to read it and to hold a write on it."""

    def setUp(self):
        super().setUp()
        self.assertRun(self.ws.run("-i"), 0)
        self.black = os.path.join(self.ws.db, "blacklist.db")
        self.admin("list", "add", "--black", "192.0.2.50", "listed")
        self.admin("list", "add", "--white", "198.51.100.7")

    def admin(self, *args, status=0):
        result = self.ws.run(*args, program=ADMIN)
        self.assertRun(result, status)
        return result

    @contextlib.contextmanager
    def holding(self, path, statements):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, path] + statements,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "holding")
            yield holder
            self.assertIsNone(holder.poll(), "the write ended before the readers")
        finally:
            holder.stdin.close()
            holder.stdout.close()
            holder.wait()
        self.assertEqual(holder.returncode, 0)

    def verdict(self, address):
        result = self.ws.run("-F", "-I", address)
        return result.returncode, result.stderr



class Readers(ReadersTestCase):

    def test_readers_answer_from_the_list_as_committed_while_it_is_written(self):
        checks = ["lists.check(%r)" % a for a in ("192.0.2.50", "198.51.100.7", "192.0.2.99")]
        setup = "import _tolvanelist\nlists = _tolvanelist.open(%r)\n" % self.ws.db
        for label, begin in WRITES:
            with self.subTest(write=label):
                with self.holding(self.black, begin + CHANGE):
                    self.assertEqual(self.verdict("192.0.2.50"), (0, "BLACKLIST\n"))
                    self.assertEqual(self.verdict("198.51.100.7"), (0, "WHITELIST\n"))
                    self.assertEqual(self.verdict("192.0.2.99"), (0, "NONE\n"))
                    self.assertEqual(self.admin("explain", "192.0.2.50").stdout,
                                     '192.0.2.50: BLACKLIST by blacklist row "192.0.2.50" (exact)\n')
                    self.assertEqual(self.evaluate(checks, setup),
                                     [value(["BLACKLIST", "192.0.2.50"]), value(["WHITELIST", "198.51.100.7"]),
                                      value(["NONE", None])])
                self.assertEqual(self.verdict("192.0.2.50"), (0, "NONE\n"))
                self.assertEqual(self.verdict("192.0.2.99"), (0, "BLACKLIST\n"))
                with contextlib.closing(sqlite3.connect(self.black)) as db:
                    db.execute("delete from iplist where ip like '10.8.%' or ip = '192.0.2.99'")
                    db.execute("insert into iplist (ip) values ('192.0.2.50')")
                    db.commit()

    def test_every_answer_during_loads_and_an_import_is_a_verdict(self):
        # Both lists hold 192.0.2.50, so it stays listed whichever a reader
        # sees; a reader that saw a list emptied or half loaded would answer
        # NONE, one kept waiting past its lock wait an error.
        files = [self.ws.write("list%d.txt" % first, "\n".join(numbered(first, 40000) + ["192.0.2.50", ""]))
                 for first in (20, 21)]
        conf = self.ws.write("more.conf", "".join('blacklist "b%d" { address = "%s" }\n' % (i, address)
                                                 for i, address in enumerate(numbered(22, 2000))))
        self.ws.write_script(CHECK_LOOP)
        stop, out = self.ws.path("stop"), self.ws.path("outcomes.json")
        module = subprocess.Popen([TOLVANE, "-d", self.ws.db, "-c"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL,
                                  env=self.ws.env({"READERS_DB": self.ws.db, "READERS_STOP": stop,
                                                   "READERS_OUT": out, "READERS_ADDRESS": "192.0.2.50"}))
        writer = subprocess.Popen([sys.executable, "-c", (
            "import subprocess, sys\n"
            "admin, db, tolvane, conf, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]\n"
            "for n in range(3):\n"
            "    subprocess.run([admin, '-d', db, 'list', 'load', '--black', '--replace', files[n % 2]],"
            " check=True, stdout=subprocess.DEVNULL)\n"
            "subprocess.run([tolvane, '-d', db, '-f', conf], check=True, stdout=subprocess.DEVNULL)\n"),
            ADMIN, self.ws.db, TOLVANE, conf] + files, env=self.ws.env())
        answers = {}
        try:
            while writer.poll() is None:
                answer = self.verdict("192.0.2.50")
                answers[answer] = answers.get(answer, 0) + 1
        finally:
            writer.wait()
            open(stop, "w").close()
            module.wait(timeout=60)
        self.assertEqual(writer.returncode, 0)
        self.assertEqual(list(answers), [(0, "BLACKLIST\n")], answers)
        self.assertEqual(module.returncode, 0)
        with open(out) as f:
            outcomes = json.load(f)
        self.assertEqual(list(outcomes), ["BLACKLIST 192.0.2.50"], outcomes)
        with contextlib.closing(sqlite3.connect(self.black)) as db:
            self.assertEqual(db.execute("select count(*) from iplist").fetchone()[0], 40001 + 2000)

    def test_an_older_store_answers_and_its_first_writer_switches_it(self):
        paths = {name: os.path.join(self.ws.db, name + ".db") for name in DATABASES}
        for path in paths.values():
            make_older(path)

        def modes():
            found = {}
            for name, path in paths.items():
                with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % path, uri=True)) as db:
                    found[name] = db.execute("pragma journal_mode").fetchone()[0]
            return found

        self.assertEqual(self.verdict("192.0.2.50"), (0, "BLACKLIST\n"))
        # The launcher's handles may write (process records) and switch the
        # files they open; tolvane-admin's readers leave files as they are.
        launcher = {"whitelist", "blacklist", "system", "sessions"}
        self.assertEqual(modes(), {name: "wal" if name in launcher else "delete" for name in DATABASES})
        for path in paths.values():
            make_older(path)
        self.admin("explain", "198.51.100.7")
        self.assertEqual(set(modes().values()), {"delete"})
        self.admin("list", "add", "--black", "192.0.2.51")
        self.assertEqual(modes()["blacklist"], "wal")
        conf = self.ws.write("one.conf", 'system { timeout = 30 }\nwhitelist w { address = "192.0.2.60" }\n'
                                         'pattern p { pattern = "x" }\n'
                                         'dyn_dst d { clientip = "*" serverip = "127.0.0.1" serverport = 25 }\n')
        self.assertRun(self.ws.run("-f", conf), 0)
        # The import's files, and the launcher's that it opened afterwards.
        self.assertEqual({name for name, mode in modes().items() if mode != "wal"}, {"statistic"})
        # The mail proxy's records writer switches the files it writes.
        result = subprocess.run([sys.executable, "-c", (
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "from tolvane_proxy.store import connect_writable\n"
            "for name in ('sessions', 'statistic'):\n"
            "    connect_writable(sys.argv[2], name).close()\n"), os.path.join(SOURCE_DIR, "scripts"), self.ws.db],
            capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(modes().values()), {"wal"})
        self.assertEqual(self.verdict("192.0.2.51"), (0, "BLACKLIST\n"))
        self.assertEqual(self.verdict("192.0.2.60"), (0, "WHITELIST\n"))


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to act as two users")
class Users(ReadersTestCase):
    """The store is root's, read by another user (nobody) who may not create
    files in its directory, or it is the proxy's user's, written by root."""

    def test_a_reader_that_may_not_write_the_directory_reads_while_root_writes(self):
        for name in os.listdir(self.ws.db):
            os.chmod(os.path.join(self.ws.db, name), 0o644)
        os.chmod(self.ws.db, 0o755)
        for label, begin in WRITES:
            with self.subTest(write=label):
                with self.holding(self.black, begin + CHANGE):
                    for address, answer in [("192.0.2.50", "BLACKLIST\n"), ("192.0.2.99", "NONE\n")]:
                        result = run_as_other_user(self, self.ws, "-F", "-I", address)
                        self.assertEqual((result.returncode, result.stderr), (0, answer))
                    result = run_as_other_user(self, self.ws, "explain", "192.0.2.50", program="tolvane-admin")
                    self.assertEqual(result.returncode, 0, result.stderr)
                # The holder, SQLite's own connection, closed last and removed
                # the log: the store's next writer makes it again.
                self.admin("list", "remove", "--black", "192.0.2.99")
                self.admin("list", "add", "--black", "192.0.2.50")
                result = run_as_other_user(self, self.ws, "-F", "-I", "192.0.2.50")
                self.assertEqual((result.returncode, result.stderr), (0, "BLACKLIST\n"))
                with contextlib.closing(sqlite3.connect(self.black)) as db:
                    db.execute("delete from iplist where ip like '10.8.%'")
                    db.commit()

    def test_logs_root_makes_belong_to_the_owner_of_the_file(self):
        nobody = pwd.getpwnam("nobody")
        for name in os.listdir(self.ws.db) + [""]:
            os.chown(os.path.join(self.ws.db, name), nobody.pw_uid, nobody.pw_gid)
        for suffix in ("-wal", "-shm"):
            os.unlink(self.black + suffix)  # as the sqlite3 shell leaves the file
        self.admin("list", "add", "--black", "192.0.2.52")
        for suffix in ("-wal", "-shm"):
            st = os.stat(self.black + suffix)
            self.assertEqual((st.st_uid, st.st_gid), (nobody.pw_uid, nobody.pw_gid), suffix)
        result = run_as_other_user(self, self.ws, "list", "add", "--black", "192.0.2.53", program="tolvane-admin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.verdict("192.0.2.53"), (0, "BLACKLIST\n"))


class Proxy(unittest.TestCase):
    """The mail proxy's list check while a large write holds the black list:
    the listed client is refused as listed, another is greeted; never
    421 4.3.0 (a list that cannot be read)."""

    def test_clients_get_the_list_as_committed_while_it_is_written(self):
        sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(sink.port) + 'blacklist "listed" { address = "127.0.0.2" }\n')
        store.start()

        def greeting(source):
            with store.client(source) as client:
                return client.reply()

        self.assertTrue(greeting("127.0.0.2").startswith(b"554 5.7.1 "))
        black = os.path.join(store.db, "blacklist.db")
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, black, "pragma cache_size = 2", "begin",
                                   "delete from iplist", SPILL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "holding")
            for _ in range(3):
                self.assertTrue(greeting("127.0.0.2").startswith(b"554 5.7.1 "))
                self.assertTrue(greeting("127.0.0.3").startswith(b"220 "))
            self.assertIsNone(holder.poll(), "the write ended before the clients")
        finally:
            holder.stdin.close()
            holder.stdout.close()
            holder.wait()
        # Committed: the list follows its file.
        deadline = time.monotonic() + 10
        while greeting("127.0.0.2").startswith(b"554 ") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(greeting("127.0.0.2").startswith(b"220 "))

    def test_a_changed_list_locked_past_the_wait_stalls_no_session(self):
        """A black list of a store made before the write-ahead log, changed
        by a large write that keeps it locked past the readers' wait: every
        command of a session in progress is answered at once, new clients
        get verdicts from the list as last read, and the log says when the
        list could not be read and when it was read again."""
        sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(sink.port) + 'blacklist "listed" { address = "127.0.0.2" }\n')
        log_path = os.path.join(store.db, "proxy.log")
        store.execute("system", "insert into config (key, value) values ('log_target', ?)", ("file:" + log_path,))
        black = os.path.join(store.db, "blacklist.db")
        store.start()
        # The launcher's start switched the file to the write-ahead log;
        # back, once no read of the proxy's holds it.
        for attempt in range(100):
            with contextlib.suppress(AssertionError, sqlite3.OperationalError):
                make_older(black)
                break
            time.sleep(0.05)

        def log_has(event):
            with open(log_path) as lines:
                return any("event=%s " % event in line.rstrip("\n") + " " for line in lines)

        def timed(action):
            began = time.monotonic()
            result = action()
            return result, time.monotonic() - began

        def greeting(source):
            with store.client(source) as client:
                return client.reply()

        # Replies the loop could have sent at once, and the slowest of them.
        slowest = 0.0
        with store.client("127.0.0.3") as session:
            self.assertTrue(session.reply().startswith(b"220 "))
            holder = subprocess.Popen([sys.executable, "-c", HOLDER, black, "pragma cache_size = 2", "begin",
                                       "delete from iplist", SPILL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            try:
                self.assertEqual(holder.stdout.readline().strip(), "holding")
                # Past the three seconds a read waits, and a heartbeat more.
                deadline = time.monotonic() + 10
                while not log_has("lists_unread") and time.monotonic() < deadline:
                    for source, code in (("127.0.0.2", b"554 "), ("127.0.0.3", b"220 ")):
                        reply, seconds = timed(lambda: greeting(source))
                        self.assertTrue(reply.startswith(code), reply)
                        slowest = max(slowest, seconds)
                    session.send(b"NOOP\r\n")
                    reply, seconds = timed(session.reply)
                    self.assertTrue(reply.startswith(b"250 "), reply)
                    slowest = max(slowest, seconds)
                    time.sleep(0.1)
                self.assertTrue(log_has("lists_unread"))
                self.assertIsNone(holder.poll(), "the write ended before the clients")
            finally:
                holder.stdin.close()
                holder.stdout.close()
                holder.wait()
        self.assertLess(slowest, 0.5)
        # Committed: the list is read again.
        deadline = time.monotonic() + 10
        while not log_has("lists_read") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(log_has("lists_read"))
        self.assertTrue(greeting("127.0.0.2").startswith(b"220 "))


class CommitMarks(unittest.TestCase):
    """The proxy tells a commit by the record at the start of a file's log
    index ("-shm"), and must leave alone the lock by which SQLite tells
    other processes that a connection uses that index: a descriptor of the
    file closed in the same process drops it, and the next process to open
    the log truncates the index under the connection."""

    def test_reading_the_record_leaves_the_claim_of_a_connection_alone(self):
        from tolvane_proxy.store import file_version
        directory = tempfile.mkdtemp(prefix="tolvane-marks-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "patterns.db")
        with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as writer:
            writer.execute("pragma journal_mode = wal")
            writer.execute("create table t (x)")
            with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as reader:
                reader.execute("select count(*) from t").fetchall()
                versions = set()
                for row in range(3):
                    versions.add(file_version(path))
                    writer.execute("insert into t values (?)", (row,))
                self.assertEqual(len(versions), 3)
                # The byte after SQLite's eight locks of the index, from 120.
                probe = subprocess.run([sys.executable, "-c", textwrap.dedent('''
                    import fcntl, os, struct, sys
                    fd = os.open(sys.argv[1], os.O_RDWR)
                    lock = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 128, 1, 0)
                    kind = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, lock))[0]
                    sys.exit(0 if kind == fcntl.F_RDLCK else 1)
                '''), path + "-shm"])
                self.assertEqual(probe.returncode, 0, "the log index is no longer claimed")


if __name__ == "__main__":
    unittest.main()

"""Runs the built tolvane program in fresh temporary directories.

Each test gets a Workspace: a temporary root with a database directory
(`db`) and a script directory (`scripts`) that is put on PYTHONPATH, so a
test writes its own fixture module `tolvane` and runs the program against it.
The recorder fixture (RECORDER) writes one JSON line per call it receives.
"""

import gc
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.environ.get(
    "TOLVANE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("TOLVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
TOLVANE = os.path.join(BUILD_DIR, "tolvane")

DATABASES = ("whitelist", "blacklist", "patterns", "sessions", "statistic", "dyn_dst", "system")
# A store's files: each database with its write-ahead log and the log's
# index beside it.
STORE_FILES = sorted(name + ".db" + suffix for name in DATABASES for suffix in ("", "-wal", "-shm"))

# A script module that records every call (function name and keyword
# arguments) as one JSON line in the file named by TOLVANE_RECORD.
RECORDER = '''
import json, os

def _record(name, kwargs):
    with open(os.environ["TOLVANE_RECORD"], "a") as out:
        out.write(json.dumps({"function": name, "kwargs": kwargs}) + "\\n")

def start(**kw): _record("start", kw)
def stop(**kw): _record("stop", kw)
def blacklist(**kw): _record("blacklist", kw)
def whitelist(**kw): _record("whitelist", kw)
def display_config(**kw): _record("display_config", kw)
def display_status(**kw): _record("display_status", kw)
'''


def make_older(path):
    """Puts a database file back in rollback-journal mode, as the files of a
    store made before the write-ahead log are. Leaving WAL mode needs the
    only connection to the file: the test's own that the collector has not
    freed yet are closed first."""
    gc.collect()
    db = sqlite3.connect(path, isolation_level=None)
    try:
        assert db.execute("pragma journal_mode = delete").fetchone() == ("delete",)
    finally:
        db.close()


class Workspace:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.db = os.path.join(self.root, "db")
        self.scripts = os.path.join(self.root, "scripts")
        self.record = os.path.join(self.root, "record.jsonl")
        os.mkdir(self.db)
        os.mkdir(self.scripts)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relpath, text, mode="w"):
        """Writes a file below the root and returns its path."""
        path = self.path(relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as out:
            out.write(textwrap.dedent(text) if isinstance(text, str) else text)
        return path

    def write_script(self, text, name="tolvane"):
        """Writes a script module into the directory on PYTHONPATH."""
        return self.write(os.path.join("scripts", name + ".py"), text)

    def calls(self):
        """The calls the recorder fixture received, in order."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONHOME", "PYTHONSTARTUP", "PYTHONINSPECT", "PYTHONPATH")}
        env["PYTHONPATH"] = self.scripts + os.pathsep + os.path.join(SOURCE_DIR, "scripts")
        env["TOLVANE_RECORD"] = self.record
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        # Tracked blocks left at the end of a run fail it with status 70.
        env["TOLVANE_MEMCHECK"] = "1"
        if extra:
            for key, value in extra.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
        return env

    def run(self, *args, db=True, env=None, program=None, argv0=None, cwd=None,
            stdin=subprocess.DEVNULL, timeout=120):
        """Runs the program; `db` prepends "-d <workspace db>"."""
        argv = [argv0 or program or TOLVANE]
        if db:
            argv += ["-d", self.db]
        argv += list(args)
        return subprocess.run(argv, executable=program or TOLVANE, env=self.env(env),
                              cwd=cwd or self.root, stdin=stdin, capture_output=True,
                              timeout=timeout, errors="surrogateescape", text=True)


def run_as_other_user(test, ws, *args, program="tolvane"):
    """Runs `program` (a name in the build directory: tolvane by default) with
    "-d <ws db>" as a user for whom file modes count:
    the caller itself, or, for root (which writes anywhere), the user nobody.
    That user runs a copy of the program and its message file in a directory
    any user may enter, since the build directory may lie where only its
    owner can reach it (a clone under /root or in a mktemp -d directory)."""
    if os.geteuid() != 0:
        return ws.run(*args, program=os.path.join(BUILD_DIR, program))
    directory = tempfile.mkdtemp(prefix="tolvane-bin-")
    test.addCleanup(shutil.rmtree, directory, True)
    os.chmod(directory, 0o755)
    for name in (program, "tolvane.msg"):
        shutil.copy(os.path.join(BUILD_DIR, name), directory)
    os.chmod(ws.root, 0o755)
    os.chmod(ws.scripts, 0o755)
    env = ws.env()
    # The leak checker's suppressions (sanitizer builds) lie in the clone
    # too: the other user reads a copy.
    options = env.get("LSAN_OPTIONS", "")
    for option in options.split(":"):
        if option.startswith("suppressions="):
            copy = shutil.copy(option[len("suppressions="):], directory)
            os.chmod(copy, 0o644)
            env["LSAN_OPTIONS"] = options.replace(option, "suppressions=" + copy)
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           os.path.join(directory, program), "-d", ws.db] + list(args),
                          env=env, cwd=ws.root, capture_output=True,
                          text=True, errors="surrogateescape", timeout=60)


class TolvaneTestCase(unittest.TestCase):
    """A test case with a fresh Workspace in self.ws."""

    def setUp(self):
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)

    def assertRun(self, result, status, stdout=None, stderr=None):
        """Checks status and, where given, the exact output texts."""
        detail = "status %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, status, detail)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, detail)
        if stderr is not None:
            self.assertEqual(result.stderr, stderr, detail)


# Every program a test runs inherits this mark of the test's process (a test
# process started by another keeps its parent's), so that a log capture can
# tell its own programs' lines from those of other tests running meanwhile.
TEST_PROCESS_MARK = "TOLVANE_TEST_PROCESS"
os.environ.setdefault(TEST_PROCESS_MARK, str(os.getpid()))


def _sender_is_another_test(pid):
    """True when the process `pid` carries another test process's mark. A
    process that is gone, or carries no mark, is not known to be another's."""
    if pid == os.getpid():
        return False
    try:
        with open("/proc/%d/environ" % pid, "rb") as source:
            environment = source.read().split(b"\0")
    except OSError:
        return False
    prefix = TEST_PROCESS_MARK.encode() + b"="
    for entry in environment:
        if entry.startswith(prefix):
            return entry[len(prefix):] != os.environ[TEST_PROCESS_MARK].encode()
    return False


class SyslogCapture:
    """Receives the program's system-log lines on a datagram socket at
    /dev/log, which these machines lack. A lock file keeps parallel tests from
    sharing the socket; the socket is removed afterwards. `available` is False
    when /dev/log exists already (a real log daemon) or cannot be bound. A
    thread reads the socket as lines arrive, so a program that logs many
    lines never waits for the socket's buffer to empty. The kernel names the
    sender of each line (SO_PASSCRED): lines of programs that another test
    runs meanwhile (they log to the same socket) are left out.

    The mail proxy's lines (tag tolvane-proxy) are kept apart, by pid:
    proxy_messages(pid) gives those of one daemon. With bind=False the
    capture only holds the lock: `available` then says that /dev/log is
    absent, and no other test's capture makes one while the lock is held."""

    LOCK = "/tmp/tolvane-test-devlog.lock"
    PROXY_TAG = "tolvane-proxy["
    PATH = "/dev/log"

    def __init__(self, bind=True):
        self.bind = bind

    def __enter__(self):
        import fcntl
        import socket
        import threading
        self.lines = []
        self.proxy_lines = []
        self._guard = threading.Lock()
        self._stop = threading.Event()
        self._reader = None
        self._lock = open(self.LOCK, "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self.available = False
        self._sock = None
        if not self.bind:
            self.available = not os.path.lexists(self.PATH)
        elif not os.path.exists(self.PATH):
            try:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
                self._sock.bind(self.PATH)
                self._sock.setblocking(False)
                self.available = True
            except OSError:
                self._sock = None
        if self._sock is not None:
            self._reader = threading.Thread(target=self._read_until_stopped, daemon=True)
            self._reader.start()
        return self

    def _read_until_stopped(self):
        import select
        while not self._stop.is_set():
            ready, _, _ = select.select([self._sock], [], [], 0.05)
            if ready:
                self._drain()

    def _drain(self):
        import socket
        import struct
        credentials = struct.Struct("iII")  # struct ucred: pid, uid, gid
        with self._guard:
            while True:
                try:
                    data, ancillary, _, _ = self._sock.recvmsg(65536, socket.CMSG_SPACE(credentials.size))
                except (BlockingIOError, OSError):
                    break
                senders = [credentials.unpack_from(cdata)[0] for level, kind, cdata in ancillary
                           if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS
                           and len(cdata) >= credentials.size]
                if senders and _sender_is_another_test(senders[0]):
                    continue
                text = data.decode("utf-8", "surrogateescape").rstrip("\n\0")
                # "<pri>Mmm dd hh:mm:ss ident[pid]: text" or "<pri>... ident: text"
                head, sep, body = text.partition(": ")
                ident = head.rsplit(" ", 1)[-1]
                if sep and ident.startswith(self.PROXY_TAG):
                    # Apart: a mail proxy that another test runs meanwhile
                    # must not reach a capture of the launcher's lines.
                    self.proxy_lines.append((ident[len(self.PROXY_TAG):-1], body))
                    continue
                self.lines.append(body if sep else text)

    def messages(self):
        """Log lines received so far, without their syslog header."""
        if self._sock is not None:
            self._drain()
        with self._guard:
            return list(self.lines)

    def proxy_messages(self, pid):
        """The lines received so far from the mail proxy with this pid."""
        if self._sock is not None:
            self._drain()
        with self._guard:
            return [body for ident, body in self.proxy_lines if ident == str(pid)]

    def __exit__(self, *exc):
        import fcntl
        if self._reader is not None:
            self._stop.set()
            self._reader.join()
        if self._sock is not None:
            self._sock.close()
            try:
                os.unlink(self.PATH)
            except OSError:
                pass
        fcntl.flock(self._lock, fcntl.LOCK_UN)
        self._lock.close()
        return False

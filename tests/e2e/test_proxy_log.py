"""Where the mail proxy's log lines go (setting log_target): a file, the
launcher's standard error, the system log, and a file in the store with a
warning on the terminal when the system log cannot be reached. A log_target
that does not read, or a log file that cannot be opened, stops the start
with one line."""

import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import TOLVANE, SyslogCapture
from proxy_harness import ProxyStore, Sink, dyn_dst, proxy_user

from tolvane_proxy import log  # the proxy's own module, on the path through proxy_harness

CLIENT = "127.0.0.2"
# "<local time with offset> tolvane-proxy[<pid>]: <key=value line>"
LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d tolvane-proxy\[(\d+)\]: (.*)")
FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def fields(line):
    return dict(FIELD.findall(line))


class LogCase(unittest.TestCase):
    def setUp(self):
        self.sink = Sink(self)

    def store(self, **settings):
        return ProxyStore(self, settings, dyn_dst(self.sink.port))

    def session(self, store):
        """One message through the proxy, then the proxy stopped (so every
        line is out); returns the daemon's pid."""
        pid = store.pid()
        self.assertTrue(store.send_message(b"Subject: logged\r\n\r\nhello\r\n", CLIENT).startswith(b"250 "))
        self.assertEqual(store.stop().returncode, 0)
        return pid

    def assertSessionLines(self, lines, pid, port):
        """The lines of a daemon's life with one session: started, the
        session's decisions in order, stopped."""
        started = fields(lines[0])
        self.assertEqual(started, {"event": "started", "port": str(port), "pid": str(pid),
                                   "cap": started.get("cap"), "loop": started.get("loop")})
        self.assertIn(started["loop"], ("uvloop", "asyncio"))
        decisions = [(f["check"], f["verdict"]) for f in map(fields, lines)
                     if f["event"] == "decision" and f["client"] == CLIENT]
        self.assertEqual(decisions, [("list", "none"), ("destination", "127.0.0.1:%d" % self.sink.port),
                                     ("content", "clean"), ("delivery", "accepted")])
        self.assertEqual(lines[-1], "event=stopped pid=%d" % pid)

    def assertStamped(self, text, pid):
        """The key=value parts of a file's lines, each line stamped with the
        time, the tag and this pid."""
        bodies = []
        for line in text.splitlines():
            match = LINE.fullmatch(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(int(match.group(1)), pid, line)
            bodies.append(match.group(2))
        return bodies

    def assertNoFallback(self, store):
        self.assertFalse(os.path.lexists(os.path.join(store.db, log.FALLBACK_NAME)))

    def assertStartFails(self, store, line):
        result = store.launcher("-S")
        self.assertEqual(result.returncode, 10, result.stderr)
        self.assertRegex(result.stderr, r"ProxyError: " + line + r"\n")
        self.assertNotIn("Traceback", result.stderr)
        self.assertIsNone(store.pid())


class FileTargetTest(LogCase):
    def log_directory(self):
        """A directory the proxy's user may write."""
        directory = tempfile.mkdtemp(prefix="tolvane-log-")
        self.addCleanup(shutil.rmtree, directory, True)
        account = pwd.getpwnam(proxy_user())
        os.chown(directory, account.pw_uid, account.pw_gid)
        return directory

    def test_the_lines_of_a_session_are_appended(self):
        account = pwd.getpwnam(proxy_user())
        # (name, what the file holds before the start or None for no file,
        # the file's mode afterwards)
        cases = [("a new file", None, 0o640), ("a file with earlier lines", "earlier line\n", 0o600)]
        for name, before, mode in cases:
            with self.subTest(name):
                path = os.path.join(self.log_directory(), "proxy.log")
                if before is not None:
                    with open(path, "w") as out:
                        out.write(before)
                    os.chmod(path, 0o600)
                    os.chown(path, account.pw_uid, account.pw_gid)
                store = self.store(log_target="file:" + path)
                self.assertEqual(store.start().stderr, "")
                pid = self.session(store)
                with open(path) as written:
                    text = written.read()
                self.assertTrue(text.startswith(before or ""))
                self.assertSessionLines(self.assertStamped(text[len(before or ""):], pid), pid, store.port)
                info = os.stat(path)
                self.assertEqual(info.st_mode & 0o777, mode)
                # A new file is the user's: opened after the change of user.
                self.assertEqual(info.st_uid, account.pw_uid)
                self.assertNoFallback(store)

    def test_a_file_that_cannot_be_opened_stops_the_start(self):
        directory = self.log_directory()
        victim = os.path.join(directory, "victim")
        with open(victim, "w") as out:
            out.write("keep\n")
        os.symlink(victim, os.path.join(directory, "link.log"))
        os.mkdir(os.path.join(directory, "directory.log"))
        os.mkfifo(os.path.join(directory, "fifo.log"))
        account = pwd.getpwnam(proxy_user())
        os.chown(os.path.join(directory, "fifo.log"), account.pw_uid, account.pw_gid)
        # Root could create a file here; the daemon's user may not.
        closed = os.path.join(directory, "closed")
        os.mkdir(closed, 0o555)
        os.chmod(closed, 0o555)
        # (name, file, reason)
        cases = [
            ("a planted symbolic link", os.path.join(directory, "link.log"), "Too many levels of symbolic links"),
            ("a directory", os.path.join(directory, "directory.log"), "Is a directory"),
            ("a FIFO", os.path.join(directory, "fifo.log"), "not a regular file"),
            ("a directory the user may not write", os.path.join(closed, "proxy.log"), "Permission denied"),
            ("no directory", os.path.join(directory, "missing", "proxy.log"), "No such file or directory"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                store = self.store(log_target="file:" + path)
                self.assertStartFails(store, re.escape("cannot open the log file %s: %s" % (path, reason)))
        with open(victim) as kept:
            self.assertEqual(kept.read(), "keep\n")
        self.assertEqual(os.listdir(closed), [])

    def test_a_value_that_does_not_read_stops_the_start(self):
        for value in ("journal", "file:", "file:relative/proxy.log", "syslog:", "Stderr"):
            with self.subTest(value):
                store = self.store(log_target=value)
                self.assertStartFails(store, re.escape("setting log_target = %r is not syslog, stderr or "
                                                       "file:/absolute/path" % value))


class StderrTargetTest(LogCase):
    def test_the_daemon_writes_to_the_launchers_standard_error(self):
        store = self.store(log_target="stderr")
        errors = os.path.join(store.root, "stderr")
        with open(errors, "w") as stderr:
            result = subprocess.run([TOLVANE, "-d", store.db, "-S"], env=store.env(), stdout=subprocess.PIPE,
                                    stderr=stderr, text=True, timeout=60, cwd=store.root)
        self.assertEqual(result.returncode, 0)
        pid = store.pid()
        self.assertEqual(result.stdout, "Mail proxy started on port %d (pid %d).\n" % (store.port, pid))
        self.session(store)
        with open(errors) as written:
            self.assertSessionLines(self.assertStamped(written.read(), pid), pid, store.port)
        self.assertNoFallback(store)


class SystemLogTest(LogCase):
    def test_the_system_log_or_a_file_in_the_store(self):
        # (name, mode of a socket at /dev/log or None for none, why it is
        # not reached or None when it is). Each needs a machine without a
        # log daemon of its own: the test makes (or leaves out) /dev/log.
        cases = [
            ("a socket that answers", 0o666, None),
            ("no socket", None, "No such file or directory"),
        ]
        if os.geteuid() == 0:
            # Checked as the daemon's user, who may not write this socket.
            cases.append(("a socket only root may write", 0o600, "Permission denied"))
        for name, mode, reason in cases:
            with self.subTest(name), SyslogCapture(bind=mode is not None) as capture:
                if not capture.available:
                    self.skipTest("%s is there already or cannot be made" % capture.PATH)
                if mode is not None:
                    os.chmod(capture.PATH, mode)
                store = self.store()
                started = store.start()
                pid = self.session(store)
                fallback = os.path.join(store.db, log.FALLBACK_NAME)
                if reason is None:
                    self.assertEqual(started.stderr, "")
                    self.assertSessionLines(capture.proxy_messages(pid), pid, store.port)
                    self.assertNoFallback(store)
                else:
                    self.assertEqual(started.stderr, "warning: no system log at /dev/log (%s): log lines go to %s\n"
                                     % (reason, fallback))
                    with open(fallback) as written:
                        self.assertSessionLines(self.assertStamped(written.read(), pid), pid, store.port)
                    self.assertEqual(capture.proxy_messages(pid), [])


class CheckTest(unittest.TestCase):
    """The check behind the fallback, run in this process against sockets
    of the test's own, so that it runs on a machine with a log daemon too."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="tolvane-devlog-")
        self.addCleanup(shutil.rmtree, self.directory, True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def bound(self, name, kind, listen=False):
        sock = socket.socket(socket.AF_UNIX, kind)
        self.addCleanup(sock.close)
        sock.bind(self.path(name))
        if listen:
            sock.listen()
        return sock

    def test_why_the_system_log_is_not_reached(self):
        self.bound("datagram", socket.SOCK_DGRAM)
        self.bound("stream", socket.SOCK_STREAM, listen=True)
        self.bound("not listening", socket.SOCK_STREAM)
        self.bound("sequenced", socket.SOCK_SEQPACKET, listen=True)
        self.bound("gone", socket.SOCK_DGRAM).close()
        with open(self.path("file"), "w"):
            pass
        # (name at the socket's place, why not reached or None)
        cases = [
            ("datagram", None),
            ("stream", None),
            ("missing", "No such file or directory"),
            ("gone", "Connection refused"),
            ("not listening", "Connection refused"),
            ("file", "Connection refused"),
            ("sequenced", "not a datagram or stream socket"),
        ]
        for name, reason in cases:
            with self.subTest(name):
                self.assertEqual(log.syslog_unreachable(self.path(name)), reason)

    def test_the_target_chosen_for_each_setting(self):
        self.bound("datagram", socket.SOCK_DGRAM)
        missing = self.path("missing")
        # (log_target, socket path, target, warning)
        cases = [
            ("syslog", self.path("datagram"), "syslog", None),
            ("syslog", missing, "file:/db/tolvane-proxy.log",
             "warning: no system log at %s (No such file or directory): log lines go to /db/tolvane-proxy.log"
             % missing),
            ("stderr", missing, "stderr", None),
            ("file:/var/log/proxy.log", missing, "file:/var/log/proxy.log", None),
        ]
        for setting, socket_path, target, warning in cases:
            with self.subTest(setting=setting, socket=os.path.basename(socket_path)):
                self.assertEqual(log.choose_target(setting, "/db", socket_path), (target, warning))


if __name__ == "__main__":
    unittest.main()

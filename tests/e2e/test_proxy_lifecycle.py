"""The proxy's life cycle through the launcher: start, status, restart, stop,
the failures start reports on the terminal, and the records it keeps."""

import os
import re
import signal
import socket
import threading
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst, proxy_user

CLIENT = "127.0.0.2"


def alive(pid):
    """True while the process exists and is not a zombie (the daemon's
    parent is init here, which may reap it late)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class LifeCycleTest(unittest.TestCase):
    def setUp(self):
        self.sink = Sink(self)

    def test_start_status_restart_stop(self):
        store = ProxyStore(self, {}, dyn_dst(self.sink.port))
        result = store.start()
        pid = store.pid()
        self.assertEqual(result.stdout, "Mail proxy started on port %d (pid %d).\n" % (store.port, pid))
        self.assertEqual([row[:2] for row in store.query("sessions", "select id, pid from apps")],
                         [("tolvane_proxy", pid)])
        status = store.status()
        self.assertEqual(status.returncode, 0)
        self.assertRegex(status.stdout, r"Process tolvane_proxy pid %d: alive, started .*, last heartbeat \d+ s ago" % pid)
        self.assertIn("Sessions: 0\n", status.stdout)

        second = store.launcher("-S")
        self.assertEqual(second.returncode, 10)
        self.assertIn("already running (pid %d)" % pid, second.stderr)
        self.assertEqual(store.pid(), pid)

        restart = store.launcher("-R")
        self.assertEqual(restart.returncode, 0, restart.stderr)
        self.assertIn("Mail proxy stopped (pid %d).\n" % pid, restart.stdout)
        new_pid = store.pid()
        self.assertNotEqual(new_pid, pid)
        self.assertFalse(alive(pid))
        with store.client(CLIENT) as client:
            self.assertEqual(client.code(), 220)

        stop = store.stop()
        self.assertEqual((stop.returncode, stop.stdout), (0, "Mail proxy stopped (pid %d).\n" % new_pid))
        self.assertFalse(alive(new_pid))
        self.assertEqual(store.query("sessions", "select * from apps"), [])
        self.assertEqual(store.status().stdout, "The mail proxy is not running.\n")
        again = store.stop()
        self.assertEqual((again.returncode, again.stdout), (0, "The mail proxy is not running.\n"))

    def test_start_failures(self):
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        unwritable = ProxyStore(self, {}, dyn_dst(self.sink.port))
        if os.geteuid() == 0:
            os.chown(unwritable.db, 0, 0)
        else:
            os.chmod(unwritable.db, 0o555)
        unreadable = ProxyStore(self, {}, dyn_dst(self.sink.port))
        unreadable.execute("system", "update config set value = 'soon' where key = 'timeout'")
        # (name, store, expected line on standard error)
        cases = [
            ("port in use", ProxyStore(self, {"port": busy.getsockname()[1]}, dyn_dst(self.sink.port)),
             r"cannot listen on 127\.0\.0\.1 port \d+: Address already in use"),
            ("no port", ProxyStore(self, {"port": 0}, dyn_dst(self.sink.port)),
             r"no port: the setting port is not set"),
            ("a setting that does not read", unreadable,
             r"setting timeout = 'soon' is not an integer"),
            ("unknown user", ProxyStore(self, {"user": "no-such-user-here"}, dyn_dst(self.sink.port)),
             r"unknown user no-such-user-here|cannot run as no-such-user-here"),
            ("store not writable", unwritable, r"store .* is not writable by user " + proxy_user()),
        ]
        if os.geteuid() == 0:
            cases.append(("root without a user", ProxyStore(self, {"user": None}, dyn_dst(self.sink.port)),
                          r"refusing to run as root: the setting user is not set"))
        for name, store, line in cases:
            with self.subTest(name):
                result = store.launcher("-S")
                self.assertEqual(result.returncode, 10, result.stderr)
                self.assertRegex(result.stderr, r"ProxyError: " + line + r"\n")
                self.assertNotIn("Traceback", result.stderr)
                self.assertIsNone(store.pid())

    def test_stale_record_is_replaced(self):
        store = ProxyStore(self, {}, dyn_dst(self.sink.port))
        # A record left by a process that is gone, under a pid that is alive
        # now (this test's own): the lock says it is stale, not the pid.
        store.execute("sessions", "insert into apps values ('tolvane_proxy', ?, 1, 1, 1, 'left over')", (os.getpid(),))
        store.give_to_proxy_user()
        self.assertRegex(store.status().stdout, r"pid %d: stale" % os.getpid())
        store.start()
        self.assertEqual(store.query("sessions", "select pid from apps"), [(store.pid(),)])
        self.assertTrue(alive(os.getpid()))

    def test_stop_during_data(self):
        store = ProxyStore(self, {"timeout": 8}, dyn_dst(self.sink.port))
        store.start()
        pid = store.pid()
        idle = store.client(CLIENT)
        busy = store.client("127.0.0.3")
        self.addCleanup(idle.close)
        self.addCleanup(busy.close)
        for client in (idle, busy):
            self.assertEqual(client.code(), 220)
            client.send(b"EHLO c.test\r\n")
            client.reply()
        busy.send(b"MAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\n")
        self.assertEqual([busy.code() for _ in range(3)], [250, 250, 354])
        busy.send(b"Subject: in flight\r\n\r\nfirst half\r\n")
        stopping = []
        stopper = threading.Thread(target=lambda: stopping.append(store.stop()))
        stopper.start()
        reply = idle.reply()  # the idle client is told at once
        self.assertTrue(reply.startswith(b"421 4.3.2 "), reply)
        time.sleep(0.5)
        self.assertTrue(alive(pid))
        busy.send(b"second half\r\n.\r\n")
        self.assertEqual(busy.code(), 250)  # the transaction in flight completes
        stopper.join(30)
        self.assertEqual(stopping[0].returncode, 0, stopping[0].stderr)
        self.assertEqual(self.sink.wait_for(1)[0][2], b"Subject: in flight\r\n\r\nfirst half\r\nsecond half\r\n")
        self.assertFalse(alive(pid))
        self.assertEqual(store.query("sessions", "select count(*) from apps"), [(0,)])

    def test_records_during_and_after_a_session(self):
        store = ProxyStore(self, {}, dyn_dst(self.sink.port))
        store.start()
        with store.client(CLIENT) as client:
            client.code()
            client.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\n")
            client.reply(), client.code(), client.code()
            time.sleep(0.6)
            snapshot = dict(store.query("sessions", "select key, val from session"))
            self.assertEqual((snapshot["client"], snapshot["state"], snapshot["helo"], snapshot["rcpts"]),
                             (CLIENT, "rcpt", "c.test", "1"))
            status = store.status().stdout
            self.assertIn("Sessions: 1\n", status)
            self.assertRegex(status, r"client=127\.0\.0\.2 .*state=rcpt")
            client.send(b"DATA\r\nSubject: s\r\n\r\nx\r\n.\r\nQUIT\r\n")
            self.assertEqual([client.code() for _ in range(3)], [354, 250, 221])
        self.assertEqual(store.decisions(CLIENT),
                         [("list", "none"), ("destination", "127.0.0.1:%d" % self.sink.port),
                          ("content", "clean"), ("delivery", "accepted")])
        self.assertEqual(store.query("sessions", "select count(*) from session"), [(0,)])
        counters = dict(store.query("statistic", "select key, value from slot_stat where slot_type = 'minute'"))
        self.assertEqual((counters["sessions"], counters["delivery=accepted"]), (1, 1))
        time.sleep(1.2)
        (lastamp, comment), = store.query("sessions", "select lastamp, comment from apps")
        self.assertLessEqual(time.time() - lastamp, 3)
        self.assertEqual(comment, "sessions=0 accepted=1 tls=0")
        self.assertRegex(store.status().stdout, r"Last minute: .*delivery=accepted 1")


if __name__ == "__main__":
    unittest.main()

"""The mail proxy with several worker processes: one listening socket, one
process record, the count of a client's sessions kept across workers, a
worker that dies replaced, signals that reach every worker, a stop that
waits for all of them, and workers that end with their hub.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import TOLVANE
from proxy_harness import ProxyStore, Sink, children, dyn_dst

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def eventually(predicate, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class WorkersCase(unittest.TestCase):
    def started(self, **settings):
        self.sink = Sink(self)
        store = ProxyStore(self, dict({"workers": 2}, **settings), dyn_dst(self.sink.port))
        self.log_path = os.path.join(store.db, "proxy.log")
        store.execute("system", "insert into config (key, value) values ('log_target', ?)",
                      ("file:" + self.log_path,))
        store.start()
        self.hub = store.pid()
        self.assertTrue(eventually(lambda: len(children(self.hub)) == 2), children(self.hub))
        return store

    def log(self, event):
        with open(self.log_path) as lines:
            found = [dict(FIELD.findall(line)) for line in lines]
        return [f for f in found if f.get("event") == event]


class Workers(WorkersCase):
    def test_every_worker_serves_and_the_hub_keeps_one_record(self):
        store = self.started()
        replies = []

        def send(n):
            replies.append(store.send_message(b"Subject: %d\r\n\r\nhello\r\n" % n, "127.0.0.2"))

        senders = [threading.Thread(target=send, args=(n,)) for n in range(20)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        self.assertEqual(len(replies), 20)
        self.assertTrue(all(reply.startswith(b"250 ") for reply in replies), replies)
        self.assertEqual(len(self.sink.wait_for(20)), 20)
        # Sessions of both workers (each sid holds its process's pid), all
        # recorded through the hub's one writer.
        rows = store.query_when_written("select sid from stat where key = 'delivery'", 20)
        pids = {int(sid.split(".")[1], 16) for sid, in rows}
        self.assertEqual(pids, set(children(self.hub)))
        apps = store.query("sessions", "select pid, comment from apps")
        self.assertEqual(len(apps), 1)
        self.assertEqual(apps[0][0], self.hub)
        self.assertTrue(eventually(lambda: "workers=2 sessions=0 accepted=20 tls=0" in store.status().stdout),
                        store.status().stdout)

    def test_max_conn_holds_across_workers(self):
        store = self.started(max_conn=2, conn_wait=0)
        clients = [store.client("127.0.0.7") for _ in range(6)]
        try:
            greetings = [client.reply() for client in clients]
        finally:
            for client in clients:
                client.close()
        self.assertEqual(sum(g.startswith(b"220 ") for g in greetings), 2, greetings)
        self.assertEqual(sum(g == b"421 4.7.0 proxy.test Too many connections from your address\r\n"
                             for g in greetings), 4, greetings)

    def test_a_client_waiting_for_a_slot_goes_on_when_another_worker_frees_it(self):
        store = self.started(max_conn=1, conn_wait=20)
        first = store.client("127.0.0.8")
        self.addCleanup(first.close)
        self.assertTrue(first.reply().startswith(b"220 "))
        # Whichever worker takes them, the waiters hear nothing until the
        # first session ends, then one of them is greeted.
        waiters = [store.client("127.0.0.8") for _ in range(3)]
        for waiter in waiters:
            self.addCleanup(waiter.close)
            waiter.sock.settimeout(0.5)
            with self.assertRaises(TimeoutError):
                waiter.reply()
            waiter.sock.settimeout(15)
        first.send(b"QUIT\r\n")
        first.reply()
        first.close()
        greeted = []
        for waiter in waiters:
            waiter.sock.settimeout(1.5)
            try:
                greeted.append(waiter.reply())
            except TimeoutError:
                pass
        self.assertEqual(len(greeted), 1, greeted)
        self.assertTrue(greeted[0].startswith(b"220 "))

    def test_a_worker_that_dies_is_replaced_and_its_sessions_given_back(self):
        store = self.started(max_conn=1, conn_wait=0)
        # A session held in some worker; that worker is killed.
        held = store.client("127.0.0.9")
        self.addCleanup(held.close)
        self.assertTrue(held.reply().startswith(b"220 "))
        self.assertTrue(eventually(lambda: store.query("sessions", "select distinct sid from session")))
        sid, = store.query("sessions", "select distinct sid from session")[0]
        victim = int(sid.split(".")[1], 16)
        os.kill(victim, signal.SIGKILL)
        self.assertTrue(eventually(lambda: victim not in children(self.hub) and len(children(self.hub)) == 2))
        died, = self.log("worker_died")
        self.assertEqual((died["pid"], died["status"]), (str(victim), '"signal 9"'))
        # Its slot and its snapshot are given back.
        self.assertTrue(eventually(lambda: not store.query("sessions", "select * from session")))
        with store.client("127.0.0.9") as again:
            self.assertTrue(again.reply().startswith(b"220 "))
        self.assertTrue(store.send_message(b"Subject: after\r\n\r\nhi\r\n", "127.0.0.2").startswith(b"250 "))

    def test_signals_reach_every_worker_and_a_stop_waits_for_all(self):
        store = self.started()
        workers = children(self.hub)
        os.kill(self.hub, signal.SIGHUP)
        self.assertTrue(eventually(lambda: len(self.log("reloaded")) == 2), self.log("reloaded"))
        self.assertEqual({int(f["pid"]) for f in self.log("started") if "cap" in f}, set(workers))
        result = store.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(any(alive(pid) for pid in workers + [self.hub]))
        self.assertEqual(store.query("sessions", "select * from apps"), [])

    def test_workers_end_with_their_hub(self):
        store = self.started()
        workers = children(self.hub)
        os.kill(self.hub, signal.SIGKILL)
        self.assertTrue(eventually(lambda: not any(alive(pid) for pid in workers)))
        self.assertIsNone(store.pid())

    def test_a_worker_that_cannot_start_stops_the_start(self):
        sink = Sink(self)
        store = ProxyStore(self, {"workers": 2, "tls_cert_file": "/nonexistent/proxy.crt",
                                  "tls_key_file": "/nonexistent/proxy.key"}, dyn_dst(sink.port))
        result = store.launcher("-S")
        self.assertEqual(result.returncode, 10, result.stderr)
        self.assertIn("ProxyError: certificate /nonexistent/proxy.crt with key /nonexistent/proxy.key: "
                      "No such file or directory", result.stderr)
        self.assertTrue(eventually(lambda: store.pid() is None))


class EventLoop(unittest.TestCase):
    """The setting event_loop, with uvloop importable and hidden."""

    def test_the_setting_chooses_the_loop(self):
        hidden = tempfile.mkdtemp(prefix="tolvane-no-uvloop-")
        self.addCleanup(shutil.rmtree, hidden, True)
        os.chmod(hidden, 0o755)
        with open(os.path.join(hidden, "uvloop.py"), "w") as module:
            module.write("raise ImportError('hidden for the test')\n")
        missing = "ProxyError: setting event_loop = uvloop: uvloop is not installed (Debian: python3-uvloop)"
        # (event_loop, uvloop importable, the loop named at start or the start's failure)
        cases = [("auto", True, "uvloop"), ("auto", False, "asyncio"), ("asyncio", True, "asyncio"),
                 ("uvloop", True, "uvloop"), ("uvloop", False, missing)]
        sink = Sink(self)
        for choice, importable, expected in cases:
            with self.subTest(event_loop=choice, importable=importable):
                store = ProxyStore(self, {"event_loop": choice}, dyn_dst(sink.port))
                log_path = os.path.join(store.db, "proxy.log")
                store.execute("system", "insert into config (key, value) values ('log_target', ?)",
                              ("file:" + log_path,))
                env = store.env()
                if not importable:
                    env["PYTHONPATH"] = hidden + os.pathsep + env["PYTHONPATH"]
                result = subprocess.run([TOLVANE, "-d", store.db, "-S"], env=env, capture_output=True, text=True,
                                        timeout=60, cwd=store.root)
                if expected == missing:
                    self.assertEqual(result.returncode, 10, result.stderr)
                    self.assertIn(missing, result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(log_path) as lines:
                    started = [dict(FIELD.findall(line)) for line in lines if "event=started" in line]
                self.assertEqual(started[0]["loop"], expected)
                store.stop()


if __name__ == "__main__":
    unittest.main()

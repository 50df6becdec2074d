"""Settings changed with `tolvane-admin config set` and read again at SIGHUP:
new sessions follow them while a session already open keeps the rules it
began with, a restart-only setting is logged and kept, a setting that does
not read changes nothing, and under a hub every worker switches. The
settings read again are those the launcher hands a start, row for row, and
a reload's plan keeps what is bound at start."""

import os
import re
import signal
import sqlite3
import subprocess
import unittest

from harness import BUILD_DIR, RECORDER, TolvaneTestCase
from proxy_harness import ProxyStore, Sink, children, dyn_dst, free_port
from test_proxy_workers import FIELD, eventually
from tolvane_proxy import reload  # noqa: E402 (put on the path by proxy_harness)
from tolvane_proxy.settings import SettingsError, read_settings  # noqa: E402

ADMIN = os.path.join(BUILD_DIR, "tolvane-admin")
PID = re.compile(r"tolvane-proxy\[(\d+)\]")
PATTERNS = 'pattern spam { pattern = "ARB <lottery>" operation = 1 }\n'
LOTTERY = b"Subject: hi\r\n\r\nwin the lottery now\r\n"


def unquote(value):
    return value[1:-1].replace('\\"', '"').replace("\\\\", "\\") if value.startswith('"') else value


class ReloadCase(unittest.TestCase):
    def started(self, **settings):
        self.sink = Sink(self)
        values = dict({"policy": 0, "max_conn": 1, "conn_wait": 0}, **settings)
        store = ProxyStore(self, values, dyn_dst(self.sink.port) + PATTERNS)
        self.log_path = os.path.join(store.db, "proxy.log")
        store.execute("system", "insert into config (key, value) values ('log_target', ?)",
                      ("file:" + self.log_path,))
        store.start()
        self.store = store
        return store

    def log(self, event):
        """The fields of each line of `event`, with the pid that wrote it."""
        found = []
        with open(self.log_path) as lines:
            for line in lines:
                fields = {key: unquote(value) for key, value in FIELD.findall(line)}
                if fields.get("event") == event:
                    fields["by"] = int(PID.search(line).group(1))
                    found.append(fields)
        return found

    def config_set(self, key, value):
        result = subprocess.run([ADMIN, "-d", self.store.db, "config", "set", key, str(value)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)

    def hang_up(self, pid, lines=1):
        """SIGHUP to `pid`; waits for `lines` more reloaded or reload_failed lines."""
        before = len(self.log("reloaded")) + len(self.log("reload_failed"))
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(eventually(lambda: len(self.log("reloaded")) + len(self.log("reload_failed"))
                                   >= before + lines, seconds=30))

    def final_reply(self, client="127.0.0.2"):
        return self.store.send_message(LOTTERY, client)[:3]

    def open_session(self, client):
        """A greeted session with a transaction begun; None when it is refused."""
        session = self.store.client(client)
        self.addCleanup(session.close)
        if session.code() != 220:
            return None
        session.send(b"EHLO c.test\r\n")
        self.assertEqual(session.code(), 250)
        return session


class Reload(ReloadCase):
    def test_policy_and_max_conn_change_for_new_sessions_only(self):
        store = self.started()
        pid = store.pid()
        # max_conn 1: a second session of one address is refused.
        self.assertIsNotNone(self.open_session("127.0.0.4"))
        self.assertIsNone(self.open_session("127.0.0.4"))
        # A session under the old rules, in the middle of a transaction.
        old = self.open_session("127.0.0.3")
        old.send(b"MAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\n")
        self.assertEqual([old.code(), old.code()], [250, 250])

        self.config_set("policy", 2)
        self.config_set("max_conn", 2)
        self.hang_up(pid)
        reloaded, = self.log("reloaded")
        self.assertEqual(reloaded["changed"], "max_conn,policy")
        self.assertEqual(self.log("reload_failed"), [])
        self.assertEqual(store.pid(), pid)

        # The open session goes on, judged by the policy it began with.
        old.send(b"DATA\r\n")
        self.assertEqual(old.code(), 354)
        old.send(LOTTERY + b".\r\n")
        self.assertEqual(old.code(), 550)
        old.send(b"QUIT\r\n")
        self.assertEqual(old.code(), 221)
        # New sessions: the lottery is tagged and delivered; two sessions of
        # one address fit, a third does not.
        self.assertEqual(self.final_reply(), b"250")
        self.assertIn(b"X-Tolvane-Pattern: spam\r\n", self.sink.wait_for(1)[0][2])
        self.assertIsNotNone(self.open_session("127.0.0.5"))
        self.assertIsNotNone(self.open_session("127.0.0.5"))
        self.assertIsNone(self.open_session("127.0.0.5"))

    def test_a_restart_only_setting_is_logged_and_kept(self):
        store = self.started()
        pid, port = store.pid(), store.port
        self.config_set("port", free_port())
        self.config_set("hostname", "reloaded.test")
        self.hang_up(pid)
        needs, = self.log("needs_restart")
        self.assertEqual((needs["key"], needs["running"], needs["stored"]),
                         ("port", str(port), store.query("system", "select value from config where key = 'port'")[0][0]))
        self.assertIn("needs a restart", needs["reason"])
        self.assertEqual(self.log("reloaded")[0]["changed"], "hostname")
        # Still on the old port, with the new name.
        with store.client("127.0.0.2") as client:
            self.assertTrue(client.reply().startswith(b"220 reloaded.test "))

    def test_a_setting_that_does_not_read_changes_nothing(self):
        store = self.started()
        pid = store.pid()
        # Each bad setting beside a good change of policy: one line says why,
        # and the policy stays.
        bad = [
            ("max_conn", "x", "setting max_conn = 'x' is not an integer"),
            ("port", "70000", "setting port = 70000 is outside 0..65535"),
            ("tls_cert_file", "/etc/ssl/certs/proxy.pem", "settings tls_cert_file and tls_key_file: set both or neither"),
            ("tls_upstream", "sometimes", "setting tls_upstream = 'sometimes' is not"),
        ]
        self.config_set("policy", 2)
        for number, (key, value, reason) in enumerate(bad, 1):
            with self.subTest(key=key):
                kept = store.query("system", "select value from config where key = ?", (key,))
                self.config_set(key, value)
                self.hang_up(pid)
                failures = self.log("reload_failed")
                self.assertEqual(len(failures), number)
                self.assertIn(reason, failures[-1]["reason"])
                self.assertEqual(self.log("reloaded"), [])
                self.assertEqual(self.final_reply(), b"550")
                if kept:
                    self.config_set(key, kept[0][0])
                else:
                    subprocess.run([ADMIN, "-d", store.db, "config", "unset", key], check=True, timeout=60)
        # Once every setting reads, the change is taken.
        self.hang_up(pid)
        self.assertEqual(self.log("reloaded")[0]["changed"], "policy")
        self.assertEqual(self.final_reply(), b"250")


class WorkersReload(ReloadCase):
    def test_every_worker_switches_and_a_replaced_one_starts_switched(self):
        store = self.started(workers=2)
        hub = store.pid()
        self.assertTrue(eventually(lambda: len(children(hub)) == 2))
        workers = children(hub)
        self.config_set("policy", 2)
        self.config_set("workers", 3)
        self.hang_up(hub, lines=2)
        reloaded = self.log("reloaded")
        self.assertEqual(sorted(line["by"] for line in reloaded), workers)
        self.assertEqual({line["changed"] for line in reloaded}, {"policy"})
        # The hub read the settings once: one line for the restart-only one.
        needs, = self.log("needs_restart")
        self.assertEqual((needs["key"], needs["by"], needs["running"], needs["stored"]), ("workers", hub, "2", "3"))
        self.assertEqual(children(hub), workers)
        for number in range(4):
            self.assertEqual(self.final_reply(), b"250")
        # Workers forked after the reload start with its settings.
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(eventually(lambda: pid not in children(hub) and len(children(hub)) == 2))
        self.assertTrue(eventually(lambda: len(self.log("started")) >= 5))
        for number in range(4):
            self.assertEqual(self.final_reply(), b"250")
        self.assertEqual(len(self.sink.wait_for(8)), 8)


class StoredSettings(TolvaneTestCase):
    def test_the_rows_read_as_the_launcher_hands_them_to_a_start(self):
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i", "-c"), 0)
        rows = [("number", 25), ("real", 1e20), ("empty", None), (None, "no key"), ("bytes", b"\xffA"),
                ("nul", "a\0b"), ("accent", "\u00e9t\u00e9"), ("blank", "  x  ")]
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            db.executemany("insert into config (key, value) values (?, ?)", rows)
        self.assertRun(self.ws.run("-c"), 0)
        handed = self.ws.calls()[-1]["kwargs"]
        read = reload.read_stored(self.ws.db)
        self.assertEqual(read, handed)
        self.assertEqual([read[key] for key in ("number", "real", "empty", "bytes", "nul")],
                         ["25", "1.0e+20", "", "\udcffA", "a"])


class Plan(unittest.TestCase):
    RUNNING = {"port": "2525", "db_path": "/srv/db", "policy": "0", "max_conn": "2", "hostname": "proxy.test"}

    def test_what_a_reload_takes_and_keeps(self):
        running = read_settings(self.RUNNING)
        # stored changes -> (changed keys, restart-only keys logged)
        cases = [
            ({}, (), ()),
            ({"policy": "2", "max_conn": "5"}, ("max_conn", "policy"), ()),
            ({"port": "2600", "timeout": "30"}, ("timeout",), ("port",)),
            ({"port": " 2525 "}, (), ()),               # reads as the running value
            ({"workers": "1"}, (), ("workers",)) if (os.cpu_count() or 1) > 1 else ({}, (), ()),
            ({"hostname": None}, ("hostname",), ()),     # unset: its default from now on
        ]
        for change, changed, restart in cases:
            with self.subTest(change=change):
                stored = dict(self.RUNNING, **change)
                stored = {key: value for key, value in stored.items() if value is not None}
                plan = reload.plan(running, stored)
                self.assertEqual(plan.changed, changed)
                self.assertEqual(tuple(item.key for item in plan.restart), restart)
                self.assertEqual((plan.settings.port, plan.settings.db_path, plan.settings.workers),
                                 (running.port, running.db_path, running.workers))
                for key in changed:
                    self.assertEqual(plan.settings.stored.get(key), stored.get(key))
        self.assertEqual(reload.plan(running, dict(self.RUNNING, policy="2")).settings.policy, 2)
        with self.assertRaisesRegex(SettingsError, "setting conn_wait = -1 is outside"):
            reload.plan(running, dict(self.RUNNING, conn_wait="-1", policy="2"))


if __name__ == "__main__":
    unittest.main()

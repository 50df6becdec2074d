"""Where the proxy sends a client: the lists' verdict (the same as
`tolvane -F -I`) and the destination of dyn_dst, followed as they change."""

import os
import signal
import sqlite3
import time
import unittest

from harness import make_older
from proxy_harness import ProxyStore, Sink, dyn_dst

# Rows per search type (setting `pattern`), and loopback clients to try.
LISTS = {
    0: ('whitelist w1 { address = "127.0.3.*" }\n'
        'blacklist "open relay" { address = "127.0.2.0/24" }\n'
        'blacklist "one host" { address = "127.0.0.66" }\n'
        'blacklist "glob host" { address = "127.0.4.[1-3]" }\n'),
    1: ('whitelist w1 { address = "^127\\\\.0\\\\.3\\\\." }\n'
        'blacklist "regex relay" { address = "^127\\\\.0\\\\.2\\\\.[0-9]+$" }\n'
        'blacklist "regex host" { address = "^127\\\\.0\\\\.0\\\\.66$" }\n'),
    3: ('whitelist w1 { address = "\\"127.0.3.\\"" }\n'
        'blacklist "pattern relay" { address = "\\"127.0.2.\\"" }\n'),
}
CLIENTS = ["127.0.0.2", "127.0.0.66", "127.0.2.9", "127.0.3.4", "127.0.4.2", "127.0.4.7"]


class ListVerdictTest(unittest.TestCase):
    def test_verdicts_equal_the_launchers(self):
        sink = Sink(self)
        for search_type, rows in LISTS.items():
            store = ProxyStore(self, {"pattern": search_type}, dyn_dst(sink.port) + rows)
            store.start()
            replies = {}
            for client in CLIENTS:
                with store.client(client) as smtp:
                    replies[client] = smtp.reply()
            decided = dict(store.query_when_written(
                "select client, value from stat where key = 'list'", len(CLIENTS)))
            for client in CLIENTS:
                with self.subTest(search_type=search_type, client=client):
                    verdict = store.launcher("-F", "-I", client).stderr.strip()
                    expected = {"BLACKLIST": "blacklisted", "WHITELIST": "whitelisted", "NONE": "none"}[verdict]
                    self.assertEqual(decided[client], expected)
                    reply = replies[client]
                    if verdict == "BLACKLIST":
                        reason = reply[10:].decode().strip()
                        self.assertTrue(reply.startswith(b"554 5.7.1 "), reply)
                        self.assertIn(reason, store.launcher("-B").stdout)  # the reason is the section title
                    else:
                        self.assertTrue(reply.startswith(b"220 "), reply)
            store.stop()

    def test_list_change_is_followed_without_reload(self):
        sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(sink.port))
        store.start()
        with store.client("127.0.0.70") as client:
            self.assertEqual(client.code(), 220)
        store.execute("blacklist", "insert into iplist (ip, stamp, reason) values ('127.0.0.70', 0, 'added later')")
        time.sleep(0.3)
        with store.client("127.0.0.70") as client:
            self.assertEqual(client.reply(), b"554 5.7.1 added later\r\n")
            self.assertTrue(client.closed())


    def test_a_reason_read_while_another_writer_holds_the_list(self):
        # A writer's uncommitted change is not seen, and the reader does not
        # wait for it.
        sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(sink.port) + 'blacklist "stored reason" { address = "127.0.0.80" }\n')
        store.start()
        locker = sqlite3.connect(os.path.join(store.db, "blacklist.db"), isolation_level=None)
        self.addCleanup(locker.close)
        locker.execute("begin exclusive")
        locker.execute("update iplist set reason = 'not yet'")
        with store.client("127.0.0.80") as client:
            self.assertEqual(client.reply(), b"554 5.7.1 stored reason\r\n")
        locker.execute("rollback")

    def test_a_reason_that_cannot_be_read(self):
        # The black list holds the row, but its file, of a store made before
        # the write-ahead log, is locked by another writer past the busy
        # timeout: the verdict stands, without its text.
        sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(sink.port) + 'blacklist "stored reason" { address = "127.0.0.80" }\n')
        store.start()
        with store.client("127.0.0.80") as client:
            self.assertEqual(client.reply(), b"554 5.7.1 stored reason\r\n")
        make_older(os.path.join(store.db, "blacklist.db"))
        with store.client("127.0.0.80") as client:
            self.assertEqual(client.reply(), b"554 5.7.1 stored reason\r\n")
        locker = sqlite3.connect(os.path.join(store.db, "blacklist.db"), isolation_level=None)
        self.addCleanup(locker.close)
        locker.execute("begin exclusive")
        with store.client("127.0.0.80") as client:
            self.assertEqual(client.reply(), b"554 5.7.1 Access denied\r\n")
        locker.execute("rollback")


class DestinationTest(unittest.TestCase):
    def send(self, store, client):
        reply = store.send_message(b"Subject: from " + client.encode() + b"\r\n\r\nx\r\n", client)
        self.assertTrue(reply.startswith(b"250 "), reply)

    def test_routing_to_two_sinks_and_reload(self):
        first, second = Sink(self), Sink(self)
        rows = (dyn_dst(0, "127.0.0.3") +                 # port 0: skipped
                dyn_dst(first.port, "*") +                # the default, whatever its place
                'dyn_dst a { clientip = "127.0.0.4*" }\n'  # no server: skipped
                + dyn_dst(second.port, "127.0.0.[34]"))
        store = ProxyStore(self, {}, rows)
        store.start()
        for client, sink in (("127.0.0.3", second), ("127.0.0.4", second), ("127.0.0.5", first)):
            with self.subTest(client):
                before = len(sink.messages)
                self.send(store, client)
                self.assertEqual(len(sink.wait_for(before + 1)), before + 1)
                self.assertEqual(sink.messages[-1][2], b"Subject: from %s\r\n\r\nx\r\n" % client.encode())
        # A changed table is read again: at once on SIGHUP, within about a
        # second without.
        store.execute("dyn_dst", "update dyn_dst set dst_port = ? where ip = '*'", (second.port,))
        os.kill(store.pid(), signal.SIGHUP)
        time.sleep(0.5)
        before = len(second.messages)
        self.send(store, "127.0.0.5")
        self.assertEqual(len(second.wait_for(before + 1)), before + 1)
        # The writer stays open, so its commit stays in the file's log: no
        # checkpoint writes the file itself.
        writer = sqlite3.connect(os.path.join(store.db, "dyn_dst.db"), isolation_level=None)
        self.addCleanup(writer.close)
        writer.execute("delete from dyn_dst")
        time.sleep(1.8)
        with store.client("127.0.0.5") as smtp:
            self.assertTrue(smtp.reply().startswith(b"421 4.3.0 "))


if __name__ == "__main__":
    unittest.main()

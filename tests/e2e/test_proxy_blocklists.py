"""The proxy's block lists end to end: a real rbldnsd on loopback, clients
from loopback addresses, the verdict given at MAIL with the zone named."""

import os
import socket
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst
from test_blocklists import RBLDNSD, Rbldnsd

ZONE = {"loop4": """\
    $SOA 0 ns.bl.test admin.bl.test 1 3600 600 86400 120
    :127.0.0.2:listed here
    127.0.0.1
    127.0.0.20
    127.0.1.0/24
    127.0.0.21 :127.255.255.254:query refused
    """}


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
class ProxyBlockListTest(unittest.TestCase):
    def mail_reply(self, store, client):
        with store.client(client) as smtp:
            self.assertEqual(smtp.code(), 220)
            smtp.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\n")
            smtp.reply()
            return smtp.reply(), smtp.code()

    def test_listed_clients_are_refused_at_mail(self):
        server = Rbldnsd(ZONE, ["bl.test:ip4set:loop4"])
        self.addCleanup(server.cleanup)
        sink = Sink(self)
        store = ProxyStore(self, {"enable_rbl": 1, "rbl_zones": "bl.test", "dns_server": "127.0.0.1:%d" % server.port},
                           dyn_dst(sink.port))
        store.start()
        # (client, MAIL reply starts with, RCPT code, the block-list decision)
        cases = [
            ("127.0.0.20", b"554 5.7.1 Service unavailable; client [127.0.0.20] blocked using bl.test", 554, "listed"),
            ("127.0.1.5", b"554 5.7.1 Service unavailable; client [127.0.1.5] blocked using bl.test", 554, "listed"),
            ("127.0.0.21", b"250 ", 250, "pass"),   # the list's own error code
            ("127.0.0.22", b"250 ", 250, "pass"),   # not listed
            ("127.0.0.1", b"250 ", 250, None),      # white-listed: never looked up
        ]
        for client, mail, rcpt, decision in cases:
            with self.subTest(client):
                reply, code = self.mail_reply(store, client)
                self.assertTrue(reply.startswith(mail), reply)
                self.assertEqual(code, rcpt)
                decided = [v for k, v in store.decisions(client) if k == "blocklist"]
                self.assertEqual(decided, [decision] if decision else [])

    def test_a_dead_server_lets_clients_pass(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        sink = Sink(self)
        store = ProxyStore(self, {"enable_rbl": 1, "enable_dul": 1, "rbl_zones": "bl.test", "dul_zones": "dul.test",
                                  "timeout": 2, "dns_server": "127.0.0.1:%d" % silent.getsockname()[1]},
                           dyn_dst(sink.port))
        store.start()
        started = time.monotonic()
        reply, code = self.mail_reply(store, "127.0.0.20")
        self.assertTrue(reply.startswith(b"250 "), reply)
        self.assertEqual(code, 250)
        self.assertLess(time.monotonic() - started, 10)  # the deadline is 2 s; the client's own is the test's
        self.assertIn(("blocklist", "pass"), store.decisions("127.0.0.20"))


if __name__ == "__main__":
    unittest.main()

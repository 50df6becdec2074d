"""The proxy's block lists end to end: a real rbldnsd on loopback, clients
from loopback addresses, the verdict given at MAIL with the zone named;
weighted entries (a block zone and an allow zone that cancel, a filter that
excludes the answer, two zones adding up to the threshold), the score in the
decision's log line, an allow score skipping the content checks, and entries
that do not read stopping the start."""

import os
import pwd
import re
import shlex
import shutil
import socket
import tempfile
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst, proxy_user
from test_blocklists import RBLDNSD, Rbldnsd

ZONE = {"loop4": """\
    $SOA 0 ns.bl.test admin.bl.test 1 3600 600 86400 120
    :127.0.0.2:listed here
    127.0.0.1
    127.0.0.20
    127.0.1.0/24
    127.0.0.21 :127.255.255.254:query refused
    """}


def mail_reply(test, store, client):
    """The reply to MAIL and the code of the reply to RCPT."""
    with store.client(client) as smtp:
        test.assertEqual(smtp.code(), 220)
        smtp.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\n")
        smtp.reply()
        return smtp.reply(), smtp.code()


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
class ProxyBlockListTest(unittest.TestCase):
    def mail_reply(self, store, client):
        return mail_reply(self, store, client)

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


# Clients 127.0.2.N: bl.test lists 1, 3, 4 and 5... with 127.0.0.2 and 2 with
# 127.0.0.4; wl.test (an allow list) answers 127.0.10.1 for 1 and 5; bl2.test
# lists 3 with 127.0.0.3.
WEIGHTED_ZONE_FILES = {
    "blk": """\
        $SOA 0 ns.bl.test admin.bl.test 1 3600 600 86400 120
        :127.0.0.2:listed
        127.0.2.1
        127.0.2.2 :127.0.0.4:listed otherwise
        127.0.2.3
        127.0.2.4
        """,
    "allow": """\
        :127.0.10.1:known good
        127.0.2.1
        127.0.2.5
        """,
    "blk2": """\
        :127.0.0.3:listed too
        127.0.2.3
        """,
}
WEIGHTED_ZONES = ["bl.test:ip4set:blk", "wl.test:ip4set:allow", "bl2.test:ip4set:blk2"]
# bl.test counts 3 for answers 127.0.0.2 and .3, wl.test -3, bl2.test (another
# kind) 2: 4 refuses.
WEIGHTED = {"enable_rbl": 1, "enable_dul": 1,
            "rbl_zones": "bl.test=127.0.0.[2..3]*3 wl.test=127.0.10.1*-3", "dul_zones": "bl2.test*2",
            "dnsbl_threshold": 4}
SPAM = b"Subject: lottery\r\n\r\nARB lottery win\r\n"
SPAM_PATTERN = 'pattern spam { pattern = "ARB <lottery>" operation = 1 }\n'


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
class WeightedBlockListTest(unittest.TestCase):
    def setUp(self):
        self.rbldnsd = Rbldnsd(WEIGHTED_ZONE_FILES, WEIGHTED_ZONES)
        self.addCleanup(self.rbldnsd.cleanup)
        self.sink = Sink(self)

    def store(self, settings=None, sections=""):
        values = dict(WEIGHTED, dns_server="127.0.0.1:%d" % self.rbldnsd.port)
        values.update(settings or {})
        return ProxyStore(self, values, dyn_dst(self.sink.port) + sections)

    def log_file(self):
        """A log file in a directory of the proxy's user."""
        directory = tempfile.mkdtemp(prefix="tolvane-dnsbl-log-")
        self.addCleanup(shutil.rmtree, directory, True)
        account = pwd.getpwnam(proxy_user())
        os.chown(directory, account.pw_uid, account.pw_gid)
        return os.path.join(directory, "proxy.log")

    def test_the_score_decides(self):
        log_path = self.log_file()
        # With dnsbl_allow_skips_content a score below zero matters, so every
        # zone that may make it is waited for and shows in the line.
        store = self.store({"log_target": "file:" + log_path, "dnsbl_allow_skips_content": 1})
        store.start()
        # (client, what it is, MAIL reply starts with, fields of the
        # blocklist decision's log line; None: a plain pass without a score)
        cases = [
            ("127.0.2.1", "allow weight cancels the block weight", b"250 ",
             {"verdict": "pass", "score": "0", "zones": "bl.test,wl.test",
              "hits": "bl.test=127.0.0.2*3,wl.test=127.0.10.1*-3"}),
            ("127.0.2.2", "the filter excludes the answer", b"250 ", None),
            ("127.0.2.3", "two zones reach the threshold",
             b"554 5.7.1 Service unavailable; client [127.0.2.3] blocked using bl.test, bl2.test",
             {"verdict": "listed", "kind": "rbl", "zone": "bl.test", "answer": "127.0.0.2", "score": "5",
              "threshold": "4", "zones": "bl.test,bl2.test", "hits": "bl.test=127.0.0.2*3,bl2.test=127.0.0.3*2"}),
            ("127.0.2.4", "one zone below the threshold", b"250 ",
             {"verdict": "pass", "score": "3", "zones": "bl.test"}),
            ("127.0.2.5", "only the allow list", b"250 ", {"verdict": "pass", "score": "-3", "zones": "wl.test"}),
            ("127.0.2.9", "listed nowhere", b"250 ", None),
        ]
        for client, _, mail, _ in cases:
            with self.subTest(client):
                reply, _ = mail_reply(self, store, client)
                self.assertTrue(reply.startswith(mail), reply)
        self.assertEqual(store.stop().returncode, 0)
        with open(log_path) as log:
            lines = [dict(word.split("=", 1) for word in shlex.split(line.split(": ", 1)[1]))
                     for line in log if " check=blocklist " in line]
        for client, label, _, fields in cases:
            with self.subTest(label):
                [line] = [line for line in lines if line["client"] == client]
                expected = fields or {"verdict": "pass"}
                self.assertEqual({key: line.get(key) for key in expected}, expected)
                if fields is None:
                    self.assertNotIn("score", line)
        verdicts = {client: verdict for client, verdict in
                    store.query("statistic", "select client, value from stat where key = 'blocklist'")}
        self.assertEqual(verdicts, {client: "listed" if mail.startswith(b"554") else "pass"
                                    for client, _, mail, _ in cases})

    def test_an_allow_score_can_skip_the_content_checks(self):
        # (dnsbl_allow_skips_content, client, reply to the message's end)
        cases = [
            (0, "127.0.2.5", b"550 "),   # score -3, but the setting is off
            (1, "127.0.2.5", b"250 "),   # score -3: the pattern is not asked
            (1, "127.0.2.1", b"550 "),   # score 0 is not below zero
            (1, "127.0.2.9", b"550 "),   # listed nowhere
        ]
        stores = {}
        for setting, client, reply in cases:
            with self.subTest(setting=setting, client=client):
                if setting not in stores:
                    stores[setting] = self.store({"dnsbl_allow_skips_content": setting}, SPAM_PATTERN)
                    stores[setting].start()
                self.assertTrue(stores[setting].send_message(SPAM, client).startswith(reply))
                content = [v for k, v in stores[setting].decisions(client) if k == "content"]
                self.assertEqual(content, ["skipped" if reply == b"250 " else "reject"])

    def test_an_entry_that_does_not_read_stops_the_start(self):
        # (settings, the line on standard error)
        cases = [
            ({"rbl_zones": "bl.test bl.test=127.0.0.[2..x]"},
             "setting rbl_zones: 'bl.test=127.0.0.[2..x]' is not ZONE[=FILTER][*WEIGHT]:"
             " octet 'x' is not a number 0..255"),
            ({"dul_zones": "bl2.test*"}, "setting dul_zones: 'bl2.test*' is not ZONE[=FILTER][*WEIGHT]:"
             " no weight after '*'"),
            ({"rbl_zones": "wl.test=10.0.0.1*-3"}, "setting rbl_zones: 'wl.test=10.0.0.1*-3' is not"
             " ZONE[=FILTER][*WEIGHT]: filter address '10.0.0.1' matches no listing (listings are 127.x.y.z)"),
            ({"dnsbl_threshold": 0}, "setting dnsbl_threshold = 0 is outside 1..1000000"),
        ]
        for settings, line in cases:
            with self.subTest(line):
                store = self.store(settings)
                result = store.launcher("-S")
                self.assertEqual(result.returncode, 10, result.stderr)
                self.assertRegex(result.stderr, r"ProxyError: " + re.escape(line) + r"\n")
                self.assertNotIn("Traceback", result.stderr)
                self.assertIsNone(store.pid())


if __name__ == "__main__":
    unittest.main()

"""Milters asked by the proxy, for real: the libmilter test milter for each
verdict and change (milter_peer.py), OpenDKIM signing what reaches the sink,
and spamass-milter with spamd refusing the GTUBE message."""

import glob
import json
import os
import subprocess
import time
import unittest

from harness import BUILD_DIR

from milter_fixtures import OpenDkim, SpamAssassin, TestMilter
from proxy_harness import ProxyStore, Sink, dyn_dst

MESSAGE = (b"From: a@c.test\r\nTo: b@d.test\r\nSubject: original\r\nX-Drop: gone\r\n\r\n"
           b"Hello.\r\n..A line starting with a dot.\r\n")


def transaction(store, recipients, sender="a@c.test", body=MESSAGE, client="127.0.0.2"):
    """EHLO, MAIL, RCPT each, DATA, message; the codes in order and the last reply."""
    codes = []
    last = ""
    with store.client(client) as smtp:
        def code():
            nonlocal last
            reply = smtp.reply()
            last = reply.decode("ascii", "replace")
            return int(reply[:3]) if reply[:3].isdigit() else None
        smtp.code = code
        codes.append(smtp.code())
        smtp.send(b"EHLO c.test\r\n")
        codes.append(smtp.code())
        smtp.send(b"MAIL FROM:<%s>\r\n" % sender.encode())
        codes.append(smtp.code())
        if codes[-1] != 250:
            return codes, last
        for rcpt in recipients:
            smtp.send(b"RCPT TO:<%s>\r\n" % rcpt.encode())
            codes.append(smtp.code())
        smtp.send(b"DATA\r\n")
        codes.append(smtp.code())
        if codes[-1] != 354:
            return codes, last
        smtp.send(body + b".\r\n")
        codes.append(smtp.code())
        smtp.send(b"QUIT\r\n")
        return codes, last


class MilterCase(unittest.TestCase):
    def proxy(self, milters, **settings):
        sink = Sink(self)
        values = {"milters": " ".join(milters), "milter_timeout": 3}
        values.update(settings)
        store = ProxyStore(self, values, sections=dyn_dst(sink.port))
        store.start()
        return store, sink

    def milter_decisions(self, store, *wanted):
        """The milter verdicts recorded, once every one of `wanted` is
        (or 10 seconds passed: the records are written in batches)."""
        deadline = time.monotonic() + 10
        while True:
            found = [value for (value,) in store.query("statistic", "select value from stat where key = 'milter'")]
            if set(wanted) <= set(found) or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


class TestMilterVerdicts(MilterCase):
    def setUp(self):
        self.milter = TestMilter(self)
        self.store, self.sink = self.proxy([self.milter.address])

    # (first recipient, codes after the greeting and EHLO, the reply's text, delivered)
    CASES = [
        ("accept", [250, 250, 354, 250], "Queued", True),
        ("continue", [250, 250, 354, 250], "Queued", True),
        ("reject", [250, 250, 354, 550], "5.7.1", False),
        ("tempfail", [250, 250, 354, 451], "4.7.1", False),
        ("replycode", [250, 250, 354, 554], "5.7.0 Refused by the test milter", False),
        ("replycode4", [250, 250, 354, 452], "4.3.1 Test milter is busy", False),
        ("discard", [250, 250, 354, 250], "2.0.0", False),
        ("slow", [250, 250, 354, 451], "4.7.1", False),       # past milter_timeout: the default, tempfail
        ("progress", [250, 250, 354, 250], "Queued", True),   # progress replies keep the step alive
        ("rcpt-reject", [250, 550, 554], "No valid recipients", False),
    ]

    def test_verdicts(self):
        delivered = 0
        for rcpt, codes, text, passes in self.CASES:
            with self.subTest(rcpt=rcpt):
                got, last = transaction(self.store, [rcpt + "@d.test"])
                self.assertEqual(got[2:], codes, last)
                if text is not None:
                    self.assertIn(text, last)
                delivered += passes
                self.assertEqual(len(self.sink.wait_for(delivered, 5 if passes else 0.5)), delivered)

    def test_mail_refused_with_the_milters_reply(self):
        got, last = transaction(self.store, ["b@d.test"], sender="mail-reject@c.test")
        self.assertEqual(got[2:], [553])
        self.assertIn("5.1.8 Sender refused by the test milter", last)

    def test_macros_and_steps(self):
        got, _ = transaction(self.store, ["accept@d.test"])
        self.assertEqual(got[-1], 250)
        connect = self.milter.steps("connect")[-1]
        self.assertEqual(connect["addr"], "127.0.0.2")
        macros = connect["macros"]
        self.assertEqual((macros["j"], macros["{daemon_name}"], macros["{client_addr}"], macros["{client_name}"]),
                         ("proxy.test", "tolvane", "127.0.0.2", "[127.0.0.2]"))
        self.assertNotEqual(macros["{client_port}"], "0")
        self.assertEqual(self.milter.steps("helo")[-1]["name"], "c.test")
        mail = self.milter.steps("mail")[-1]
        self.assertEqual((mail["sender"], mail["mail_addr"]), ("<a@c.test>", "a@c.test"))
        self.assertTrue(mail["queue_id"])
        self.assertEqual(self.milter.steps("rcpt")[-1]["rcpt_addr"], "accept@d.test")
        eom = self.milter.steps("eom")[-1]
        # The milter gets the message as written, without the transfer's dot-stuffing.
        self.assertEqual(eom["body"], "Hello.\r\n.A line starting with a dot.\r\n")
        self.assertIn(["Subject", "original"], eom["headers"])
        self.assertIn("accept", self.milter_decisions(self.store, "accept"))

    def test_changes(self):
        got, _ = transaction(self.store, ["headers@d.test"])
        self.assertEqual(got[-1], 250)
        _, rcpts, content = self.sink.wait_for(1)[0]
        head, _, body = content.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"X-First: at the top")
        self.assertIn(b"Subject: changed subject", lines)
        self.assertIn(b"X-Added: by the test milter", lines)
        self.assertFalse([line for line in lines if line.startswith(b"X-Drop")])
        self.assertEqual(body, b"Hello.\r\n.A line starting with a dot.\r\n")

        got, _ = transaction(self.store, ["body@d.test"])
        self.assertEqual(got[-1], 250)
        content = self.sink.wait_for(2)[1][2]
        self.assertTrue(content.endswith(b"\r\n\r\nThe test milter's body.\r\n.Line with a dot\r\n"), content)

        got, _ = transaction(self.store, ["recipients@d.test", "dropped@d.test", "kept@d.test"])
        self.assertEqual(got[-1], 250)
        self.assertEqual(self.sink.wait_for(3)[2][1], ["recipients@d.test", "kept@d.test", "added@d.test"])
        verdicts = ("add_header", "change_header", "delete_header", "insert_header", "replace_body",
                    "add_rcpt", "delete_rcpt")
        decisions = self.milter_decisions(self.store, *verdicts)
        for verdict in verdicts:
            self.assertIn(verdict, decisions)

    def test_quarantine(self):
        got, last = transaction(self.store, ["quarantine@d.test"])
        self.assertEqual(got[-1], 250, last)
        self.assertEqual(self.sink.wait_for(1, 0.5), [])
        files = glob.glob(os.path.join(self.store.db, "quarantine", "*.eml"))
        self.assertEqual(len(files), 1)
        self.assertEqual(os.stat(files[0]).st_mode & 0o777, 0o600)
        with open(files[0], "rb") as file:
            kept = file.read()
        self.assertIn(b"X-Tolvane-Quarantine-Reason: held by the test milter\r\n", kept)
        self.assertIn(b"X-Tolvane-Quarantine-Milter: " + self.milter.address.encode(), kept)
        self.assertTrue(kept.endswith(MESSAGE.replace(b"\r\n..", b"\r\n.")))
        self.assertIn("quarantine", self.milter_decisions(self.store, "quarantine"))
        listed = subprocess.run([os.path.join(BUILD_DIR, "tolvane-admin"), "-d", self.store.db, "--json",
                                 "quarantine", "list"], capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        entry = json.loads(listed.stdout)
        self.assertEqual((entry["file"], entry["milter"], entry["reason"], entry["envelope"]),
                         (os.path.basename(files[0]), self.milter.address, "held by the test milter",
                          ["<a@c.test>", "<quarantine@d.test>"]))


class TestMilterClientAddress(MilterCase):
    def test_proxy_header_names_the_client(self):
        """Behind a balancer the milter hears of the client the PROXY header
        names, not of the balancer."""
        milter = TestMilter(self)
        store, sink = self.proxy([milter.address], proxy_protocol_from="127.0.0.1")
        with store.client("127.0.0.1") as smtp:
            smtp.send(b"PROXY TCP4 192.0.2.9 127.0.0.1 40000 25\r\n")
            self.assertEqual(smtp.code(), 220)
            smtp.send(b"QUIT\r\n")
            self.assertEqual(smtp.code(), 221)
        connect = milter.steps("connect")[-1]
        self.assertEqual((connect["addr"], connect["macros"]["{client_addr}"], connect["macros"]["{client_port}"]),
                         ("192.0.2.9", "192.0.2.9", "0"))


class TestMilterFailures(MilterCase):
    CASES = [
        # (default action, reply code at the end of data, delivered)
        ("tempfail", 451, False),
        ("reject", 550, False),
        ("accept", 250, True),
    ]

    def test_closed_mid_message(self):
        for default, code, delivered in self.CASES:
            with self.subTest(default=default):
                milter = TestMilter(self, mode="close")
                store, sink = self.proxy([milter.address], milter_default_action=default)
                got, _ = transaction(store, ["b@d.test"])
                self.assertEqual(got[-1], code)
                self.assertEqual(len(sink.wait_for(1, 5 if delivered else 0.5)), int(delivered))
                self.assertIn("unavailable", self.milter_decisions(store, "unavailable"))
                store.stop()

    def test_setting_that_does_not_read_stops_the_start(self):
        store = ProxyStore(self, {"milters": "inet:127.0.0.1:8891 milter.test"}, sections=dyn_dst(1))
        result = store.launcher("-S")
        self.assertEqual(result.returncode, 10, result.stderr)
        self.assertIn("setting milters: 'milter.test' is not inet:HOST:PORT", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_unreachable_at_connect(self):
        from proxy_harness import free_port
        store, sink = self.proxy(["inet:127.0.0.1:%d" % free_port()], milter_default_action="tempfail")
        with store.client("127.0.0.2") as smtp:
            self.assertEqual(smtp.code(), 421)

    def test_scope_skips_whitelisted(self):
        from proxy_harness import free_port
        sink = Sink(self)
        store = ProxyStore(self, {"milters": "inet:127.0.0.1:%d" % free_port(), "milter_scope": "not_whitelisted"},
                           sections=dyn_dst(sink.port) + 'whitelist w { address = "127.0.0.3" }\n')
        store.start()
        with store.client("127.0.0.2") as smtp:
            self.assertEqual(smtp.code(), 421)
        got, _ = transaction(store, ["b@d.test"], client="127.0.0.3")
        self.assertEqual(got[-1], 250)


class TestRealMilters(MilterCase):
    def test_opendkim_signs(self):
        dkim = OpenDkim(self)
        store, sink = self.proxy([dkim.address])
        body = b"From: a@d.test\r\nTo: b@d.test\r\nSubject: signed\r\nDate: Mon, 4 Jan 2027 02:00:00 +0000\r\n\r\nSigned body.\r\n"
        got, _ = transaction(store, ["b@d.test"], sender="a@d.test", body=body)
        self.assertEqual(got[-1], 250)
        content = sink.wait_for(1)[0][2]
        self.assertIn(b"DKIM-Signature:", content)
        self.assertIn("dkim=pass", dkim.verify(content))
        self.assertIn("dkim=fail", dkim.verify(content.replace(b"Signed body.", b"Changed body.")))

    def test_spamassassin_refuses_gtube(self):
        spam = SpamAssassin(self)
        store, sink = self.proxy([spam.address], milter_timeout=120)
        gtube = (b"From: a@c.test\r\nTo: b@d.test\r\nSubject: test\r\n\r\n"
                 b"XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n")
        got, last = transaction(store, ["b@d.test"], body=gtube)
        self.assertEqual(got[-1] // 100, 5, last)
        got, last = transaction(store, ["b@d.test"])
        self.assertEqual(got[-1], 250, last)
        self.assertEqual(len(sink.wait_for(1)), 1)


if __name__ == "__main__":
    unittest.main()

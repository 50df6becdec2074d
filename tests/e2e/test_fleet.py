"""Two mail proxies behind one balancer, refusing from one black list: a real
HAProxy (mode tcp, round robin, `send-proxy-v2`) in front of two proxies,
each with its own store, `proxy_protocol_from` naming the balancer and
`rbl_zones` naming a zone that a real rbldnsd serves from the file
`tolvane-admin list export --black --format rbldnsd` writes from a third
store, the one the black list is kept in. An entry added there and
exported must make both proxies refuse that client (by the address the
balancer names), and only that client; before it, the same client was
served by both. Which proxy answered is told by its greeting (each has its
own `hostname`)."""

import collections
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import TOLVANE
from proxy_harness import ProxyStore, Sink, dyn_dst
from test_admin import ADMIN
from test_blocklists import RBLDNSD, Rbldnsd
from test_list_export import ZONE, ask
from test_proxy_protocol import BALANCER, HAPROXY, Haproxy
from tolvane_proxy import dns

LISTED = "127.0.0.23"     # the client the black list gets
OTHER = "127.0.0.24"      # a client it never gets
PROXIES = ("mx1.test", "mx2.test")
SESSIONS = 4              # per client and round: round robin gives each proxy two
EXPORT = "blocked.zone"
# rbldnsd answers "not listed" with this SOA, whose minimum (the last
# field, 0) is how long a proxy may keep that answer: nothing, so the entry
# counts at a proxy's next session once rbldnsd has read the new file.
META = "$SOA 0 ns.bl.test admin.bl.test 0 1h 10m 1w 0"


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
@unittest.skipUnless(os.access(HAPROXY, os.X_OK), "haproxy is not installed")
class TwoProxiesOneBlackList(unittest.TestCase):

    def setUp(self):
        # rbldnsd reads the export as another user (nobody, when run as
        # root): the export gets the mode of a new file under this mask.
        self.addCleanup(os.umask, os.umask(0o022))
        self.source = tempfile.mkdtemp(prefix="tolvane-source-")
        self.addCleanup(shutil.rmtree, self.source, True)
        created = subprocess.run([TOLVANE, "-d", self.source, "-i"], capture_output=True, text=True, timeout=60)
        self.assertEqual(created.returncode, 0, created.stderr)
        self.rbldnsd = Rbldnsd({"meta": META}, ["%s:generic:meta" % ZONE, "%s:combined:%s" % (ZONE, EXPORT)],
                               start=False)
        self.addCleanup(self.rbldnsd.cleanup)
        self.export()   # the black list is empty yet
        # Dated back, so that rbldnsd sees the next export's time differ
        # whatever the clock's resolution.
        os.utime(self.rbldnsd.path(EXPORT), (1, 1))
        self.rbldnsd.start()
        self.sink = Sink(self)
        self.stores = {}
        for name in PROXIES:
            store = ProxyStore(self, {"hostname": name, "proxy_protocol_from": BALANCER, "enable_rbl": 1,
                                      "rbl_zones": ZONE, "dns_server": "127.0.0.1:%d" % self.rbldnsd.port},
                               dyn_dst(self.sink.port))
            store.start()
            self.stores[name] = store
        self.haproxy = Haproxy(self, [store.port for store in self.stores.values()], {"smtp": "send-proxy-v2"})

    def admin(self, *args):
        result = subprocess.run([ADMIN, "-d", self.source] + list(args), capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def export(self):
        """What an operator's timer runs on the store the black list is kept in."""
        return self.admin("list", "export", "--black", "--format", "rbldnsd", "--output", self.rbldnsd.path(EXPORT))

    def session(self, client):
        """One session from `client` through the balancer: the name the
        proxy greeted with and its reply to MAIL; a message follows when
        MAIL is taken, with the client named in its subject."""
        with self.haproxy.client("smtp", client) as smtp:
            greeting = smtp.reply()
            self.assertTrue(greeting.startswith(b"220 "), greeting)
            smtp.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\n")
            self.assertEqual(smtp.code(), 250)
            mail = smtp.reply()
            if mail.startswith(b"250 "):
                smtp.send(b"RCPT TO:<b@d.test>\r\nDATA\r\n")
                self.assertEqual((smtp.code(), smtp.code()), (250, 354))
                smtp.send(b"Subject: from %s\r\n\r\nhello\r\n.\r\n" % client.encode())
                self.assertEqual(smtp.code(), 250)
            smtp.send(b"QUIT\r\n")
            self.assertEqual(smtp.code(), 221)
            return greeting.split()[1].decode(), mail

    def round(self, client):
        """SESSIONS sessions from `client`: their MAIL replies, and how many
        each proxy answered (every proxy must have answered some)."""
        answered = [self.session(client) for _ in range(SESSIONS)]
        by_proxy = collections.Counter(proxy for proxy, _ in answered)
        self.assertEqual(set(by_proxy), set(PROXIES), "round robin reaches every proxy")
        return [mail for _, mail in answered], by_proxy

    def test_an_exported_entry_is_refused_by_every_proxy(self):
        mails, served_by = self.round(LISTED)
        self.assertEqual([mail[:4] for mail in mails], [b"250 "] * SESSIONS)

        self.admin("list", "add", "--black", LISTED, "caught at the trap")
        self.assertEqual(self.export().stderr, "list export: 1 rows exported, 0 skipped (not an address or network)\n")
        self.rbldnsd.reload()
        deadline = time.monotonic() + 10
        while ask(self.rbldnsd.port, LISTED)[0] != dns.RCODE_NOERROR:
            self.assertLess(time.monotonic(), deadline, "rbldnsd did not read the new export")
            time.sleep(0.05)

        mails, refused_by = self.round(LISTED)
        self.assertEqual(mails, [b"554 5.7.1 Service unavailable; client [%s] blocked using %s\r\n"
                                 % (LISTED.encode(), ZONE.encode())] * SESSIONS)
        mails, other_by = self.round(OTHER)
        self.assertEqual([mail[:4] for mail in mails], [b"250 "] * SESSIONS)

        # Each proxy decided by its own lookup, in the order of its sessions:
        # it passed the client before the export and refused it after, and
        # passed the other client; no session was HAProxy's own.
        for name in PROXIES:
            with self.subTest(proxy=name):
                expected = ([(LISTED, "pass")] * served_by[name] + [(LISTED, "listed")] * refused_by[name]
                            + [(OTHER, "pass")] * other_by[name])
                found = self.stores[name].query_when_written(
                    "select client, value from stat where key = 'blocklist' order by rowid", len(expected))
                self.assertEqual(found, expected)
                self.assertEqual(self.stores[name].decisions(BALANCER), [])
        subjects = collections.Counter(line for _, _, content in self.sink.wait_for(2 * SESSIONS)
                                       for line in content.split(b"\r\n") if line.startswith(b"Subject: "))
        self.assertEqual(subjects, {b"Subject: from " + LISTED.encode(): SESSIONS,
                                    b"Subject: from " + OTHER.encode(): SESSIONS})


if __name__ == "__main__":
    unittest.main()

"""`tolvane-admin list export --format rbldnsd` end to end: a black list of
every row kind exported to a file that a real rbldnsd on a loopback port
serves as a zone, asked by the names the proxy asks (listed addresses answer
127.0.0.2 with their reason, the others NXDOMAIN); a second export replacing
the file whole while rbldnsd serves it; exports that fail leaving the file
as it was; the store's search type deciding what can be exported."""

import os
import socket
import time
import unittest

from test_admin import AdminTestCase
from test_blocklists import RBLDNSD, Rbldnsd
from tolvane_proxy import dns
from tolvane_proxy.blocklists import client_address, query_name

ZONE = "bl.test"
TYPE_TXT = 16
FIXED_TEXT = "listed in the tolvane black list"
SKIPPED = "(not an address or network)"

# entry, reason (None: none given), exported, {address: TXT text it answers},
# addresses it leaves unlisted
ROWS = [
    ("192.0.2.7", "dictionary attack", True, {"192.0.2.7": "dictionary attack"}, ["192.0.2.6", "192.0.2.70"]),
    ("10.66.0.0/16", "open relays", True, {"10.66.0.1": "open relays", "10.66.255.255": "open relays"},
     ["10.67.0.0", "10.65.255.255"]),
    ("10.66.*", "the same network", True, {}, []),   # answers with the first row's reason
    ("172.16.9.9/12", None, True, {"172.16.0.1": FIXED_TEXT, "172.31.255.254": FIXED_TEXT}, ["172.32.0.1"]),
    ("198.51.100.*", "costs $5 a day", True, {"198.51.100.1": "costs $5 a day"}, ["198.51.101.1"]),
    ("203.0.*", "=equals first", True, {"203.0.113.9": "=equals first"}, ["203.1.0.1"]),
    ("192.0.2.20", "line\nbreak\ttab", True, {"192.0.2.20": "line break tab"}, []),
    ("192.0.2.21", "y" * 300, True, {"192.0.2.21": "y" * 254}, []),
    ("192.0.2.23", "z" * 252 + "$", True, {"192.0.2.23": "z" * 252 + "$"}, []),
    ("192.0.2.22", "   ", True, {"192.0.2.22": FIXED_TEXT}, []),
    ("2001:DB8::1", "six", True, {"2001:db8::1": "six", "2001:db8:0:0::1": "six"}, ["2001:db8::2"]),
    ("2001:db8:1::/48", None, True, {"2001:db8:1:ffff::1": FIXED_TEXT}, ["2001:db8:2::1"]),
    ("::ffff:192.0.2.99", "mapped", True, {"192.0.2.99": "mapped", "::ffff:192.0.2.99": "mapped"}, []),
    ("::10.0.0.1", "compatible", True, {"::a00:1": "compatible"}, ["10.0.0.1"]),
    ("10.6*", "inside an octet", False, {}, ["10.6.0.1", "10.60.0.1"]),
    ("192.0.2.[5]", None, False, {}, ["192.0.2.5"]),
    ("2001:db8:5:*", None, False, {}, ["2001:db8:5::1"]),
    ("*.spam.example", None, False, {}, []),
    ("mx.example.org", None, False, {}, []),
]


def txt_text(rdata):
    """The character strings of a TXT record, joined."""
    out, offset = b"", 0
    while offset < len(rdata):
        out += rdata[offset + 1:offset + 1 + rdata[offset]]
        offset += 1 + rdata[offset]
    return out.decode()


def ask(port, address, qtype=dns.TYPE_A):
    """rbldnsd's answer about `address` in ZONE, asked by the name the proxy
    asks for it: the response code and the A addresses or TXT texts."""
    name = query_name(client_address(address), ZONE)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(5)
        sock.connect(("127.0.0.1", port))
        sock.send(dns.encode_query(1, name, qtype))
        message = dns.parse_message(sock.recv(4096))
    values = [socket.inet_ntoa(r.rdata) if r.rtype == dns.TYPE_A else txt_text(r.rdata)
              for r in message.answers if r.rtype in (dns.TYPE_A, TYPE_TXT)]
    return message.rcode, values


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
class RbldnsdExport(AdminTestCase):

    def setUp(self):
        super().setUp()
        # rbldnsd reads the file as another user (nobody, when run as root):
        # the export gets the mode of a new file under this mask.
        self.addCleanup(os.umask, os.umask(0o022))
        self.server = Rbldnsd({}, ["%s:combined:export.zone" % ZONE], start=False)
        self.addCleanup(self.server.cleanup)
        self.zone = self.server.path("export.zone")

    def export(self, *args):
        return self.admin("list", "export", "--black", "--format", "rbldnsd", "--output", self.zone, *args)

    def assertListed(self, address, text):
        self.assertEqual(ask(self.server.port, address), (dns.RCODE_NOERROR, ["127.0.0.2"]), address)
        self.assertEqual(ask(self.server.port, address, TYPE_TXT), (dns.RCODE_NOERROR, [text]), address)

    def assertUnlisted(self, address):
        self.assertEqual(ask(self.server.port, address), (dns.RCODE_NXDOMAIN, []), address)

    def test_rbldnsd_answers_for_the_rows_it_can_express(self):
        for entry, reason, _, _, _ in ROWS:
            self.assertRun(self.admin("list", "add", "--black", entry, *([reason] if reason is not None else [])), 0)
        exported = sum(1 for row in ROWS if row[2])
        self.assertRun(self.export(), 0, stdout="",
                       stderr="list export: %d rows exported, %d skipped %s\n"
                              % (exported, len(ROWS) - exported, SKIPPED))
        self.server.start()
        for entry, _, _, listed, unlisted in ROWS:
            with self.subTest(entry=entry):
                for address, text in listed.items():
                    self.assertListed(address, text)
                for address in unlisted:
                    self.assertUnlisted(address)

    def test_a_new_export_replaces_the_file_whole(self):
        self.assertRun(self.admin("list", "add", "--black", "192.0.2.1", "first"), 0)
        self.assertRun(self.export(), 0)
        self.assertEqual(os.stat(self.zone).st_mode & 0o777, 0o644)
        self.server.start()
        self.assertListed("192.0.2.1", "first")
        # Dated back, so that rbldnsd sees the new file's time differ
        # whatever the clock's resolution.
        os.utime(self.zone, (1, 1))
        with open(self.zone, "rb") as held:
            first = held.read()
            first_inode = os.fstat(held.fileno()).st_ino
            self.assertRun(self.admin("list", "remove", "--black", "192.0.2.1"), 0)
            self.assertRun(self.admin("list", "add", "--black", "2001:db8::2", "second"), 0)
            self.assertRun(self.export(), 0)
            # The file read before was put aside, not written over.
            held.seek(0)
            self.assertEqual(held.read(), first)
        self.assertNotEqual(os.stat(self.zone).st_ino, first_inode)
        with open(self.zone) as f:
            self.assertIn("\n2001:db8::2 :127.0.0.2:second\n", f.read())
        self.assertEqual(os.listdir(self.server.root), ["export.zone"])
        self.server.reload()
        for _ in range(200):   # until rbldnsd has read the new file
            if ask(self.server.port, "2001:db8::2")[0] == dns.RCODE_NOERROR:
                break
            time.sleep(0.05)
        self.assertListed("2001:db8::2", "second")
        self.assertUnlisted("192.0.2.1")

    def test_a_failed_export_leaves_the_file(self):
        self.assertRun(self.admin("list", "add", "--black", "192.0.2.1", "kept"), 0)
        self.assertRun(self.export(), 0)
        with open(self.zone, "rb") as f:
            before = f.read()
        os.mkdir(self.server.path("directory"))
        missing = self.ws.path("nowhere")
        black = ("list", "export", "--black", "--format", "rbldnsd", "--output")
        cases = [
            # arguments, status, what the error line names
            (black + (os.path.join(self.server.path("missing"), "export.zone"),), 1, self.server.path("missing")),
            (black + (self.server.path("directory"),), 1, self.server.path("directory")),
            (("-d", missing) + black + (self.zone,), 3, missing),
            (("list", "export", "--white", "--format", "rbldnsd", "--output", self.zone), 2,
             "exports the black list"),
            (black + (self.zone, "--format", "bind"), 2, "--format is plain or rbldnsd"),
        ]
        for args, status, named in cases:
            with self.subTest(args=args):
                result = self.admin(*args, db="-d" not in args)
                self.assertEqual(result.returncode, status, result.stderr)
                first = result.stderr.splitlines()[0]
                self.assertTrue(first.startswith("tolvane-admin: list export: "), result.stderr)
                self.assertIn(named, first)
                self.assertEqual(result.stdout, "")
                with open(self.zone, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(self.server.root)), ["directory", "export.zone"])
                self.assertEqual(os.listdir(self.server.path("directory")), [])

    def test_only_the_glob_search_type_has_addresses(self):
        for entry in ("192.0.2.7", "10.66.*", "2001:db8::/32", "*.spam.example"):
            self.assertRun(self.admin("list", "add", "--black", entry), 0)
        cases = [
            # the pattern setting, rows exported, what the summary says of the others
            ("0", 3, SKIPPED),
            ("1", 0, "(search type 1: the rows are expressions, not addresses)"),
            ("3", 0, "(search type 3: the rows are expressions, not addresses)"),
        ]
        for pattern, exported, why in cases:
            with self.subTest(pattern=pattern):
                self.assertRun(self.admin("config", "set", "pattern", pattern), 0)
                result = self.admin("list", "export", "--black", "--format", "rbldnsd")
                self.assertRun(result, 0, stderr="list export: %d rows exported, %d skipped %s\n"
                                                 % (exported, 4 - exported, why))
                entries = [line for line in result.stdout.splitlines()
                           if not line.startswith(("#", "$", ":"))]
                self.assertEqual(len(entries), exported, result.stdout)


if __name__ == "__main__":
    unittest.main()

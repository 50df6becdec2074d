"""Block-list lookups without an outside peer: the DNS message codec (names,
labels, compression pointers and their loops, truncation), garbled bytes,
the names queried for each kind of client, and whole checks against an
in-process server whose every reply the test decides (answers that count or
not, IDs, questions and senders that do not match, resends, order of the
zones, the cache)."""

import asyncio
import collections
import random
import tempfile
import unittest

from dns_fixtures import (TYPE_A, TYPE_CNAME, TYPE_SOA, FakeServer, Listing, LogTestCase, a_rdata,
                          header, listing_of, make_settings, question, record, response, soa_rdata,
                          wire_name)
from tolvane_proxy import blocklists, dns
from tolvane_proxy.blocklists import BlockLists

LISTED = Listing("rbl", "bl.test", "127.0.0.2")


class EncodeName(unittest.TestCase):
    CASES = [
        ("bl.test", b"\x02bl\x04test\x00"),
        ("bl.test.", b"\x02bl\x04test\x00"),
        ("", b"\x00"),
        (".", b"\x00"),
        ("x" * 63 + ".t", b"\x3f" + b"x" * 63 + b"\x01t\x00"),
        (".".join(["abc"] * 63) + ".d", bytes(b"\x03abc" * 63) + b"\x01d\x00"),  # 255 bytes
        ("a..b", "label of 0 bytes"),
        (".a", "label of 0 bytes"),
        ("x" * 64 + ".t", "label of 64 bytes"),
        (".".join(["abc"] * 63) + ".de", "longer than 255"),
        ("bl\u00e9.test", "not ASCII"),
    ]

    def test_table(self):
        for name, expected in self.CASES:
            with self.subTest(name=name):
                if isinstance(expected, bytes):
                    self.assertEqual(dns.encode_name(name), expected)
                else:
                    with self.assertRaisesRegex(dns.DnsError, expected):
                        dns.encode_name(name)

    def test_query(self):
        self.assertEqual(dns.encode_query(0xBEEF, "5.2.0.192.bl.test"),
                         b"\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                         + wire_name("5.2.0.192.bl.test") + b"\x00\x01\x00\x01")


class ReadName(unittest.TestCase):
    # (packet, offset, name and end, or the error)
    PREFIX = b"\x00" * 12
    CASES = [
        ("plain", PREFIX + b"\x02bl\x04TEST\x00", 12, ("bl.test", 21)),
        ("root", PREFIX + b"\x00", 12, ("", 13)),
        ("dot and backslash inside labels", PREFIX + b"\x035.2\x02a\\\x00", 12, ("5\\.2.a\\\\", 20)),
        ("bytes outside ASCII", PREFIX + b"\x02\xe9A\x00", 12, ("\\xe9a", 16)),
        ("pointer", PREFIX + b"\x02bl\x04test\x00\xc0\x0c", 21, ("bl.test", 23)),
        ("label then pointer", PREFIX + b"\x04test\x00\x01x\xc0\x0c", 18, ("x.test", 22)),
        ("pointer to pointer", PREFIX + b"\x04test\x00\x01a\xc0\x0c\x01b\xc0\x12", 22, ("b.a.test", 26)),
        ("pointer to itself", PREFIX + b"\xc0\x0c", 12, "does not point back"),
        ("pointer forward", PREFIX + b"\xc0\x0e\x00", 12, "does not point back"),
        ("loop through a label", PREFIX + b"\x01a\xc0\x0c", 12, "does not point back"),
        ("pointer cut short", PREFIX + b"\xc0", 12, "pointer runs past"),
        ("label cut short", PREFIX + b"\x05ab", 12, "label runs past"),
        ("no root label", PREFIX + b"\x02bl", 12, "name runs past"),
        ("offset past the end", PREFIX, 12, "name runs past"),
        ("label type 0x40", PREFIX + b"\x41a\x00", 12, "reserved label type"),
        ("label type 0x80", PREFIX + b"\x81a\x00", 12, "reserved label type"),
        ("255 bytes", PREFIX + (b"\x3f" + b"x" * 63) * 3 + b"\x3d" + b"y" * 61 + b"\x00", 12,
         (".".join(["x" * 63] * 3 + ["y" * 61]), 267)),
        ("over 255 bytes", PREFIX + (b"\x3f" + b"x" * 63) * 4 + b"\x00", 12, "longer than 255"),
        # Four 63-byte labels, each but the first followed by a pointer back
        # to the one before: at 12, 77, 143 and 209.
        ("over 255 bytes through pointers", PREFIX + b"\x3f" + b"x" * 63 + b"\x00"
         + b"\x3f" + b"y" * 63 + b"\xc0\x0c" + b"\x3f" + b"z" * 63 + b"\xc0\x4d"
         + b"\x3f" + b"w" * 63 + b"\xc0\x8f", 209, "longer than 255"),
    ]

    def test_table(self):
        for label, packet, offset, expected in self.CASES:
            with self.subTest(label):
                if isinstance(expected, tuple):
                    self.assertEqual(dns.read_name(packet, offset), expected)
                else:
                    with self.assertRaisesRegex(dns.DnsFormatError, expected):
                        dns.read_name(packet, offset)


def listed_response(query_id=7, name="5.2.0.192.bl.test", addresses=("127.0.0.2",), **kw):
    return response(query_id, name, addresses, **kw)


class ParseMessage(unittest.TestCase):
    NAME = "5.2.0.192.bl.test"

    def answer(self, packet):
        return dns.read_answer(dns.parse_message(packet), self.NAME)

    def test_well_formed(self):
        message = dns.parse_message(listed_response(addresses=("127.0.0.2", "127.0.0.3"), ttl=90))
        self.assertEqual((message.id, message.question), (7, (self.NAME, TYPE_A, 1)))
        self.assertEqual([(r.name, r.rtype, r.ttl, r.rdata) for r in message.answers],
                         [(self.NAME, TYPE_A, 90, a_rdata("127.0.0.2")),
                          (self.NAME, TYPE_A, 90, a_rdata("127.0.0.3"))])
        self.assertEqual(self.answer(listed_response(ttl=90)), dns.AAnswer(("127.0.0.2",), 90, False))

    # (label, packet, the answer or the error)
    OWNER = b"\xc0\x0c"
    SOA = record(wire_name("bl.test"), TYPE_SOA, 600, soa_rdata(120))
    CASES = [
        ("shorter than a header", b"\x00\x07\x81\x80\x00", "shorter than a header"),
        ("question missing", header(7), "name runs past"),
        ("question type cut", header(7) + wire_name(NAME) + b"\x00", "question runs past"),
        ("answer missing", header(7, an=1) + question(NAME), "name runs past"),
        ("record header cut", header(7, an=1) + question(NAME) + OWNER + b"\x00\x01", "record header runs past"),
        ("record data cut", listed_response()[:-1], "record data runs past"),
        ("A record of 5 bytes", header(7, an=1) + question(NAME) + record(OWNER, TYPE_A, 60, b"\x7f\0\0\2\0"),
         "A record of 5 bytes"),
        ("truncated", listed_response(flags=0x8380), "truncated answer"),
        ("SERVFAIL", response(7, NAME, rcode=2), "server answered SERVFAIL"),
        ("REFUSED", response(7, NAME, rcode=5), "server answered REFUSED"),
        ("rcode 9", response(7, NAME, rcode=9), "server answered rcode 9"),
        ("opcode 2", listed_response(flags=0x9180), "opcode 2"),
        ("NXDOMAIN", response(7, NAME, rcode=3), dns.AAnswer((), None, True)),
        ("NXDOMAIN with SOA", response(7, NAME, rcode=3, authority=SOA, ns=1), dns.AAnswer((), 120, True)),
        ("SOA TTL below its minimum",
         response(7, NAME, rcode=3, ns=1, authority=record(wire_name("bl.test"), TYPE_SOA, 30, soa_rdata(120))),
         dns.AAnswer((), 30, True)),
        ("SOA cut short",
         response(7, NAME, rcode=3, ns=1, authority=record(wire_name("bl.test"), TYPE_SOA, 30, soa_rdata(1)[:-1])),
         "SOA record too short"),
        ("SOA name past its record",
         response(7, NAME, rcode=3, ns=1, authority=record(wire_name("bl.test"), TYPE_SOA, 30, b"\x02ns")
                  + b"\x04test\x00"), "name runs past the end of its record"),
        ("no A record", response(7, NAME), dns.AAnswer((), None, False)),
        ("A records of another name only",
         header(7, an=1) + question(NAME) + record(wire_name("other.test"), TYPE_A, 60, a_rdata("127.0.0.2")),
         dns.AAnswer((), None, False)),
        ("TTL with the top bit set", listed_response(ttl=0x80000001), dns.AAnswer(("127.0.0.2",), 0, False)),
        ("smallest TTL of the records",
         header(7, an=2) + question(NAME) + record(OWNER, TYPE_A, 50, a_rdata("127.0.0.2"))
         + record(OWNER, TYPE_A, 20, a_rdata("127.0.0.4")), dns.AAnswer(("127.0.0.2", "127.0.0.4"), 20, False)),
        ("alias chain, in any order",
         header(7, an=4) + question(NAME) + record(wire_name("y.test"), TYPE_A, 40, a_rdata("127.0.0.9"))
         + record(OWNER, TYPE_CNAME, 60, wire_name("X.test"))
         + record(wire_name("other.test"), TYPE_A, 60, a_rdata("127.0.0.8"))
         + record(wire_name("x.test"), TYPE_CNAME, 60, wire_name("y.test")),
         dns.AAnswer(("127.0.0.9",), 40, False)),
        # "bl.test" of the question starts at 22.
        ("alias compressed in its data",
         header(7, an=2) + question(NAME) + record(OWNER, TYPE_CNAME, 60, b"\x01x\xc0\x16")
         + record(wire_name("x.bl.test"), TYPE_A, 60, a_rdata("127.0.0.9")),
         dns.AAnswer(("127.0.0.9",), 60, False)),
        ("alias pointing forward",
         header(7, an=1) + question(NAME) + record(OWNER, TYPE_CNAME, 60, b"\x01x\xc0\xff"),
         "does not point back"),
        ("alias loop",
         header(7, an=2) + question(NAME) + record(OWNER, TYPE_CNAME, 60, wire_name("x.test"))
         + record(wire_name("x.test"), TYPE_CNAME, 60, OWNER), "more than 8 aliases"),
    ]

    def test_table(self):
        for label, packet, expected in self.CASES:
            with self.subTest(label):
                if isinstance(expected, dns.AAnswer):
                    self.assertEqual(self.answer(packet), expected)
                else:
                    with self.assertRaisesRegex(dns.DnsError, expected):
                        self.answer(packet)

    def test_garbled_bytes_raise_only_format_errors(self):
        """Random packets and random damage to good ones: parsing and reading
        the answer end in an answer or a DnsError, never anything else."""
        rng = random.Random(20261214)
        good = [listed_response(), response(7, self.NAME, rcode=3, authority=self.SOA, ns=1),
                self.CASES[-3][1]]
        samples = [bytes(rng.randrange(256) for _ in range(rng.randrange(64))) for _ in range(5000)]
        for _ in range(20000):
            packet = bytearray(rng.choice(good))
            for _ in range(rng.randrange(1, 4)):
                packet[rng.randrange(len(packet))] = rng.choice((0, 0xC0, 0x3F, 0xFF, rng.randrange(256)))
            samples.append(bytes(packet[:rng.randrange(len(packet) + 1)] if rng.random() < 0.3 else packet))
        outcomes = set()
        for packet in samples:
            try:
                outcomes.add(type(self.answer(packet)).__name__)
            except dns.DnsError as exc:
                outcomes.add(type(exc).__name__)
        self.assertLessEqual(outcomes, {"AAnswer", "DnsError", "DnsFormatError"})
        self.assertIn("AAnswer", outcomes)


class QueryNames(unittest.TestCase):
    CASES = [
        ("192.0.2.5", "5.2.0.192.bl.test"),
        ("::ffff:192.0.2.5", "5.2.0.192.bl.test"),
        ("::FFFF:c000:205", "5.2.0.192.bl.test"),
        ("2001:db8::5", "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.bl.test"),
        ("2001:DB8:0:0:0:0:0:5", "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.bl.test"),
        ("fe80::1%eth0", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.bl.test"),
        ("mail.example.com", None),
        ("192.0.2", None),
        ("192.0.2.05", None),
        ("192.0.2.0/24", None),
        (" 192.0.2.5", None),
        ("[2001:db8::5]", None),
        ("", None),
    ]

    def test_table(self):
        for client, expected in self.CASES:
            with self.subTest(client=client):
                address = blocklists.client_address(client)
                self.assertEqual(None if address is None else blocklists.query_name(address, "bl.test."),
                                 expected)


class SystemServers(unittest.TestCase):
    def test_table(self):
        cases = [
            ("# local\nsearch test\nnameserver 192.0.2.53\nnameserver  2001:db8::53 \noptions ndots:1\n",
             (("192.0.2.53", 53), ("2001:db8::53", 53))),
            ("search test\n", (("127.0.0.1", 53),)),
        ]
        for text, expected in cases:
            with self.subTest(text), tempfile.NamedTemporaryFile("w") as conf:
                conf.write(text)
                conf.flush()
                self.assertEqual(dns.system_servers(conf.name), expected)
        self.assertEqual(dns.system_servers("/nonexistent/resolv.conf"), (("127.0.0.1", 53),))


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def answering(table, default=()):
    """A reply function from {query name: [(delay_s, packet maker[, "elsewhere"])]};
    a maker takes the query and returns the packet."""
    def reply(query, server):
        return [(delay, make(query), *rest) for delay, make, *rest in table.get(query.name, default)]
    return reply


def listed(*addresses, ttl=60):
    return lambda q: response(q.id, q.name, addresses or ("127.0.0.2",), ttl=ttl)


def nxdomain(minimum=None):
    soa = b"" if minimum is None else record(wire_name("bl.test"), TYPE_SOA, 3600, soa_rdata(minimum))
    return lambda q: response(q.id, q.name, rcode=3, authority=soa, ns=1 if soa else 0)


class Checks(LogTestCase):
    """Whole checks against in-process servers."""

    async def start(self, reply):
        server = await FakeServer.start(reply)
        self.addCleanup(server.close)
        return server

    async def check_once(self, reply, client="192.0.2.5", timeout=1, **zones):
        server = await self.start(reply)
        lists = BlockLists(make_settings([server.address], timeout, **(zones or {"rbl": "bl.test"})))
        return listing_of(await lists.check(client)), server

    # (label, replies to the one query name, expected listing, events logged,
    #  queries the server receives)
    Q = "5.2.0.192.bl.test"
    CASES = [
        ("listed", [(0, listed())], LISTED, [], 1),
        ("first address in 127/8 counts", [(0, listed("10.0.0.1", "127.0.0.3"))],
         Listing("rbl", "bl.test", "127.0.0.3"), ["blocklist_answer_ignored"], 1),
        ("query refused by the list", [(0, listed("127.255.255.254"))], None, ["blocklist_error"], 1),
        ("answer outside 127/8", [(0, listed("192.0.2.1"))], None, ["blocklist_answer_ignored"], 1),
        ("NXDOMAIN", [(0, nxdomain())], None, [], 1),
        ("no A record", [(0, lambda q: response(q.id, q.name))], None, [], 1),
        ("alias to a listing",
         [(0, lambda q: header(q.id, an=2) + question(q.name)
           + record(b"\xc0\x0c", TYPE_CNAME, 60, wire_name("x.bl.test"))
           + record(wire_name("x.bl.test"), TYPE_A, 60, a_rdata("127.0.0.5")))],
         Listing("rbl", "bl.test", "127.0.0.5"), [], 1),
        ("SERVFAIL, tried twice", [(0, lambda q: response(q.id, q.name, rcode=2))], None, ["blocklist_error"], 2),
        ("truncated", [(0, lambda q: response(q.id, q.name, ("127.0.0.2",), flags=0x8380))], None,
         ["blocklist_error"], 2),
        ("garbled with the right ID", [(0, lambda q: header(q.id, an=1) + question(q.name) + b"\xc0")],
         None, ["blocklist_error"], 2),
        ("wrong ID first", [(0, lambda q: response(q.id ^ 1, q.name, rcode=3)), (0.05, listed())], LISTED, [], 1),
        ("right ID, other question first",
         [(0, lambda q: response(q.id, "6.2.0.192.bl.test", rcode=3)), (0.05, listed())], LISTED, [], 1),
        ("a query, not an answer, first",
         [(0, lambda q: response(q.id, q.name, flags=0x0100, rcode=3)), (0.05, listed())], LISTED, [], 1),
        ("other sender first", [(0, nxdomain(), "elsewhere"), (0.05, listed())], LISTED, [], 1),
        ("short datagram first", [(0, lambda q: q.packet[:11]), (0.05, listed())], LISTED, [], 1),
    ]

    async def test_table(self):
        for label, plan, expected, events, queries in self.CASES:
            with self.subTest(label):
                self.lines.clear()
                result, server = await self.check_once(answering({self.Q: plan}))
                self.assertEqual(result, expected)
                self.assertEqual([e["event"] for e in self.events()], events)
                self.assertEqual(len(server.queries), queries)
                self.assertEqual(len({q.id for q in server.queries}), queries)

    async def test_error_lines_name_client_zone_and_reason(self):
        await self.check_once(answering({self.Q: [(0, listed("127.255.255.254"))]}))
        self.assertEqual(self.events(), [{"event": "blocklist_error", "client": "192.0.2.5", "zone": "bl.test",
                                          "reason": "the list answered 127.255.255.254 (query refused)"}])
        self.lines.clear()
        await self.check_once(answering({self.Q: [(0, lambda q: response(q.id, q.name, rcode=2))]}))
        [event] = self.events()
        self.assertRegex(event["reason"], r"^127\.0\.0\.1 port \d+: server answered SERVFAIL$")

    async def test_each_lookup_from_its_own_port_with_its_own_id(self):
        server = await self.start(answering({}, [(0, nxdomain())]))
        lists = BlockLists(make_settings([server.address], rbl="bl.test"))
        for client in ("192.0.2.1", "192.0.2.2", "192.0.2.3"):
            await lists.check(client)
        self.assertEqual(len({q.addr for q in server.queries}), 3)
        self.assertEqual(len({q.id for q in server.queries}), 3)

    async def test_no_reply_resends_once_and_fails_open(self):
        result, server = await self.check_once(answering({}))
        self.assertIsNone(result)
        self.assertEqual(len(server.queries), 2)
        self.assertNotEqual(server.queries[0].id, server.queries[1].id)
        [event] = self.events()
        self.assertEqual((event["event"], event["reason"]), ("blocklist_error", "no answer in time"))

    async def test_resend_answered(self):
        seen = []

        def second_only(query, server):
            seen.append(query)
            return [(0, listed()(query))] if len(seen) == 2 else []
        result, server = await self.check_once(second_only)
        self.assertEqual(result, LISTED)
        self.assertEqual(self.events(), [])

    async def test_resend_goes_to_the_next_server(self):
        silent = await self.start(answering({}))
        answers = await self.start(answering({self.Q: [(0, listed())]}))
        lists = BlockLists(make_settings([silent.address, answers.address], rbl="bl.test"))
        self.assertEqual(listing_of(await lists.check("192.0.2.5")), LISTED)
        self.assertEqual((len(silent.queries), len(answers.queries)), (1, 1))

    async def test_failed_server_makes_the_next_try_at_once(self):
        failing = await self.start(answering({}, [(0, lambda q: response(q.id, q.name, rcode=5))]))
        answers = await self.start(answering({}, [(0.05, listed())]))
        lists = BlockLists(make_settings([failing.address, answers.address], timeout=5, rbl="bl.test"))
        loop = asyncio.get_running_loop()
        start = loop.time()
        self.assertEqual(listing_of(await lists.check("192.0.2.5")), LISTED)
        # Without the early resend the second try would wait for half of 5 s.
        self.assertLess(loop.time() - start, 2.5)

    async def test_garbled_answers_fail_open(self):
        """Damaged copies of a listing, ID kept, for many clients at once:
        each check returns, with at most one line per zone."""
        rng = random.Random(7)

        def damaged(query, server):
            packet = bytearray(listed()(query))
            for _ in range(rng.randrange(1, 4)):
                packet[rng.randrange(2, len(packet))] = rng.randrange(256)
            packet[2] |= 0x80
            return [(0, bytes(packet[:rng.randrange(2, len(packet) + 1)]))]
        server = await self.start(damaged)
        lists = BlockLists(make_settings([server.address], rbl="bl.test"))
        clients = ["10.9.%d.%d" % (i // 200, i % 200) for i in range(150)]
        results = await asyncio.gather(*(lists.check(client) for client in clients))
        for result in map(listing_of, results):
            if result is not None:
                self.assertEqual((result.kind, result.zone), ("rbl", "bl.test"))
                self.assertTrue(result.answer.startswith("127.") and not result.answer.startswith("127.255.255."))
        lines = collections.Counter(event.get("client") for event in self.events())
        self.assertEqual(max(lines.values()), 1)   # some failed, none logged twice


class Order(LogTestCase):
    """Which listing counts when several zones answer."""

    async def run_check(self, plans, timeout=1, **zones):
        server = await FakeServer.start(answering(plans))
        self.addCleanup(server.close)
        lists = BlockLists(make_settings([server.address], timeout, **zones))
        return await lists.check("192.0.2.5")

    async def test_table(self):
        cases = [
            ("earlier zone answers later and wins",
             {"5.2.0.192.a.test": [(0.2, listed("127.0.0.10"))], "5.2.0.192.b.test": [(0, listed("127.0.0.11"))]},
             {"rbl": "a.test b.test"}, Listing("rbl", "a.test", "127.0.0.10")),
            ("earlier zone not listed, later wins",
             {"5.2.0.192.a.test": [(0.2, nxdomain())], "5.2.0.192.b.test": [(0, listed("127.0.0.11"))]},
             {"rbl": "a.test b.test"}, Listing("rbl", "b.test", "127.0.0.11")),
            ("earlier zone never answers, later wins at the deadline",
             {"5.2.0.192.b.test": [(0, listed("127.0.0.11"))]},
             {"rbl": "a.test b.test"}, Listing("rbl", "b.test", "127.0.0.11")),
            ("kinds in their order, not the settings'",
             {"5.2.0.192.r.test": [(0, listed("127.0.0.3"))], "5.2.0.192.d.test": [(0.1, listed("127.0.0.4"))]},
             {"rss": "r.test", "dul": "d.test"}, Listing("dul", "d.test", "127.0.0.4")),
            ("only the second kind lists",
             {"5.2.0.192.a.test": [(0, nxdomain())], "5.2.0.192.d.test": [(0, listed("127.0.0.4"))]},
             {"rbl": "a.test", "dul": "d.test"}, Listing("dul", "d.test", "127.0.0.4")),
        ]
        for label, plans, zones, expected in cases:
            with self.subTest(label):
                self.assertEqual(listing_of(await self.run_check(plans, **zones)), expected)

    async def test_later_zones_not_waited_for(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        result = await self.run_check({"5.2.0.192.a.test": [(0, listed())]}, timeout=5, rbl="a.test b.test")
        self.assertEqual(listing_of(result), Listing("rbl", "a.test", "127.0.0.2"))
        self.assertLess(loop.time() - start, 2.5)   # the deadline is 5 s
        self.assertEqual(self.events(), [])


class Weighted(LogTestCase):
    """Weighted entries through whole checks: which zones are asked and
    waited for, and what a zone that fails adds."""

    async def run_check(self, plans, more=None, timeout=1, **zones):
        server = await FakeServer.start(answering(plans))
        self.addCleanup(server.close)
        lists = BlockLists(make_settings([server.address], timeout, more, **zones))
        return await lists.check("192.0.2.5"), server

    async def test_table(self):
        a, b, w = "5.2.0.192.a.test", "5.2.0.192.b.test", "5.2.0.192.w.test"
        # (label, replies, settings, entries per kind, the score, the hits as
        # (zone, answer), refused, queries the server receives)
        cases = [
            ("a later allow zone is waited for and cancels",
             {a: [(0, listed())], w: [(0.2, listed("127.0.10.1"))]}, None, {"rbl": "a.test w.test*-1"},
             0, [("a.test", "127.0.0.2"), ("w.test", "127.0.10.1")], False, 2),
            ("an allow zone that never answers adds nothing",
             {a: [(0, listed())]}, None, {"rbl": "a.test w.test*-1"}, 1, [("a.test", "127.0.0.2")], True, 3),
            ("an allow zone that fails adds nothing",
             {a: [(0, listed())], w: [(0, lambda q: response(q.id, q.name, rcode=2))]}, None,
             {"rbl": "a.test w.test*-1"}, 1, [("a.test", "127.0.0.2")], True, 3),
            ("one zone for two entries",
             {a: [(0, listed("127.0.0.4", "127.0.0.2"))]}, {"dnsbl_threshold": "3"},
             {"rbl": "a.test=127.0.0.2*2 a.test=127.0.0.[3..4]*1"}, 3,
             [("a.test", "127.0.0.2"), ("a.test", "127.0.0.4")], True, 1),
            ("kinds add to one score",
             {a: [(0, listed())], b: [(0.1, listed("127.0.0.3"))]}, {"dnsbl_threshold": "2"},
             {"rbl": "a.test", "rss": "b.test"}, 2, [("a.test", "127.0.0.2"), ("b.test", "127.0.0.3")], True, 2),
            ("below the threshold: every zone asked",
             {a: [(0, listed())], b: [(0.1, nxdomain())]}, {"dnsbl_threshold": "2"},
             {"rbl": "a.test", "dul": "b.test"}, 1, [("a.test", "127.0.0.2")], False, 2),
            ("a filter passes only some answers",
             {a: [(0, listed("127.0.0.4"))], b: [(0, listed("127.0.0.3", "127.0.0.9"))]}, None,
             {"rbl": "a.test=127.0.0.[2..3] b.test=127.0.0.9"}, 1, [("b.test", "127.0.0.9")], True, 2),
            ("the sign is waited for only when it skips content",
             {a: [(0, nxdomain())], w: [(0.1, listed())]}, {"dnsbl_allow_skips_content": "1"},
             {"rbl": "a.test w.test*-1"}, -1, [("w.test", "127.0.0.2")], False, 2),
            ("not waited for otherwise",
             {a: [(0, nxdomain())], w: [(0.1, listed())]}, None, {"rbl": "a.test w.test*-1"}, 0, [], False, 2),
        ]
        for label, plans, more, zones, total, hits, refused, queries in cases:
            with self.subTest(label):
                result, server = await self.run_check(plans, more, **zones)
                self.assertEqual((result.total, [(h.entry.zone, h.answer) for h in result.hits], result.refused),
                                 (total, hits, refused))
                self.assertEqual(len(server.queries), queries)

    async def test_not_waited_for_once_settled(self):
        loop = asyncio.get_running_loop()
        start = loop.time()
        result, _ = await self.run_check({"5.2.0.192.a.test": [(0, listed())]}, {"dnsbl_threshold": "2"},
                                         timeout=5, rbl="a.test*5 w.test*-1 b.test")
        self.assertEqual((result.total, result.refused), (5, True))
        self.assertLess(loop.time() - start, 2.5)   # the deadline is 5 s


class Cache(LogTestCase):
    async def asyncSetUp(self):
        self.plan = {"5.2.0.192.bl.test": [(0, listed(ttl=60))], "6.2.0.192.bl.test": [(0, nxdomain(30))],
                     "7.2.0.192.bl.test": [(0, listed(ttl=3600))], "8.2.0.192.bl.test": [(0, listed(ttl=0))],
                     "9.2.0.192.bl.test": [(0, lambda q: response(q.id, q.name, rcode=2))],
                     "10.2.0.192.bl.test": [(0, nxdomain())]}
        self.server = await FakeServer.start(answering(self.plan))
        self.addCleanup(self.server.close)
        self.clock = FakeClock()
        self.lists = BlockLists(make_settings([self.server.address], rbl="bl.test"), clock=self.clock)

    async def queries_for(self, client):
        before = len(self.server.queries)
        await self.lists.check(client)
        return len(self.server.queries) - before

    async def test_kept_for_the_ttl_capped(self):
        # (client, seconds later, queries sent by the check)
        steps = [("192.0.2.5", 0, 1), ("192.0.2.5", 59, 0), ("::ffff:192.0.2.5", 0, 0), ("192.0.2.5", 2, 1),
                 ("192.0.2.6", 0, 1), ("192.0.2.6", 29, 0), ("192.0.2.6", 2, 1),
                 ("192.0.2.7", 0, 1), ("192.0.2.7", 299, 0), ("192.0.2.7", 2, 1),
                 ("192.0.2.10", 0, 1), ("192.0.2.10", 299, 0), ("192.0.2.10", 2, 1),
                 ("192.0.2.8", 0, 1), ("192.0.2.8", 0, 1),
                 ("192.0.2.9", 0, 2), ("192.0.2.9", 0, 2),
                 ("mail.example", 0, 0)]
        for number, (client, later, queries) in enumerate(steps):
            with self.subTest(step=number, client=client):
                self.clock.now += later
                self.assertEqual(await self.queries_for(client), queries)

    async def test_listing_after_a_failed_zone_not_kept(self):
        server = await FakeServer.start(answering({
            "5.2.0.192.a.test": [(0, lambda q: response(q.id, q.name, rcode=2))],
            "5.2.0.192.b.test": [(0, listed())]}))
        self.addCleanup(server.close)
        lists = BlockLists(make_settings([server.address], rbl="a.test b.test"), clock=self.clock)
        for _ in range(2):
            self.assertEqual(listing_of(await lists.check("192.0.2.5")), Listing("rbl", "b.test", "127.0.0.2"))
        self.assertEqual(len([q for q in server.queries if q.name.endswith("b.test")]), 2)

    async def test_cached_answer_is_the_same(self):
        first = listing_of(await self.lists.check("192.0.2.5"))
        self.assertEqual(first, LISTED)
        self.assertEqual(listing_of(await self.lists.check("192.0.2.5")), first)

    async def test_least_recently_used_dropped(self):
        self.lists.cache_addresses = 2
        steps = [("192.0.2.5", 1), ("192.0.2.6", 1), ("192.0.2.5", 0), ("192.0.2.7", 1),
                 ("192.0.2.5", 0), ("192.0.2.6", 1)]
        for number, (client, queries) in enumerate(steps):
            with self.subTest(step=number, client=client):
                self.assertEqual(await self.queries_for(client), queries)

    async def test_checks_at_once_share_one_lookup(self):
        results = await asyncio.gather(*(self.lists.check("192.0.2.5") for _ in range(5)))
        self.assertEqual([listing_of(result) for result in results], [LISTED] * 5)
        self.assertEqual(len(self.server.queries), 1)

    async def test_cancelled_caller_leaves_the_lookup_to_the_others(self):
        self.plan["5.2.0.192.bl.test"] = [(0.1, listed())]
        first = asyncio.create_task(self.lists.check("192.0.2.5"))
        second = asyncio.create_task(self.lists.check("192.0.2.5"))
        await asyncio.sleep(0.02)
        first.cancel()
        self.assertEqual(listing_of(await second), LISTED)
        self.assertEqual(len(self.server.queries), 1)


class NoZones(LogTestCase):
    async def test_logged_once_per_process_and_skipped(self):
        blocklists._no_zones_reported.clear()
        server = await FakeServer.start(answering({"5.2.0.192.d.test": [(0, listed())]}))
        self.addCleanup(server.close)
        settings = make_settings([server.address], rbl="", dul="d.test", rss="")
        for _ in range(2):
            lists = BlockLists(settings)
            self.assertEqual(listing_of(await lists.check("192.0.2.5")), Listing("dul", "d.test", "127.0.0.2"))
        self.assertEqual(self.events(), [{"event": "blocklist_no_zones", "kind": "rbl"},
                                         {"event": "blocklist_no_zones", "kind": "rss"}])

    async def test_nothing_enabled(self):
        lists = BlockLists(make_settings([("127.0.0.1", 9)]))
        self.assertIsNone(listing_of(await lists.check("192.0.2.5")))
        self.assertEqual(self.events(), [])


if __name__ == "__main__":
    unittest.main()

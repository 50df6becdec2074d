"""Fixtures for the block-list tests: settings naming test servers and zones,
the proxy's log lines collected through log.set_sink, DNS messages built
byte by byte (independently of the client under test), and an in-process
DNS server on a loopback port whose replies each test decides."""

import asyncio
import collections
import os
import shlex
import socket
import struct
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "TOLVANE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

from tolvane_proxy import log  # noqa: E402
from tolvane_proxy.settings import BLOCKLIST_KINDS, read_settings  # noqa: E402

TYPE_A, TYPE_CNAME, TYPE_SOA = 1, 5, 6


def make_settings(servers, timeout=1, more=None, **zones):
    """Settings with the given DNS servers ((host, port) pairs) and entries
    per kind (kind="zone zone=127.0.0.2*3"); kinds not given are switched
    off. `more` holds further settings (dnsbl_threshold, ...)."""
    values = {"hostname": "proxy.test", "timeout": str(timeout),
              "dns_server": " ".join("%s:%d" % server for server in servers)}
    values.update(more or {})
    for kind in BLOCKLIST_KINDS:
        values["enable_" + kind] = "1" if kind in zones else "0"
        values[kind + "_zones"] = zones.get(kind, "")
    return read_settings(values)


# The listing that refuses a client whose entries all weigh 1: the first
# zone in order that lists it, with the answer that counted.
Listing = collections.namedtuple("Listing", "kind zone answer")


def listing_of(score):
    """The Listing that refused the client, or None when it passed."""
    if not score.refused:
        return None
    first = score.hits[0]
    return Listing(first.entry.kind, first.entry.zone, first.answer)


def free_udp_port():
    """A loopback UDP port that nothing listens on (just released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class LogTestCase(unittest.IsolatedAsyncioTestCase):
    """Collects the proxy's log lines; `events(name)` gives them as dicts."""

    def setUp(self):
        self.lines = []
        log.set_sink(lambda priority, line: self.lines.append(line))
        self.addCleanup(log.set_sink, None)

    def events(self, name=None):
        out = []
        for line in self.lines:
            fields = dict(word.split("=", 1) for word in shlex.split(line))
            if name is None or fields["event"] == name:
                out.append(fields)
        return out


# Messages, written out the long way.

def wire_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".") if label) + b"\0"


def header(query_id, flags=0x8180, qd=1, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", query_id, flags, qd, an, ns, ar)


def question(name, qtype=TYPE_A):
    return wire_name(name) + struct.pack(">HH", qtype, 1)


def record(owner, rtype, ttl, rdata):
    """`owner` is the name in wire form (it may be a compression pointer)."""
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def a_rdata(address):
    return socket.inet_aton(address)


def soa_rdata(minimum):
    return wire_name("ns.test") + wire_name("admin.test") + struct.pack(">IIIII", 1, 3600, 600, 86400, minimum)


def response(query_id, name, addresses=(), ttl=60, rcode=0, flags=0x8180, authority=b"", ns=0):
    """A response to an A query for `name` with one A record per address, the
    owner given as a pointer to the question."""
    answers = b"".join(record(b"\xc0\x0c", TYPE_A, ttl, a_rdata(address)) for address in addresses)
    return (header(query_id, flags | rcode, 1, len(addresses), ns) + question(name) + answers + authority)


class Query:
    def __init__(self, packet, addr):
        self.packet = packet
        self.addr = addr
        self.id = struct.unpack_from(">H", packet)[0]
        labels, offset = [], 12
        while packet[offset]:
            labels.append(packet[offset + 1:offset + 1 + packet[offset]].decode())
            offset += 1 + packet[offset]
        self.name = ".".join(labels)


class FakeServer(asyncio.DatagramProtocol):
    """A DNS server on 127.0.0.1: `reply(query, server)` returns what to send
    back, a list of (delay_s, packet) or (delay_s, packet, "elsewhere") for a
    packet sent from another port. Every query is kept in `queries`."""

    def __init__(self, reply):
        self.reply = reply
        self.queries = []
        self.transport = None
        self.elsewhere = None

    @classmethod
    async def start(cls, reply):
        loop = asyncio.get_running_loop()
        server = cls(reply)
        await loop.create_datagram_endpoint(lambda: server, local_addr=("127.0.0.1", 0))
        server.elsewhere, _ = await loop.create_datagram_endpoint(
            asyncio.DatagramProtocol, local_addr=("127.0.0.1", 0))
        return server

    @property
    def address(self):
        return self.transport.get_extra_info("sockname")[:2]

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        query = Query(data, addr)
        self.queries.append(query)
        loop = asyncio.get_running_loop()
        for item in self.reply(query, self):
            delay, packet = item[0], item[1]
            sender = self.elsewhere if len(item) > 2 else self.transport
            loop.call_later(delay, sender.sendto, packet, addr)

    def close(self):
        self.transport.close()
        self.elsewhere.close()

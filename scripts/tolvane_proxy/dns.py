"""A small asyncio DNS client for A lookups over UDP, enough for block lists.

Each lookup sends a query with a random ID from a fresh socket connected to
the server (the kernel picks a random source port and drops datagrams from
any other address), resends once halfway to the deadline (to the next
server), and accepts only an answer whose ID and question match a query it
sent. A truncated or malformed answer is an error: there is no TCP fallback,
a block list's answer always fits one datagram. Every byte a server sends is
read through `parse_message`, which raises DnsFormatError and nothing else.
"""

from __future__ import annotations

import asyncio
import ipaddress
import secrets
import struct
from dataclasses import dataclass, field
from typing import Any, Optional, cast

TYPE_A = 1
TYPE_CNAME = 5
TYPE_SOA = 6
CLASS_IN = 1

RCODE_NOERROR = 0
RCODE_NXDOMAIN = 3
RCODE_NAMES = {1: "FORMERR", 2: "SERVFAIL", 4: "NOTIMP", 5: "REFUSED"}

FLAG_QR = 0x8000     # the message is a response
FLAG_TC = 0x0200     # the response was truncated
FLAG_RD = 0x0100     # recursion desired (the server is a resolver or the list itself)
OPCODE_MASK = 0x7800
RCODE_MASK = 0x000F

HEADER = struct.Struct(">HHHHHH")   # id, flags, qdcount, ancount, nscount, arcount
RECORD = struct.Struct(">HHIH")     # type, class, ttl, rdlength after the owner name

MAX_NAME_BYTES = 255   # a name in wire form, length bytes and the root included
MAX_LABEL_BYTES = 63
MAX_CNAME_HOPS = 8     # aliases followed from the question to its A records


class DnsError(Exception):
    """A lookup that gave no usable answer; the text is the one-line reason."""


class DnsFormatError(DnsError):
    """Bytes that are not a well-formed DNS message."""


@dataclass(frozen=True)
class Record:
    name: str          # owner name, lower case, no trailing dot
    rtype: int
    rclass: int
    ttl: int           # seconds
    rdata_offset: int  # where the data starts in the message (names in it may be compressed)
    rdata: bytes


@dataclass(frozen=True)
class Message:
    id: int
    flags: int
    question: Optional[tuple[str, int, int]]   # name, type, class of the first question
    answers: tuple[Record, ...]
    authority: tuple[Record, ...]
    packet: bytes = field(repr=False, default=b"")   # the message, for names inside record data

    @property
    def rcode(self) -> int:
        return self.flags & RCODE_MASK


@dataclass(frozen=True)
class AAnswer:
    """The outcome of an A lookup that the server answered."""
    addresses: tuple[str, ...]   # the A records of the name (after aliases), in answer order
    ttl_s: Optional[int]         # how long the answer may be kept; None: the server did not say
    nxdomain: bool               # the name does not exist


def normal_name(name: str) -> str:
    """The form in which names are compared: lower case, no trailing dot."""
    return name.rstrip(".").lower()


def encode_name(name: str) -> bytes:
    """The wire form of a dotted name; raises DnsError for an empty label, a
    label over 63 bytes, a name over 255 bytes or a non-ASCII name."""
    text = name[:-1] if name.endswith(".") else name
    out = bytearray()
    if text:
        for label in text.split("."):
            try:
                raw = label.encode("ascii")
            except UnicodeEncodeError:
                raise DnsError("name %r is not ASCII" % name) from None
            if not 0 < len(raw) <= MAX_LABEL_BYTES:
                raise DnsError("name %r has a label of %d bytes" % (name, len(raw)))
            out.append(len(raw))
            out += raw
    out.append(0)
    if len(out) > MAX_NAME_BYTES:
        raise DnsError("name %r is longer than %d bytes" % (name, MAX_NAME_BYTES))
    return bytes(out)


def encode_query(query_id: int, name: str, qtype: int = TYPE_A) -> bytes:
    """One question for `name`, recursion desired."""
    return HEADER.pack(query_id, FLAG_RD, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", qtype, CLASS_IN)


def read_name(packet: bytes, offset: int) -> tuple[str, int]:
    """The name at `offset` (lower case, no trailing dot) and the offset just
    after it in place. A compression pointer must point before the start of
    the labels it ends (where reading began or the previous pointer led), as
    every encoder writes them: each jump goes further back, so no chain of
    pointers loops. Raises DnsFormatError for a pointer that does not point
    back, a truncated name, a reserved label type or a name over 255 bytes."""
    labels: list[str] = []
    length = 1      # wire length of the name so far, the root byte included
    start = offset  # where the labels being read begin
    end: Optional[int] = None
    limit = len(packet)
    while True:
        if offset >= limit:
            raise DnsFormatError("name runs past the end of the message")
        byte = packet[offset]
        kind = byte & 0xC0
        if kind == 0xC0:
            if offset + 1 >= limit:
                raise DnsFormatError("compression pointer runs past the end of the message")
            target = ((byte & 0x3F) << 8) | packet[offset + 1]
            if target >= start:
                raise DnsFormatError("compression pointer at %d does not point back" % offset)
            if end is None:
                end = offset + 2
            offset = start = target
            continue
        if kind != 0:
            raise DnsFormatError("reserved label type 0x%02x at %d" % (byte, offset))
        if byte == 0:
            return ".".join(labels), (offset + 1 if end is None else end)
        if offset + 1 + byte > limit:
            raise DnsFormatError("label runs past the end of the message")
        length += byte + 1
        if length > MAX_NAME_BYTES:
            raise DnsFormatError("name longer than %d bytes" % MAX_NAME_BYTES)
        raw = packet[offset + 1:offset + 1 + byte]
        # A dot or backslash inside a label is escaped, so that no label
        # reads the same as two.
        labels.append(raw.replace(b"\\", b"\\\\").replace(b".", b"\\.")
                      .decode("ascii", "backslashreplace").lower())
        offset += 1 + byte


def _read_records(packet: bytes, offset: int, count: int) -> tuple[tuple[Record, ...], int]:
    records = []
    for _ in range(count):
        name, offset = read_name(packet, offset)
        if offset + RECORD.size > len(packet):
            raise DnsFormatError("record header runs past the end of the message")
        rtype, rclass, ttl, rdlength = RECORD.unpack_from(packet, offset)
        offset += RECORD.size
        if offset + rdlength > len(packet):
            raise DnsFormatError("record data runs past the end of the message")
        # A TTL with the top bit set reads as 0.
        records.append(Record(name, rtype, rclass, ttl if ttl < 0x80000000 else 0,
                              offset, bytes(packet[offset:offset + rdlength])))
        offset += rdlength
    return tuple(records), offset


def read_header(packet: bytes) -> Optional[tuple[int, int]]:
    """The ID and flags of a message, or None when it is shorter than a header."""
    if len(packet) < HEADER.size:
        return None
    query_id, flags = struct.unpack_from(">HH", packet)
    return query_id, flags


def parse_message(packet: bytes) -> Message:
    """The header, the first question and the answer and authority records;
    the additional records are not read. Raises DnsFormatError."""
    if len(packet) < HEADER.size:
        raise DnsFormatError("message shorter than a header")
    query_id, flags, qdcount, ancount, nscount, _ = HEADER.unpack_from(packet)
    offset = HEADER.size
    question = None
    for index in range(qdcount):
        name, offset = read_name(packet, offset)
        if offset + 4 > len(packet):
            raise DnsFormatError("question runs past the end of the message")
        qtype, qclass = struct.unpack_from(">HH", packet, offset)
        offset += 4
        if index == 0:
            question = (name, qtype, qclass)
    answers, offset = _read_records(packet, offset, ancount)
    authority, offset = _read_records(packet, offset, nscount)
    return Message(query_id, flags, question, answers, authority, bytes(packet))


def read_rdata_name(message: Message, record: Record, offset: Optional[int] = None) -> tuple[str, int]:
    """A name inside a record's data (from `offset`, default its start) and
    the offset after it; raises DnsFormatError when it overruns the record."""
    name, end = read_name(message.packet, record.rdata_offset if offset is None else offset)
    if end > record.rdata_offset + len(record.rdata):
        raise DnsFormatError("name runs past the end of its record")
    return name, end


def answer_addresses(message: Message, name: str) -> tuple[tuple[str, int], ...]:
    """The A records (address, TTL) of `name`, following aliases in the answer
    section; records for other names are not the answer and are skipped.
    Raises DnsFormatError for an A record that is not 4 bytes or a chain of
    more than MAX_CNAME_HOPS aliases (a loop)."""
    current = normal_name(name)
    for _ in range(MAX_CNAME_HOPS + 1):
        found = []
        alias = None
        for record in message.answers:
            if record.name != current or record.rclass != CLASS_IN:
                continue
            if record.rtype == TYPE_A:
                if len(record.rdata) != 4:
                    raise DnsFormatError("A record of %d bytes" % len(record.rdata))
                found.append((str(ipaddress.IPv4Address(record.rdata)), record.ttl))
            elif record.rtype == TYPE_CNAME and alias is None:
                alias = record
        if found or alias is None:
            return tuple(found)
        current, _ = read_rdata_name(message, alias)
    raise DnsFormatError("more than %d aliases" % MAX_CNAME_HOPS)


def negative_ttl(message: Message) -> Optional[int]:
    """How long a "no such name" or "no such record" answer may be kept: the
    smaller of the authority SOA's TTL and its minimum field; None without a
    SOA. Raises DnsFormatError for a SOA too short for its fields."""
    for record in message.authority:
        if record.rtype != TYPE_SOA:
            continue
        _, offset = read_rdata_name(message, record)
        _, offset = read_rdata_name(message, record, offset)
        if offset + 20 > record.rdata_offset + len(record.rdata):
            raise DnsFormatError("SOA record too short")
        minimum: int = struct.unpack_from(">I", message.packet, offset + 16)[0]
        return min(record.ttl, minimum)
    return None


def read_answer(message: Message, name: str) -> AAnswer:
    """The outcome of a response to an A query for `name`. Raises DnsError
    for a truncated answer or a server error (SERVFAIL, REFUSED, ...) and
    DnsFormatError for one that does not read."""
    if message.flags & FLAG_TC:
        raise DnsError("truncated answer")
    if message.flags & OPCODE_MASK:
        raise DnsFormatError("answer with opcode %d" % ((message.flags & OPCODE_MASK) >> 11))
    if message.rcode == RCODE_NXDOMAIN:
        return AAnswer((), negative_ttl(message), True)
    if message.rcode != RCODE_NOERROR:
        raise DnsError("server answered %s" % RCODE_NAMES.get(message.rcode, "rcode %d" % message.rcode))
    found = answer_addresses(message, name)
    if found:
        return AAnswer(tuple(address for address, _ in found), min(ttl for _, ttl in found), False)
    return AAnswer((), negative_ttl(message), False)


class _ServerSocket(asyncio.DatagramProtocol):
    """One connected UDP socket to one server, for one lookup."""

    def __init__(self, lookup: _Lookup, server: tuple[str, int]) -> None:
        self.lookup = lookup
        self.server = server
        self.transport: Optional[asyncio.DatagramTransport] = None
        self.peer: Optional[tuple[Any, ...]] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = cast(asyncio.DatagramTransport, transport)
        self.peer = transport.get_extra_info("peername")

    def datagram_received(self, data: bytes, addr: tuple[Any, ...]) -> None:
        # The connected socket already drops datagrams from elsewhere; this
        # keeps the rule where it is relied upon.
        if self.peer is not None and tuple(addr[:2]) != tuple(self.peer[:2]):
            return
        self.lookup.received(self, data)

    def error_received(self, exc: Exception) -> None:
        # Port unreachable and the like, reported on a connected socket.
        self.lookup.failed(self, exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc))


class _Lookup:
    """The queries sent for one name and what came back: the first matching
    answer, or the errors once no query is outstanding."""

    def __init__(self, name: str) -> None:
        encode_name(name)   # a name that cannot be sent fails before any socket is opened
        self.name = normal_name(name)
        self.pending: dict[int, _ServerSocket] = {}   # query ID -> the socket it went out on
        self.sockets: dict[tuple[str, int], _ServerSocket] = {}
        self.answer: Optional[AAnswer] = None
        self.errors: list[str] = []   # "server port n: reason", in the order they came
        self.changed = asyncio.Event()

    async def send(self, server: tuple[str, int]) -> None:
        """Sends one query to `server`; a socket that cannot be opened is
        recorded as this try's error."""
        sock = self.sockets.get(server)
        if sock is None:
            opened = _ServerSocket(self, server)
            try:
                await asyncio.get_running_loop().create_datagram_endpoint(lambda: opened, remote_addr=server)
            except OSError as exc:
                self._note(server, exc.strerror or str(exc))
                return
            self.sockets[server] = sock = opened
        query_id = secrets.randbits(16)
        while query_id in self.pending:
            query_id = secrets.randbits(16)
        self.pending[query_id] = sock
        assert sock.transport is not None
        sock.transport.sendto(encode_query(query_id, self.name))

    def received(self, sock: _ServerSocket, data: bytes) -> None:
        header = read_header(data)
        if header is None:
            return
        query_id, flags = header
        if self.pending.get(query_id) is not sock or not flags & FLAG_QR:
            return   # not an answer to a query sent to this server
        try:
            message = parse_message(data)
            if message.question != (self.name, TYPE_A, CLASS_IN):
                return   # the right ID for another question: not ours
            self.answer = read_answer(message, self.name)
        except DnsFormatError as exc:
            self._fail(query_id, "malformed answer: %s" % exc)
            return
        except DnsError as exc:
            self._fail(query_id, str(exc))
            return
        self.changed.set()

    def failed(self, sock: _ServerSocket, reason: str) -> None:
        for query_id in [key for key, value in self.pending.items() if value is sock]:
            self._fail(query_id, reason)

    def _fail(self, query_id: int, reason: str) -> None:
        sock = self.pending.pop(query_id)
        self._note(sock.server, reason)
        self.changed.set()

    def _note(self, server: tuple[str, int], reason: str) -> None:
        text = "%s port %d: %s" % (server[0], server[1], reason)
        if text not in self.errors:
            self.errors.append(text)

    def reason(self) -> str:
        """What went wrong, each distinct error once."""
        return "; ".join(self.errors)

    async def settled(self) -> None:
        """Returns once there is an answer or no query is outstanding."""
        while self.answer is None and self.pending:
            self.changed.clear()
            await self.changed.wait()

    def close(self) -> None:
        for sock in self.sockets.values():
            if sock.transport is not None:
                sock.transport.close()


async def query_a(name: str, servers: tuple[tuple[str, int], ...], deadline: float,
                  tries: int = 2) -> AAnswer:
    """Looks up the A records of `name`, giving up at `deadline` (the running
    loop's time). Try n goes to servers[n % len(servers)]; the next try is sent
    when the share of the time before the deadline for this one has passed
    (halfway for 2 tries), or at once when every query sent so far has failed.
    An answer to any query sent counts. Raises DnsError with the reason:
    no answer in time, the server's error, a truncated or malformed answer,
    a name that cannot be sent."""
    if not servers:
        raise DnsError("no DNS server")
    loop = asyncio.get_running_loop()
    lookup = _Lookup(name)
    start = loop.time()
    try:
        async with asyncio.timeout_at(deadline):
            for attempt in range(tries):
                await lookup.send(servers[attempt % len(servers)])
                last = attempt + 1 == tries
                resend_at = None if last else start + (deadline - start) * (attempt + 1) / tries
                try:
                    async with asyncio.timeout_at(resend_at):
                        await lookup.settled()
                except TimeoutError:
                    continue
                if lookup.answer is not None:
                    return lookup.answer
    except TimeoutError:
        reason = "no answer in time"
        if lookup.errors:
            reason += " (%s)" % lookup.reason()
        raise DnsError(reason) from None
    finally:
        lookup.close()
    raise DnsError(lookup.reason() or "no answer")


def system_servers(path: str = "/etc/resolv.conf") -> tuple[tuple[str, int], ...]:
    """The `nameserver` lines of the resolver configuration, port 53; the
    local host when the file names none or cannot be read, as the C library
    does."""
    servers = []
    try:
        with open(path, encoding="utf-8", errors="replace") as conf:
            for line in conf:
                words = line.split()
                if len(words) >= 2 and words[0] == "nameserver":
                    servers.append((words[1], 53))
    except OSError:
        pass
    return tuple(servers) or (("127.0.0.1", 53),)

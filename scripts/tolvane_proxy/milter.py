"""Milters: outside filters asked at each step of a session, over the
Sendmail milter protocol (version 6).

A packet is a 4-byte big-endian length, one command byte and its data. The
proxy opens one connection per configured milter and session, negotiates
the actions and steps both sides know (`O`), and then sends each step:
connect, HELO, MAIL, each RCPT, DATA, the headers, end of headers, the body
in chunks of at most 65535 bytes, and the end of the message, each preceded
by the macros of that step (`D`). A milter answers each step with a verdict
(accept, continue, reject, tempfail, discard, a reply code, skip) and the end
of the message also with the changes it asks for (headers, body, recipients,
quarantine), which the session carries out before the message goes on.

`decode_reply` reads one reply packet and raises ProtocolError on anything
it does not take: a milter's bytes never crash or hang a session. A milter
that cannot be reached, does not answer within `milter_timeout` or breaks
the protocol stands for `milter_default_action`.

`MilterChain` is what a session holds: the milters of its settings asked in
order at each step, their verdicts folded into one `Verdict`.
"""

from __future__ import annotations

import asyncio
import itertools
import os
import struct
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, Optional

from .data import Spool
from .replies import clean
from .settings import Address
from .steps import StepTimer
from .wire import Link

# Commands (proxy to milter).
CMD_ABORT = b"A"
CMD_BODY = b"B"
CMD_CONNECT = b"C"
CMD_MACRO = b"D"
CMD_EOM = b"E"
CMD_HELO = b"H"
CMD_HEADER = b"L"
CMD_MAIL = b"M"
CMD_EOH = b"N"
CMD_OPTNEG = b"O"
CMD_QUIT = b"Q"
CMD_RCPT = b"R"
CMD_DATA = b"T"

# Replies (milter to proxy).
R_ADDRCPT = "+"
R_DELRCPT = "-"
R_ADDRCPT_PAR = "2"
R_SHUTDOWN = "4"
R_ACCEPT = "a"
R_REPLBODY = "b"
R_CONTINUE = "c"
R_DISCARD = "d"
R_CHGFROM = "e"
R_CONNFAIL = "f"
R_ADDHEADER = "h"
R_INSHEADER = "i"
R_SETSYMLIST = "l"
R_CHGHEADER = "m"
R_OPTNEG = "O"
R_PROGRESS = "p"
R_QUARANTINE = "q"
R_REJECT = "r"
R_SKIP = "s"
R_TEMPFAIL = "t"
R_REPLYCODE = "y"

# Actions a milter may take at the end of a message (negotiated).
ACT_ADDHDRS = 0x01
ACT_CHGBODY = 0x02
ACT_ADDRCPT = 0x04
ACT_DELRCPT = 0x08
ACT_CHGHDRS = 0x10
ACT_QUARANTINE = 0x20
ACT_CHGFROM = 0x40
ACT_ADDRCPT_PAR = 0x80
ACT_SETSYMLIST = 0x100
ACTIONS_OFFERED = (ACT_ADDHDRS | ACT_CHGBODY | ACT_ADDRCPT | ACT_DELRCPT | ACT_CHGHDRS | ACT_QUARANTINE
                   | ACT_CHGFROM | ACT_ADDRCPT_PAR | ACT_SETSYMLIST)

# Steps a milter may ask not to get (NO_*) or not to answer (NR_*).
P_NOCONNECT = 0x01
P_NOHELO = 0x02
P_NOMAIL = 0x04
P_NORCPT = 0x08
P_NOBODY = 0x10
P_NOHDRS = 0x20
P_NOEOH = 0x40
P_NR_HDR = 0x80
P_NOUNKNOWN = 0x100
P_NODATA = 0x200
P_SKIP = 0x400
P_NR_CONN = 0x1000
P_NR_HELO = 0x2000
P_NR_MAIL = 0x4000
P_NR_RCPT = 0x8000
P_NR_DATA = 0x10000
P_NR_UNKN = 0x20000
P_NR_EOH = 0x40000
P_NR_BODY = 0x80000
PROTOCOL_OFFERED = (P_NOCONNECT | P_NOHELO | P_NOMAIL | P_NORCPT | P_NOBODY | P_NOHDRS | P_NOEOH | P_NR_HDR
                    | P_NOUNKNOWN | P_NODATA | P_SKIP | P_NR_CONN | P_NR_HELO | P_NR_MAIL | P_NR_RCPT
                    | P_NR_DATA | P_NR_UNKN | P_NR_EOH | P_NR_BODY)

VERSION = 6
# The largest body chunk a milter takes in one packet.
BODY_CHUNK = 65535
# Steps without a reply shorter than this are held and written with the next
# step; a longer one (a body chunk) is written at once.
PENDING_BYTES = 8192
# The largest packet read from a milter: a body replacement comes in
# chunks, every other reply is short.
MAX_PACKET = 1 << 20
# A milter's connection stops reading while this much is received and not
# taken (two of the largest packets).
PAUSE_BYTES = 2 * MAX_PACKET
_LENGTH = struct.Struct(">I")

# (command, step not wanted, no reply wanted) of each step.
STEPS: dict[bytes, tuple[int, int]] = {
    CMD_CONNECT: (P_NOCONNECT, P_NR_CONN),
    CMD_HELO: (P_NOHELO, P_NR_HELO),
    CMD_MAIL: (P_NOMAIL, P_NR_MAIL),
    CMD_RCPT: (P_NORCPT, P_NR_RCPT),
    CMD_DATA: (P_NODATA, P_NR_DATA),
    CMD_HEADER: (P_NOHDRS, P_NR_HDR),
    CMD_EOH: (P_NOEOH, P_NR_EOH),
    CMD_BODY: (P_NOBODY, P_NR_BODY),
    CMD_EOM: (0, 0),
}

# Verdicts that end a step.
FINAL = frozenset((R_ACCEPT, R_CONTINUE, R_REJECT, R_TEMPFAIL, R_DISCARD, R_REPLYCODE, R_SKIP))
# Changes asked at the end of a message, and the action each needs.
CHANGES = {R_ADDHEADER: ACT_ADDHDRS, R_INSHEADER: ACT_ADDHDRS, R_CHGHEADER: ACT_CHGHDRS,
           R_REPLBODY: ACT_CHGBODY, R_ADDRCPT: ACT_ADDRCPT, R_ADDRCPT_PAR: ACT_ADDRCPT_PAR,
           R_DELRCPT: ACT_DELRCPT, R_QUARANTINE: ACT_QUARANTINE, R_CHGFROM: ACT_CHGFROM}

class MilterError(Exception):
    """A milter failed: unreachable, closed, timed out or broke the protocol."""


class ProtocolError(MilterError):
    """Bytes from a milter that do not read as the protocol."""


# ----- the codec -----


def packet(command: bytes, data: bytes = b"") -> bytes:
    return b"".join((_LENGTH.pack(len(data) + 1), command, data))


# The packets without data, made once.
EMPTY_PACKETS = {command: packet(command) for command in (CMD_ABORT, CMD_EOM, CMD_EOH, CMD_QUIT, CMD_DATA)}


def strings(*values: bytes) -> bytes:
    """Values each ended by NUL (a NUL inside one ends it early: cut there)."""
    return b"".join(value.split(b"\0", 1)[0] + b"\0" for value in values)


def header_data(name: bytes, value: bytes) -> bytes:
    """A header step's data: its name and value, each ended by NUL."""
    if b"\0" in value:
        value = value.split(b"\0", 1)[0]
    return b"".join((name, b"\0", value, b"\0"))


def macros(command: bytes, values: Iterable[tuple[str, str]]) -> bytes:
    """The `D` packet of `command`'s step."""
    data = command + strings(*(part.encode("utf-8", "replace") for pair in values for part in pair))
    return packet(CMD_MACRO, data)


def optneg(version: int = VERSION, actions: int = ACTIONS_OFFERED, protocol: int = PROTOCOL_OFFERED) -> bytes:
    return packet(CMD_OPTNEG, struct.pack(">III", version, actions, protocol))


def connect_data(hostname: str, address: str, port: int) -> bytes:
    family = b"6" if ":" in address else b"4"
    return strings(hostname.encode("ascii", "replace")) + family + struct.pack(">H", port & 0xFFFF) \
        + strings(address.encode("ascii", "replace"))


@dataclass(frozen=True)
class Negotiated:
    version: int
    actions: int
    protocol: int


@dataclass(frozen=True)
class Reply:
    """One reply packet read: its kind (R_*) and what it carries."""

    kind: str
    code: str = ""        # R_REPLYCODE: the SMTP reply, lines joined by CRLF
    name: bytes = b""     # header name; recipient or sender for envelope changes; quarantine reason
    value: bytes = b""    # header value (b"" deletes for R_CHGHEADER); ESMTP arguments
    index: int = 0        # R_CHGHEADER/R_INSHEADER
    data: bytes = b""     # R_REPLBODY: a piece of the new body


def _nul_fields(data: bytes, count: int, kind: str) -> list[bytes]:
    """Exactly `count` NUL-ended fields; a last one may also be left out
    when `count` is larger than the fields given (optional arguments)."""
    if not data.endswith(b"\0"):
        raise ProtocolError("reply %r: field not ended by NUL" % kind)
    parts = data[:-1].split(b"\0")
    if len(parts) > count:
        raise ProtocolError("reply %r: %d fields, at most %d" % (kind, len(parts), count))
    return parts + [b""] * (count - len(parts))


def reply_code(text: bytes) -> str:
    """A `y` reply's SMTP reply: every line `4xx` or `5xx` with one code,
    each made printable; multiple lines joined by CRLF."""
    try:
        decoded = text.decode("ascii")
    except UnicodeDecodeError:
        raise ProtocolError("reply code not ASCII") from None
    lines = decoded.replace("\r\n", "\n").split("\n")
    code = lines[0][:3]
    if len(code) != 3 or not code.isdigit() or code[0] not in "45" or len(lines) > 32:
        raise ProtocolError("reply code %r is not 4xx or 5xx" % clean(decoded, 40))
    out = []
    for i, line in enumerate(lines):
        if line[:3] != code or (len(line) > 3 and line[3] not in " -"):
            raise ProtocolError("reply line %r does not start with %s" % (clean(line, 40), code))
        last = i == len(lines) - 1
        out.append(code + (" " if last else "-") + clean(line[4:], 500))
    return "\r\n".join(out)


# The replies that carry nothing, made once (a Reply is never changed).
BARE_REPLIES = {ord(kind): Reply(kind) for kind in (R_ACCEPT, R_CONTINUE, R_REJECT, R_TEMPFAIL, R_DISCARD,
                                                     R_PROGRESS, R_SKIP, R_SHUTDOWN, R_CONNFAIL)}
CONTINUED = BARE_REPLIES[ord(R_CONTINUE)]


def decode_reply(kind_byte: int, data: bytes) -> Reply:
    """One reply packet (its command byte and data); raises ProtocolError."""
    bare = BARE_REPLIES.get(kind_byte)
    if bare is not None:
        return bare
    kind = chr(kind_byte)
    if kind == R_REPLYCODE:
        return Reply(kind, code=reply_code(_nul_fields(data, 1, kind)[0]))
    if kind == R_ADDHEADER:
        name, value = _nul_fields(data, 2, kind)
        return Reply(kind, name=_header_name(name), value=value)
    if kind in (R_CHGHEADER, R_INSHEADER):
        if len(data) < 4:
            raise ProtocolError("reply %r: no index" % kind)
        (index,) = struct.unpack(">I", data[:4])
        name, value = _nul_fields(data[4:], 2, kind)
        return Reply(kind, name=_header_name(name), value=value, index=index)
    if kind == R_REPLBODY:
        return Reply(kind, data=data)
    if kind in (R_ADDRCPT, R_DELRCPT, R_QUARANTINE):
        (name,) = _nul_fields(data, 1, kind)
        if not name and kind != R_QUARANTINE:
            raise ProtocolError("reply %r: empty address" % kind)
        return Reply(kind, name=name)
    if kind in (R_ADDRCPT_PAR, R_CHGFROM):
        name, value = _nul_fields(data, 2, kind)
        if not name:
            raise ProtocolError("reply %r: empty address" % kind)
        return Reply(kind, name=name, value=value)
    raise ProtocolError("unknown reply %r" % clean(kind))


def _header_name(name: bytes) -> bytes:
    """A header name as RFC 5322 has it: printable ASCII without colon."""
    if not name or any(c <= 32 or c >= 127 or c == 58 for c in name):
        raise ProtocolError("header name %r does not read" % clean(name.decode("latin-1"), 40))
    return name


def decode_optneg(data: bytes) -> Negotiated:
    if len(data) < 12:
        raise ProtocolError("option negotiation of %d bytes" % len(data))
    version, actions, protocol = struct.unpack(">III", data[:12])
    if not 2 <= version <= VERSION:
        raise ProtocolError("milter protocol version %d" % version)
    # Anything after the three words names the macros wanted per step:
    # every macro the proxy knows is sent anyway.
    return Negotiated(version, actions & ACTIONS_OFFERED, protocol & PROTOCOL_OFFERED)


def take_packet(buffer: bytearray) -> Optional[tuple[int, bytes]]:
    """The next whole packet (command, data) taken from the front of
    `buffer`, None when more bytes are needed; raises ProtocolError for a
    length out of bounds. Only the data is copied (none for a bare reply)."""
    have = len(buffer)
    if have < 4:
        return None
    (size,) = _LENGTH.unpack_from(buffer)
    if not 1 <= size <= MAX_PACKET:
        raise ProtocolError("packet of %d bytes" % size)
    if have < 4 + size:
        return None
    command = buffer[4]
    data = bytes(buffer[5:4 + size]) if size > 1 else b""
    del buffer[:4 + size]
    return command, data


class PacketReader:
    """Splits a byte stream into packets (length, command, data)."""

    def __init__(self) -> None:
        self.buffer = bytearray()

    def feed(self, data: bytes) -> None:
        self.buffer += data

    def take(self) -> Optional[tuple[int, bytes]]:
        """The next whole packet, None when more bytes are needed; raises
        ProtocolError for a length out of bounds."""
        return take_packet(self.buffer)


# ----- one milter's connection -----


@dataclass
class Changes:
    """What the milters asked at the end of one message, in the order asked."""

    headers: list[Reply] = field(default_factory=list)    # R_ADDHEADER, R_CHGHEADER, R_INSHEADER
    body: Optional[list[bytes]] = None                    # the new body's pieces; None: unchanged
    add_rcpt: list[tuple[bytes, bytes]] = field(default_factory=list)  # (address, ESMTP arguments)
    del_rcpt: list[bytes] = field(default_factory=list)
    sender: Optional[tuple[bytes, bytes]] = None          # new MAIL FROM (address, arguments)
    quarantine: Optional[tuple[str, bytes]] = None        # (milter, reason)

    @property
    def envelope(self) -> bool:
        return bool(self.add_rcpt or self.del_rcpt or self.sender is not None)


class _Step:
    """One step of a milter connection under its step timer: the timer's
    cancel becomes MilterError(`timed_out`), a socket failure
    MilterError("<what>: <reason>") (with `strerror`, the system's text
    alone); any other exception, and any other cancel, goes on."""

    __slots__ = ("_steps", "_what", "_timed_out", "_strerror")

    def __init__(self, steps: StepTimer, what: str, timed_out: str = "timed out", strerror: bool = False) -> None:
        self._steps = steps
        self._what = what
        self._timed_out = timed_out
        self._strerror = strerror

    def __enter__(self) -> None:
        self._steps.begin()

    def __exit__(self, kind: Optional[type[BaseException]], error: Optional[BaseException],
                 trace: object) -> None:
        steps = self._steps
        try:
            if isinstance(error, asyncio.CancelledError) and steps.timed_out():
                raise MilterError(self._timed_out) from None
            if isinstance(error, OSError):
                reason = (error.strerror or error) if self._strerror else (str(error) or type(error).__name__)
                raise MilterError("%s: %s" % (self._what, reason)) from None
        finally:
            steps.end()


class Connection:
    """One milter's connection of one session, on a buffered protocol
    (wire.Link): each reply is taken from the connection's own buffer with
    one wait for the bytes, under the connection's one step timer."""

    def __init__(self, address: Address, timeout: float) -> None:
        self.address = address
        self.timeout = timeout
        self.negotiated = Negotiated(VERSION, 0, 0)
        self._no_reply = 0            # the negotiated no-reply flags
        self._link: Optional[Link] = None
        self._steps: Optional[StepTimer] = None
        self._pending = bytearray()   # steps sent without a reply, not written yet

    @property
    def name(self) -> str:
        return self.address.name

    async def open(self) -> None:
        """Connects and negotiates; raises MilterError."""
        address = self.address
        self._pending = bytearray()
        self._steps = steps = StepTimer(self.timeout)
        loop = asyncio.get_running_loop()
        with _Step(steps, "connect", timed_out="connect timed out", strerror=True):
            if address.family == "unix":
                _, self._link = await loop.create_unix_connection(lambda: Link(PAUSE_BYTES), address.path)
            else:
                # asyncio's and uvloop's TCP transports both set TCP_NODELAY.
                _, self._link = await loop.create_connection(lambda: Link(PAUSE_BYTES), address.host,
                                                             address.port)
        await self._write(optneg())
        kind, data = await self._packet()
        if chr(kind) != R_OPTNEG:
            raise ProtocolError("option negotiation answered %r" % clean(chr(kind)))
        self.negotiated = decode_optneg(data)
        self._no_reply = self.negotiated.protocol & (P_NR_CONN | P_NR_HELO | P_NR_MAIL | P_NR_RCPT | P_NR_DATA
                                                     | P_NR_HDR | P_NR_EOH | P_NR_BODY)

    def wants(self, command: bytes) -> bool:
        return not self.negotiated.protocol & STEPS[command][0]

    def no_reply(self, command: bytes) -> bool:
        """The milter asked for no reply to `command`'s step."""
        return bool(self._no_reply & STEPS[command][1])

    def held(self, command: bytes, data: bytes, step_macros: bytes = b"") -> bool:
        """A short step the milter wants no reply to is held (True), to be
        written with the next step that waits for one: one write for a
        message's headers and body. False: the step is to be sent."""
        if not self._no_reply & STEPS[command][1] or len(data) >= PENDING_BYTES:
            return False
        pending = self._pending
        pending += step_macros
        pending += _LENGTH.pack(len(data) + 1)
        pending += command
        pending += data
        return True

    async def exchange(self, command: bytes, data: bytes, step_macros: bytes = b"",
                       changes: Optional[Changes] = None) -> Reply:
        """Sends one step that is not held (see held) and returns its verdict
        (continue when the milter asked for no reply); `changes` gathers
        what an end of message asks. Raises MilterError."""
        out = EMPTY_PACKETS.get(command) if not data else None
        if out is None:
            out = b"".join((step_macros, _LENGTH.pack(len(data) + 1), command, data))
        elif step_macros:
            out = step_macros + out
        if self._send(out):
            await self._drain()
        if self._no_reply & STEPS[command][1]:
            return CONTINUED   # a body chunk without a reply: written at once, no copy held
        while True:
            kind, data = await self._packet()
            reply = decode_reply(kind, data)
            if reply.kind in FINAL:
                if reply.kind == R_SKIP and command != CMD_BODY:
                    raise ProtocolError("skip answered to %r" % command.decode())
                return reply
            if reply.kind == R_PROGRESS:
                continue   # still working: the time limit starts again
            if reply.kind in CHANGES and command == CMD_EOM and changes is not None:
                if self.negotiated.actions & CHANGES[reply.kind]:
                    self._gather(reply, changes)
                continue   # a change not negotiated is left out
            raise ProtocolError("reply %r to %r" % (clean(reply.kind), command.decode()))

    def _gather(self, reply: Reply, changes: Changes) -> None:
        kind = reply.kind
        if kind in (R_ADDHEADER, R_CHGHEADER, R_INSHEADER):
            changes.headers.append(reply)
        elif kind == R_REPLBODY:
            if changes.body is None:
                changes.body = []
            changes.body.append(reply.data)
        elif kind in (R_ADDRCPT, R_ADDRCPT_PAR):
            changes.add_rcpt.append((reply.name, reply.value))
        elif kind == R_DELRCPT:
            changes.del_rcpt.append(reply.name)
        elif kind == R_CHGFROM:
            changes.sender = (reply.name, reply.value)
        elif kind == R_QUARANTINE:
            changes.quarantine = (self.name, reply.name)

    async def send_only(self, command: bytes) -> None:
        """A command without a reply (abort, quit); failures ignored."""
        try:
            await self._write(EMPTY_PACKETS.get(command) or packet(command))
        except MilterError:
            pass

    async def _write(self, data: bytes) -> None:
        """Writes `data` after the steps held; waits (under the step
        timer) only while the loop holds too much unsent."""
        if self._send(data):
            await self._drain()

    def _send(self, data: bytes) -> bool:
        """Hands `data` (after the steps held) to the loop; True when the
        loop holds too much unsent or the connection is lost (then _drain)."""
        link = self._link
        if link is None or link.transport is None or link.transport.is_closing():
            raise MilterError("not connected")
        if self._pending:
            pending, self._pending = self._pending, bytearray()
            if len(data) < PENDING_BYTES:
                pending += data
                data = pending
            else:
                link.write(pending)
        link.write(data)
        return link.must_drain

    async def _drain(self) -> None:
        link = self._link
        assert link is not None
        steps = self._steps
        assert steps is not None
        with _Step(steps, "write"):
            await link.drain()

    async def _packet(self) -> tuple[int, bytes]:
        """The next reply packet; one wait for its bytes (when they have
        not come already), the whole packet within the milter's time."""
        link = self._link
        if link is None:
            raise MilterError("not connected")
        buffer = link.buffer
        if buffer:
            taken = take_packet(buffer)
            if taken is not None:
                return taken   # came with an earlier read: no wait
        steps = self._steps
        assert steps is not None
        with _Step(steps, "read"):
            while True:
                if not await link.more():
                    raise MilterError("closed by the milter")
                taken = take_packet(buffer)
                if taken is not None:
                    return taken

    def close(self) -> None:
        if self._link is not None:
            self._link.close()
            self._link = None
        if self._steps is not None:
            self._steps.close()


# ----- the message as milters see it -----


def unstuffed(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """The message without the transfer's dot-stuffing (a line's leading
    "." doubled by the sender), chunk by chunk."""
    tail = b"\r\n"
    for chunk in chunks:
        data = tail + chunk
        yield data.replace(b"\r\n.", b"\r\n")[2:]
        tail = data[-2:]


def stuffed(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """Dot-stuffing for the transfer: every line's leading "." doubled."""
    tail = b"\r\n"
    for chunk in chunks:
        if not chunk:
            continue
        data = tail + chunk
        yield data.replace(b"\r\n.", b"\r\n..")[2:]
        tail = data[-2:]


def crlf(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """Every line end made CRLF (a new body may come with bare LFs or CRs)."""
    carried_cr = False
    for chunk in chunks:
        if carried_cr:
            chunk = b"\r" + chunk
        carried_cr = chunk.endswith(b"\r")
        if carried_cr:
            chunk = chunk[:-1]
        yield chunk.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", b"\r\n")
    if carried_cr:
        yield b"\r\n"


@dataclass
class Header:
    name: bytes
    raw: bytes       # the whole header as received, its folding and last CRLF included

    @property
    def value(self) -> bytes:
        """The value as a milter gets it: after the colon and one blank,
        without the last CRLF."""
        value = self.raw[len(self.name) + 1:]
        if value.startswith((b" ", b"\t")):
            value = value[1:]
        return value[:-2] if value.endswith(b"\r\n") else value


class MessageParts:
    """A message's headers (kept: they may be changed) and its body, read
    from `source`: a new unstuffed stream of the message's chunks each time
    it is called, so each milter reads the body from the spool again."""

    def __init__(self, source: Callable[[], Iterable[bytes]]) -> None:
        self.headers: list[Header] = []
        self._source = source
        self._body_at = 0    # bytes before the body: the header block and its empty line
        self._read_headers()

    def _read_headers(self) -> None:
        data = b""
        at = 0             # where the next line starts in `data`
        done = 0           # bytes of the stream before `data`
        chunks = iter(self._source())
        while True:
            end = data.find(b"\r\n", at)
            if end < 0:
                more = next(chunks, None)
                if more is None:
                    # The message ends inside its header block.
                    if at < len(data) and self._header_line(data[at:] + b"\r\n"):
                        at = len(data)
                    break
                done += at
                data = data[at:] + more
                at = 0
                continue
            line = data[at:end + 2]
            if line == b"\r\n":
                at += 2
                break
            if not self._header_line(line):
                break      # not a header: the body starts without an empty line
            at = end + 2
        self._body_at = done + at

    def _header_line(self, line: bytes) -> bool:
        """Takes one line of the header block; False when it is none."""
        if line.startswith((b" ", b"\t")):
            if not self.headers:
                return False
            self.headers[-1].raw += line
            return True
        name, colon, _ = line.partition(b":")
        name = name.rstrip(b" \t")
        if not colon or not name or any(c <= 32 or c >= 127 for c in name):
            return False
        self.headers.append(Header(name, line))
        return True

    def body(self) -> Iterator[bytes]:
        """The body after the header block, in the chunks of the source."""
        skip = self._body_at
        for chunk in self._source():
            if skip >= len(chunk):
                skip -= len(chunk)
                continue
            yield chunk[skip:] if skip else chunk
            skip = 0


def fold(name: bytes, value: bytes) -> bytes:
    """A header from a milter's name and value: every line end CRLF, every
    continuation line starting with a blank (no value starts a header of
    its own)."""
    lines = value.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    text = lines[0] + b"".join(b"\r\n" + (line if line[:1] in (b" ", b"\t") else b"\t" + line)
                               for line in lines[1:])
    return name + b": " + text + b"\r\n"


def apply_headers(headers: list[Header], changes: Iterable[Reply]) -> list[Header]:
    """The header block after the milters' header changes."""
    out = list(headers)
    for change in changes:
        if change.kind == R_ADDHEADER:
            out.append(Header(change.name, fold(change.name, change.value)))
        elif change.kind == R_INSHEADER:
            out.insert(min(change.index, len(out)), Header(change.name, fold(change.name, change.value)))
        elif change.kind == R_CHGHEADER:
            wanted = change.name.lower()
            seen = 0
            for i, header in enumerate(out):
                if header.name.lower() == wanted:
                    seen += 1
                    if seen == max(change.index, 1):
                        if change.value:
                            out[i] = Header(header.name, fold(header.name, change.value))
                        else:
                            del out[i]
                        break
            else:
                if change.value:   # no such header: it is added
                    out.append(Header(change.name, fold(change.name, change.value)))
    return out


# ----- the chain a session asks -----


@dataclass(frozen=True)
class Verdict:
    """What the milters decided at one step."""

    action: str = "continue"       # continue, accept, reject, tempfail, discard
    reply: Optional[str] = None    # the milter's own SMTP reply for reject/tempfail
    milter: str = ""               # the milter that decided (empty: none)

    @property
    def refuses(self) -> bool:
        return self.action in ("reject", "tempfail")


CONTINUE = Verdict()

# Records each milter's verdict: (verdict, fields).
Decide = Callable[[str, dict[str, object]], None]


class MilterChain:
    """The milters of one session, asked in order. A milter that accepts is
    not asked again for the message (at connect or HELO: for the session);
    the first that refuses or discards decides the step."""

    def __init__(self, addresses: tuple[Address, ...], timeout: float, default_action: str,
                 decide: Decide) -> None:
        self.connections = [Connection(address, timeout) for address in addresses]
        self.default_action = default_action
        self._decide = decide
        self._live: list[Connection] = []                     # open, asked this session
        self._done_for_message: set[str] = set()              # accepted the message
        self.macros: dict[str, str] = {}                      # the session's macros so far

    def _asked(self) -> list[Connection]:
        if not self._done_for_message:
            return list(self._live)
        return [c for c in self._live if c.name not in self._done_for_message]

    def _failed(self, connection: Connection, stage: str, failure: MilterError) -> Verdict:
        """A milter that failed: dropped, and its default action taken."""
        connection.close()
        if connection in self._live:
            self._live.remove(connection)
        self._decide("unavailable", {"milter": connection.name, "step": stage, "reason": str(failure),
                                     "action": self.default_action})
        if self.default_action == "accept":
            return CONTINUE
        return Verdict(self.default_action, None, connection.name)

    def _verdict(self, connection: Connection, reply: Reply, stage: str) -> Verdict:
        kind = reply.kind
        if kind in (R_CONTINUE, R_SKIP):
            return CONTINUE
        if kind == R_ACCEPT:
            self._done_for_message.add(connection.name)
            if stage in ("connect", "helo"):
                self._live.remove(connection)
                connection.close()
            self._decide("accept", {"milter": connection.name, "step": stage})
            return CONTINUE
        action = {R_REJECT: "reject", R_TEMPFAIL: "tempfail", R_DISCARD: "discard"}.get(kind)
        text = None
        if kind == R_REPLYCODE:
            text = reply.code
            action = "tempfail" if reply.code.startswith("4") else "reject"
        assert action is not None
        self._decide(action, {"milter": connection.name, "step": stage, "reply": text or ""})
        return Verdict(action, text, connection.name)

    async def _ask(self, stage: str, command: bytes, data: bytes, step_macros: list[tuple[str, str]],
                   changes: Optional[Changes] = None) -> Verdict:
        encoded = macros(command, step_macros) if step_macros else b""
        for connection in self._asked():
            if not connection.wants(command):
                continue
            try:
                if connection.held(command, data, encoded):
                    continue   # no reply asked: written with the next step
                reply = await connection.exchange(command, data, encoded, changes)
            except MilterError as failure:
                verdict = self._failed(connection, stage, failure)
            else:
                verdict = self._verdict(connection, reply, stage)
            if verdict is not CONTINUE:
                return verdict
        return CONTINUE

    # ----- the steps -----

    async def connect(self, hostname: str, address: str, port: int, session_macros: dict[str, str]) -> Verdict:
        """Opens every milter and sends the client's connection."""
        self.macros = dict(session_macros)
        for connection in self.connections:
            try:
                await connection.open()
            except MilterError as failure:
                verdict = self._failed(connection, "connect", failure)
                if verdict is not CONTINUE:
                    return verdict
                continue
            self._live.append(connection)
        return await self._ask("connect", CMD_CONNECT, connect_data(hostname, address, port),
                               list(self.macros.items()))

    async def helo(self, name: str, tls_macros: dict[str, str]) -> Verdict:
        return await self._ask("helo", CMD_HELO, strings(name.encode("ascii", "replace")),
                               list(tls_macros.items()))

    async def mail(self, sender: str, arguments: list[str], queue_id: str) -> Verdict:
        self._done_for_message.clear()
        address = sender[1:-1] if sender.startswith("<") and sender.endswith(">") else sender
        values = [("i", queue_id), ("{mail_addr}", address)]
        return await self._ask("mail", CMD_MAIL, strings(*(w.encode("utf-8") for w in [sender] + arguments)),
                               values)

    async def rcpt(self, recipient: str, arguments: list[str]) -> Verdict:
        address = recipient[1:-1] if recipient.startswith("<") and recipient.endswith(">") else recipient
        return await self._ask("rcpt", CMD_RCPT,
                               strings(*(w.encode("utf-8") for w in [recipient] + arguments)),
                               [("{rcpt_addr}", address)])

    async def message(self, parts: MessageParts, queue_id: str) -> tuple[Verdict, Changes]:
        """DATA, the headers, end of headers, the body in chunks and the end
        of the message to each milter in turn; the changes they asked."""
        changes = Changes()
        for connection in self._asked():
            verdict = await self._message_to(connection, parts, queue_id, changes)
            if verdict is not CONTINUE:
                return verdict, changes
        return CONTINUE, changes

    async def _message_to(self, connection: Connection, parts: MessageParts, queue_id: str,
                          changes: Changes) -> Verdict:
        own = Changes()
        try:
            reply: Optional[Reply] = None
            for command, data in self._message_steps(connection, parts, queue_id):
                if reply is not None and reply.kind == R_SKIP and command == CMD_BODY:
                    continue   # the milter has seen enough of the body
                if connection.held(command, data):
                    reply = CONTINUED   # no reply asked: no wait, written with the next
                    continue
                reply = await connection.exchange(command, data, b"", own if command == CMD_EOM else None)
                if reply.kind not in (R_CONTINUE, R_SKIP):
                    break
        except MilterError as failure:
            return self._failed(connection, "data", failure)
        assert reply is not None
        verdict = self._verdict(connection, reply, "data")
        if verdict.action in ("continue", "discard") or reply.kind == R_ACCEPT:
            self._take(connection, own, changes)
        if verdict is CONTINUE and reply.kind != R_ACCEPT:
            self._decide("pass", {"milter": connection.name})
        return verdict

    def _take(self, connection: Connection, own: Changes, changes: Changes) -> None:
        """One milter's changes added to the message's, each recorded."""
        name = connection.name
        for header in own.headers:
            kind = {R_ADDHEADER: "add_header", R_INSHEADER: "insert_header"}.get(header.kind, "change_header")
            if header.kind == R_CHGHEADER and not header.value:
                kind = "delete_header"
            self._decide(kind, {"milter": name, "header": header.name.decode("latin-1")})
        changes.headers += own.headers
        if own.body is not None:
            self._decide("replace_body", {"milter": name})
            changes.body = own.body
        for address, _ in own.add_rcpt:
            self._decide("add_rcpt", {"milter": name, "rcpt": address.decode("utf-8", "replace")})
        changes.add_rcpt += own.add_rcpt
        for address in own.del_rcpt:
            self._decide("delete_rcpt", {"milter": name, "rcpt": address.decode("utf-8", "replace")})
        changes.del_rcpt += own.del_rcpt
        if own.sender is not None:
            self._decide("change_from", {"milter": name, "sender": own.sender[0].decode("utf-8", "replace")})
            changes.sender = own.sender
        if own.quarantine is not None:
            self._decide("quarantine", {"milter": name, "reason": own.quarantine[1].decode("utf-8", "replace")})
            changes.quarantine = own.quarantine

    def _message_steps(self, connection: Connection, parts: MessageParts,
                       queue_id: str) -> Iterator[tuple[bytes, bytes]]:
        """The packets of the message steps this milter wants."""
        if connection.wants(CMD_DATA):
            yield CMD_DATA, b""
        if connection.wants(CMD_HEADER):
            for header in parts.headers:
                yield CMD_HEADER, header_data(header.name, header.value)
        if connection.wants(CMD_EOH):
            yield CMD_EOH, b""
        if connection.wants(CMD_BODY):
            for chunk in parts.body():
                for start in range(0, len(chunk), BODY_CHUNK):
                    yield CMD_BODY, chunk[start:start + BODY_CHUNK]
        yield CMD_EOM, b""

    async def abort(self) -> None:
        """The transaction ended without a message (RSET, a refusal)."""
        self._done_for_message.clear()
        for connection in list(self._live):
            await connection.send_only(CMD_ABORT)

    async def quit(self) -> None:
        for connection in self._live:
            await connection.send_only(CMD_QUIT)
            connection.close()
        self._live = []


# ----- carrying out the changes -----


def rebuild(parts: MessageParts, changes: Changes, out: Spool) -> None:
    """Writes into `out` the message after the milters' header and body
    changes, dot-stuffed again as it goes on; it ends with CRLF."""
    headers = apply_headers(parts.headers, changes.headers)
    head = [b"".join(h.raw for h in headers) + b"\r\n"] if headers else []
    body: Iterable[bytes] = crlf(changes.body) if changes.body is not None else parts.body()
    last = b"\r\n"
    for chunk in stuffed(itertools.chain(head, body)):
        out.write(chunk)
        last = (last + chunk)[-2:]
    if out.size and last != b"\r\n":
        out.write(b"\r\n")


def address_of(path: str) -> str:
    """A path without its angle brackets, compared without case."""
    path = path.strip()
    if path.startswith("<") and path.endswith(">"):
        path = path[1:-1]
    return path.lower()


def smtp_path(address: bytes, arguments: bytes) -> str:
    """A milter's address (and ESMTP arguments) as a MAIL FROM or RCPT TO
    argument. Safety: it goes into a command to the destination, so it is
    made printable ASCII (a CR or LF would write a command of its own)."""
    text = clean(address.decode("utf-8", "replace"), 500).strip()
    if not text.startswith("<"):
        text = "<%s>" % text
    words = clean(arguments.decode("utf-8", "replace"), 500).split()
    return " ".join([text.replace(" ", "")] + words)


def quarantine(directory: str, sid: str, milter: str, reason: str, envelope: list[str],
               chunks: Iterable[bytes]) -> str:
    """Keeps a message under `directory`, readable by the proxy's user
    alone: a few X-Tolvane-Quarantine-* lines (the milter, its reason, the
    session, the envelope) and then the message as it came. Returns the
    file's path. Blocking: run it off the event loop."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    name = "%d-%s.eml" % (int(time.time()), "".join(c if c.isalnum() or c in ".-" else "_" for c in sid))
    path = os.path.join(directory, name)
    lines = [("Milter", milter), ("Reason", reason), ("Session", sid)] + [("Envelope", e) for e in envelope]
    descriptor = os.open(path + ".part", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as file:
        for key, value in lines:
            file.write(("X-Tolvane-Quarantine-%s: %s\r\n" % (key, clean(value, 1000))).encode("ascii"))
        for chunk in unstuffed(chunks):
            file.write(chunk)
    os.rename(path + ".part", path)
    return path

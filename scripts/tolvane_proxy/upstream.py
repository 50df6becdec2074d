"""The connection to the destination server: replies read whole, every step
under the same time limit.

A reply is kept as the exact bytes the server sent, so the session can hand
it to the client unchanged. Any failure (refused, reset, timed out, a reply
that does not read) raises UpstreamError; the session then answers with a
temporary error so the sender tries again.
"""

from __future__ import annotations

import asyncio
import re
import ssl
import time
from dataclasses import dataclass
from typing import Awaitable, Iterable, Optional, TypeVar, cast

from . import metrics
from .settings import TLS_MAY, TLS_NONE, TLS_VERIFY
from .steps import StepTimer
from .tls import Contexts, TlsError, describe
from .wire import Link

# A reply line longer than this, or a reply of more lines, is not SMTP.
MAX_REPLY_LINE = 4096
MAX_REPLY_LINES = 256
# What the destination's connection holds unread before its reading pauses.
PAUSE_BYTES = 65536

T = TypeVar("T")

# A whole multi-line reply as most servers send it (an EHLO's): lines of one
# code, "-" after it but in the last line, each within the line limit and
# ended by CRLF. What does not match is taken line by line (and checked there).
_PLAIN_REPLY = re.compile(rb"(\d\d\d)-[^\n]{0,%d}\r\n(?:\1-[^\n]{0,%d}\r\n)*\1 [^\n]{0,%d}\r\n"
                          % ((MAX_REPLY_LINE * 2 - 5,) * 3))

# The extensions passed to the client when the destination offers them.
PASSED_EXTENSIONS = ("SIZE", "8BITMIME", "ENHANCEDSTATUSCODES", "DSN", "SMTPUTF8")


class UpstreamError(Exception):
    """The destination server failed; the text says how. `timed_out`: it
    did not answer within the timeout."""

    def __init__(self, text: str, timed_out: bool = False) -> None:
        super().__init__(text)
        self.timed_out = timed_out


class StartTlsRefused(UpstreamError):
    """The destination answered STARTTLS with something other than 220; the
    connection is still usable in plaintext."""


class TlsRequired(UpstreamError):
    """The mode toward the destination asks for TLS it did not get (not
    offered, refused, a handshake or a certificate that failed); nothing
    of the client's was sent."""


class TlsFallback(UpstreamError):
    """Under `may`, the handshake failed: the connection is of no use, and
    a new one without STARTTLS is how the mail gets through."""


@dataclass
class Reply:
    code: int
    raw: bytes  # every line with its CRLF, as received

    @property
    def lines(self) -> list[str]:
        return [line[4:].decode("ascii", "replace") for line in self.raw.split(b"\r\n") if line]

    @property
    def positive(self) -> bool:
        return 200 <= self.code < 400


def xtext(value: str) -> str:
    """An XCLIENT attribute value: '+', '=' and bytes outside 33..126 as +HH."""
    # Safety: the values come from the client (its HELO name, its address);
    # unencoded, a blank would start another attribute and a CR LF another
    # command, in the proxy's name, to a destination that trusts XCLIENT.
    if value.isascii() and value.isprintable() and " " not in value and "+" not in value and "=" not in value:
        return value  # 33..126 without '+' and '=': nothing to encode
    out = []
    for byte in value.encode("utf-8", "replace"):
        if byte < 33 or byte > 126 or byte in (0x2B, 0x3D):
            out.append("+%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


class Upstream:
    """One SMTP client connection to the destination."""

    def __init__(self, host: str, port: int, timeout: float) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.extensions: dict[str, str] = {}  # EHLO keyword -> its parameters
        self.tls = "none"                     # describe() of the TLS in use
        self._steps: Optional[StepTimer] = None  # each step within `timeout`, made at the first
        self._link: Optional[Link] = None
        self._keepalive_interval = 0.0  # keep_alive's period; 0: not keeping alive
        self._keepalive_timer: Optional[asyncio.TimerHandle] = None
        self._keepalive_noop: Optional[asyncio.Future[None]] = None  # a NOOP waiting for its reply
        self._sent_at: Optional[float] = None  # when the last bytes before the next reply left

    @property
    def size_limit(self) -> int:
        """The destination's SIZE; 0 when it gave none."""
        try:
            return int(self.extensions.get("SIZE", "0").split()[0] or 0)
        except (ValueError, IndexError):
            return 0

    async def connect(self) -> Reply:
        try:
            # Under the step timer, as the replies are: wait_for would make
            # a task of its own for each connection.
            _, self._link = await self._step(asyncio.get_running_loop().create_connection(
                lambda: Link(PAUSE_BYTES), self.host, self.port))
        except (OSError, asyncio.TimeoutError) as error:
            raise UpstreamError("connect to %s:%d: %s" % (self.host, self.port, _describe(error))) from None
        greeting = await self.read_reply()
        if greeting.code != 220:
            raise UpstreamError("greeting %d from %s:%d" % (greeting.code, self.host, self.port))
        return greeting

    async def ehlo(self, name: str) -> Reply:
        """EHLO, falling back to HELO; records the extensions offered."""
        reply = await self.command("EHLO " + name)
        self.extensions = {}
        if reply.code == 250:
            for line in reply.lines[1:]:
                keyword, _, parameters = line.partition(" ")
                self.extensions[keyword.upper()] = parameters
            return reply
        reply = await self.command("HELO " + name)
        if reply.code != 250:
            raise UpstreamError("HELO refused: %d" % reply.code)
        return reply

    async def xclient(self, attributes: Iterable[tuple[str, str]]) -> bool:
        """Sends XCLIENT with the attributes the destination names; True when
        it took them (its reply is then a new 220 greeting, and it wants a
        new EHLO)."""
        offered = set(self.extensions.get("XCLIENT", "").upper().split())
        words = ["%s=%s" % (key, xtext(value)) for key, value in attributes if key in offered]
        if not words:
            return False
        reply = await self.command("XCLIENT " + " ".join(words))
        return reply.code == 220

    async def command(self, line: str) -> Reply:
        await self.send((line + "\r\n").encode("utf-8", "surrogateescape"))
        return await self.read_reply()

    async def send(self, data: bytes, timeout: Optional[float] = None) -> None:
        """Sends `data`, within `timeout` seconds (None: the connection's
        own timeout) when it has to wait for room."""
        link = self._link
        if link is None:
            raise UpstreamError("not connected")
        try:
            # What the kernel took at once needs no wait (and no timer);
            # otherwise the connection's step timer.
            if link.write(data):
                await self._step(link.drain(), timeout)
        except (OSError, asyncio.TimeoutError) as error:
            raise UpstreamError("send: %s" % _describe(error), isinstance(error, TimeoutError)) from None
        self._sent_at = time.monotonic()
        metrics.process.destination_bytes("sent", len(data))

    async def read_reply(self, timeout: Optional[float] = None) -> Reply:
        """The next reply, within `timeout` seconds (None: the connection's
        own timeout)."""
        link = self._link
        if link is None:
            raise UpstreamError("not connected")
        try:
            reply = take_reply(link.buffer) if link.buffer else None  # mostly empty: the reply is still to come
            if reply is None:
                reply = await self._step(self._await_reply(link), timeout)  # one step for the whole reply
        except (OSError, asyncio.TimeoutError) as error:
            raise UpstreamError("read: %s" % _describe(error), isinstance(error, TimeoutError)) from None
        self._count(reply)
        return reply

    def _count(self, reply: Reply) -> None:
        """Counts a reply's bytes and, when something was sent before it
        (not for the greeting), how long it took to come."""
        metrics.process.destination_bytes("received", len(reply.raw))
        if self._sent_at is not None:
            metrics.process.reply_latency(time.monotonic() - self._sent_at)
            self._sent_at = None

    async def _step(self, work: Awaitable[T], seconds: Optional[float] = None) -> T:
        """`work` within `seconds` (the connection's timeout when None);
        asyncio.TimeoutError when it runs out."""
        if self._steps is None:
            self._steps = StepTimer(self.timeout)
        steps = self._steps
        steps.begin(seconds or None)
        try:
            return await work
        except asyncio.CancelledError:
            if steps.timed_out():
                raise asyncio.TimeoutError() from None
            raise
        finally:
            steps.end()

    @staticmethod
    async def _await_reply(link: Link) -> Reply:
        """Waits until the link holds a whole reply and takes it."""
        while True:
            if not await link.more():
                raise UpstreamError("connection closed")
            reply = take_reply(link.buffer)
            if reply is not None:
                return reply

    async def secure(self, mode: str, contexts: Contexts, name: str) -> None:
        """STARTTLS as `mode` asks (after the first EHLO), then EHLO `name`
        again over TLS. Under `may` a destination that offers no STARTTLS or
        refuses it stays in plaintext. Raises TlsRequired (encrypt, verify),
        TlsFallback (may, a failed handshake) or UpstreamError."""
        if mode == TLS_NONE:
            return
        if "STARTTLS" not in self.extensions:
            if mode == TLS_MAY:
                return
            raise TlsRequired("STARTTLS not offered")
        try:
            context = contexts.upstream(mode == TLS_VERIFY)
        except TlsError as error:
            raise TlsRequired(str(error)) from None
        try:
            await self.starttls(context, self.host)
        except StartTlsRefused as refused:
            if mode == TLS_MAY:
                return
            raise TlsRequired(str(refused)) from None
        except UpstreamError as failure:
            self.close()
            if mode == TLS_MAY:
                raise TlsFallback(str(failure), failure.timed_out) from None
            raise TlsRequired(str(failure), failure.timed_out) from None
        await self.ehlo(name)

    async def starttls(self, context: ssl.SSLContext, server_hostname: str) -> None:
        """STARTTLS and the client's side of the handshake, within the
        timeout; the extensions are forgotten until the next EHLO. Raises
        StartTlsRefused for a reply other than 220, UpstreamError when the
        handshake fails (the connection is then of no use)."""
        reply = await self.command("STARTTLS")
        if reply.code != 220:
            raise StartTlsRefused("STARTTLS answered %d" % reply.code)
        link = self._link
        assert link is not None
        # Safety: what the destination sent after its 220 came in plaintext
        # and must not be read as its first replies over TLS.
        link.drop_unread()
        self.extensions = {}
        try:
            async with asyncio.timeout(self.timeout):
                await link.start_tls(context, False, server_hostname, self.timeout)
        except asyncio.TimeoutError:
            raise UpstreamError("TLS handshake timed out", True) from None
        except (ssl.SSLError, OSError, ConnectionError) as error:
            reason = getattr(error, "verify_message", None) or getattr(error, "reason", None) or error
            raise UpstreamError("TLS handshake: %s" % (reason or type(error).__name__)) from None
        self.tls = describe(cast(Optional[ssl.SSLObject], link.get_extra_info("ssl_object")))

    @property
    def closed(self) -> bool:
        """Closed here (after a failure, or by close())."""
        return self._link is None

    def keep_alive(self, interval: float) -> None:
        """Sends NOOP each time the connection has been idle `interval`
        seconds, until end_keep_alive(): a destination with an idle limit
        keeps the connection while the client is slow. The caller sends
        nothing meanwhile. A destination that fails or says 421 is closed
        here (see `closed`); the caller is never interrupted for it."""
        self._keepalive_interval = interval
        self._keepalive_timer = asyncio.get_running_loop().call_later(interval, self._keepalive_due)

    def _keepalive_due(self) -> None:
        self._keepalive_timer = None
        if not self.closed:
            self._keepalive_noop = asyncio.ensure_future(self._noop())

    async def _noop(self) -> None:
        try:
            reply: Optional[Reply] = await self.command("NOOP")
        except UpstreamError:
            reply = None
        self._keepalive_noop = None
        if reply is None or reply.code == 421:
            self.close()
        elif self._keepalive_interval:
            self._keepalive_timer = asyncio.get_running_loop().call_later(
                self._keepalive_interval, self._keepalive_due)

    async def end_keep_alive(self) -> None:
        """Stops keep_alive(); a NOOP on its way is answered first, or the
        next command would read its reply as its own."""
        self._keepalive_interval = 0.0
        if self._keepalive_timer is not None:
            self._keepalive_timer.cancel()
            self._keepalive_timer = None
        noop = self._keepalive_noop
        if noop is not None:
            try:
                await asyncio.shield(noop)
            except asyncio.CancelledError:
                noop.cancel()
                self.close()
                raise

    def close(self) -> None:
        if self._steps is not None:
            self._steps.close()
        if self._link is not None:
            self._link.close()
            self._link = None

    async def quit(self) -> None:
        """QUIT without waiting long for the answer, then close."""
        link = self._link
        if link is not None:
            # Within 5 s at most, without a task for it (wait_for).
            seconds = min(self.timeout, 5)
            try:
                await self.send(b"QUIT\r\n", seconds)
                await self.read_reply(seconds)
            except UpstreamError:
                pass
        self.close()


def take_reply(buffer: bytearray) -> Optional[Reply]:
    """Takes the first whole reply out of `buffer`; None (taking nothing)
    while it is not all there. Raises UpstreamError for one that does not
    read as SMTP: a line that is not a reply line, codes that differ, a line
    or a reply that is too long. A line that ends in a bare LF is kept with
    CRLF, as the client would have it."""
    end = buffer.find(b"\n")
    if 4 <= end <= MAX_REPLY_LINE * 2 and buffer[3] == 0x20 and buffer[end - 1] == 0x0D and buffer[:3].isdigit():
        # The common reply: one line, "ddd text" CRLF.
        line = bytes(buffer[:end + 1])
        del buffer[:end + 1]
        return Reply(int(line[:3]), line)
    plain = _PLAIN_REPLY.match(buffer)
    if plain is not None and buffer.count(b"\n", 0, plain.end()) <= MAX_REPLY_LINES:
        raw = bytes(buffer[:plain.end()])
        del buffer[:plain.end()]
        return Reply(int(raw[:3]), raw)
    raw = bytearray()
    code = 0
    start = 0
    for _ in range(MAX_REPLY_LINES):
        end = buffer.find(b"\n", start)
        if end < 0:
            if len(buffer) - start > MAX_REPLY_LINE * 2:
                raise UpstreamError("reply line too long")
            return None
        if end - start > MAX_REPLY_LINE * 2:
            raise UpstreamError("reply line too long")
        line = buffer[start:end + 1]
        start = end + 1
        if len(line) < 4 or not line[:3].isdigit() or line[3:4] not in (b" ", b"-", b"\r", b"\n"):
            raise UpstreamError("reply does not read: %r" % bytes(line[:40]))
        if not line.endswith(b"\r\n"):
            line = line[:-1] + b"\r\n"
        this_code = int(line[:3])
        if code and this_code != code:
            raise UpstreamError("reply codes differ within one reply")
        code = this_code
        raw += line
        if line[3:4] != b"-":
            del buffer[:start]
            return Reply(code, bytes(raw))
    raise UpstreamError("reply of too many lines")


def _describe(error: BaseException) -> str:
    if isinstance(error, asyncio.TimeoutError):
        return "timed out"
    return str(error) or type(error).__name__

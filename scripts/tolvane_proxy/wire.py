"""The bytes of one TCP connection (a client's or a destination's), kept in
a buffer of its own, as the event loop's callbacks deliver them.

A `Link` is the connection's protocol. The loop reads straight into one
receive buffer that every connection of the process shares (a read and its
hand-over run back to back in one callback, so no two connections are ever
in it at once): no buffer is allocated per read, and each read is copied
once, into the buffer of the connection it belongs to. The task reading the
connection is resumed only when something came (or the connection ended),
and its caller takes whole lines, replies or chunks from `buffer` itself.

Reading pauses while `buffer` holds more than `pause_bytes` and no one waits
for more; writes wait while the loop's send buffer is over its high mark.
TLS goes under the same Link (loop.start_tls keeps the protocol).
"""

from __future__ import annotations

import asyncio
import ssl
from typing import Optional, cast

# The shared receive buffer: the most one read takes.
RECEIVE_BYTES = 262144
_receive = memoryview(bytearray(RECEIVE_BYTES))
LINE_END_BYTES = (0x0A, 0x0D)
# How long a reader waiting for a large piece waits for more after a piece
# that ends inside a line.
SETTLE_S = 0.02


class Link(asyncio.BufferedProtocol):
    """One connection's received bytes and its flow control; the reading
    and writing are one task's at a time."""

    def __init__(self, pause_bytes: int) -> None:
        self.pause_bytes = pause_bytes
        self.buffer = bytearray()   # received and not yet taken; never replaced
        self.transport: Optional[asyncio.Transport] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None  # the loop of connection_made
        self.eof = False            # the peer sent its end, or the connection is lost
        self.error: Optional[BaseException] = None  # why the connection was lost, if by a failure
        self._lost = False
        self._tls = False           # under TLS, where the end of the peer's sending ends the connection
        self._reading_paused = False
        self._writing_paused = False
        self._more: Optional[asyncio.Future[None]] = None   # a reader waiting for bytes
        self._want = 0              # the buffer's size at which that reader is woken at the latest
        self._settle: Optional[asyncio.TimerHandle] = None  # wakes that reader when no more comes
        self._drained: Optional[asyncio.Future[None]] = None  # a writer waiting for room

    # ----- the loop's side -----

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # uvloop's transports do not derive from asyncio's classes; they
        # have the same methods.
        self.transport = cast(asyncio.Transport, transport)
        self._loop = asyncio.get_running_loop()  # once: each look-up of it costs a system call (getpid)

    def get_buffer(self, sizehint: int) -> memoryview:
        return _receive

    def buffer_updated(self, nbytes: int) -> None:
        buffer = self.buffer
        start = len(buffer)
        buffer += _receive[:nbytes]
        if self._more is None:
            if len(buffer) > self.pause_bytes and not self._reading_paused:
                self._reading_paused = True
                assert self.transport is not None
                self.transport.pause_reading()
        elif not buffer or len(buffer) >= self._want or buffer[-1] in LINE_END_BYTES:
            self._wake()
        elif self._settle is None:
            # A piece that ends inside a line: the reader gets it with what
            # follows, or once nothing more came for SETTLE_S (a sender
            # that stops there is still answered, a moment later).
            assert self._loop is not None
            self._settle = self._loop.call_later(SETTLE_S, self._wake)

    def eof_received(self) -> bool:
        self.eof = True
        self._wake()
        # A peer that ends its sending may still read the replies to what it
        # sent: the connection stays open for them (TLS cannot half-close).
        return not self._tls

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self._lost = True
        self.eof = True
        self.error = exc
        self._wake()
        drained, self._drained = self._drained, None
        if drained is not None and not drained.done():
            drained.set_result(None)

    def pause_writing(self) -> None:
        self._writing_paused = True

    def resume_writing(self) -> None:
        self._writing_paused = False
        drained, self._drained = self._drained, None
        if drained is not None and not drained.done():
            drained.set_result(None)

    def _wake(self) -> None:
        if self._settle is not None:
            self._settle.cancel()
            self._settle = None
        more, self._more = self._more, None
        if more is not None and not more.done():
            more.set_result(None)

    # ----- the task's side -----

    async def more(self, want: int = 0) -> bool:
        """Waits until more bytes come into `buffer`; False (at once, when
        already so) once the peer has ended and nothing more can come.
        Raises the failure that lost the connection. With `want`, the
        wait goes on while the buffer holds fewer bytes than that and its
        last byte ends no line, for at most SETTLE_S after the last piece:
        a message is taken in large pieces, at once when the sender may be
        waiting for an answer (after a line end), and a moment later when
        it stopped inside a line."""
        if self.error is not None:
            raise self.error
        if self.eof:
            return False
        if self._reading_paused:
            self._reading_paused = False
            assert self.transport is not None
            self.transport.resume_reading()
        size = len(self.buffer)
        self._want = want
        assert self._loop is not None
        waiter = self._more = self._loop.create_future()
        try:
            await waiter
        finally:
            if self._more is waiter:
                self._more = None
        if self.error is not None:
            raise self.error
        return len(self.buffer) > size

    def write(self, data: bytes) -> bool:
        """Hands `data` to the loop; returns must_drain."""
        transport = self.transport
        assert transport is not None
        transport.write(data)
        return self.must_drain

    @property
    def must_drain(self) -> bool:
        """True when drain() would wait or fail: the loop's send buffer is
        over its high mark, or the connection is lost. (Bytes waiting to
        leave below the mark need no drain: uvloop holds every small write
        until the end of its loop's turn.)"""
        return self._writing_paused or self._lost

    async def drain(self) -> None:
        """Waits while the loop holds too much unsent; raises
        ConnectionResetError once the connection is lost."""
        if self._lost:
            raise ConnectionResetError("connection lost")
        if not self._writing_paused:
            return
        assert self._loop is not None
        waiter = self._drained = self._loop.create_future()
        await waiter
        if self._lost:
            raise ConnectionResetError("connection lost")

    def drop_unread(self) -> int:
        """Drops what was received and not yet taken; how many bytes.
        Before a TLS handshake, whatever came after the STARTTLS command or
        its 220 reply came in plaintext and must never pass for what came
        after it over TLS (the command injection of CVE-2011-0411 and its
        mirror image toward the destination)."""
        count = len(self.buffer)
        self.buffer.clear()
        return count

    async def start_tls(self, context: ssl.SSLContext, server_side: bool, server_hostname: Optional[str],
                        timeout: float) -> None:
        """Moves the connection under TLS (the handshake within `timeout`);
        raises what the handshake raises."""
        transport = self.transport
        assert transport is not None
        tls = await asyncio.get_running_loop().start_tls(
            transport, self, context, server_side=server_side, server_hostname=server_hostname,
            ssl_handshake_timeout=timeout)
        if tls is None:
            raise ConnectionResetError("connection lost during the handshake")
        self.transport = tls
        self._tls = True
        self._reading_paused = False  # start_tls resumes the reading under it

    def get_extra_info(self, name: str) -> object:
        return None if self.transport is None else self.transport.get_extra_info(name)

    def close(self) -> None:
        if self.transport is not None:
            self.transport.close()

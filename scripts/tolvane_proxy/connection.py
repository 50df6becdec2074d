"""The client's side of a session: bytes in, replies out, each step under the
`timeout` setting.

Whatever was read past one command stays in `buffer` for the next, so
commands are taken strictly in the order they arrive, also when a client
pipelines many in one write. The bytes come from the connection's Link
(wire.py), which the loop fills as they arrive: reading a message takes
what the connection holds in large pieces instead of command-sized slices.
"""

from __future__ import annotations

import asyncio
import enum
import ssl
from typing import Optional, Union, cast

from . import replies
from .steps import StepTimer
from .tls import TlsError, describe
from .wire import Link


class SessionEnd(Exception):
    """Ends the dialogue; `reply` (if any) is the last thing the client hears."""

    def __init__(self, reply: Optional[str] = None) -> None:
        super().__init__(reply)
        self.reply = reply


class Overlong(enum.Enum):
    """take_line's answer for a line longer than line_limit."""
    WHOLE = 1    # the whole line was dropped
    SO_FAR = 2   # what came of it so far: its rest is for discard_line


class ClientConnection:
    def __init__(self, link: Link, timeout: float, line_limit: int, hostname: str) -> None:
        self.link = link
        self.timeout = timeout
        self.line_limit = line_limit    # longest command line
        self.hostname = hostname        # for the reply to a client that times out
        self.buffer = link.buffer       # the one buffer: the link appends, the session takes
        self.waiting = False            # waiting for a command with nothing buffered
        self.tls: Optional[str] = None  # describe() of the TLS in use; None: plaintext
        self.steps = StepTimer(timeout)  # each read and write within `timeout`

    # ----- reading -----

    async def read_more(self, size_bytes: int = 0) -> None:
        """Waits until the client sends more, which the link appends to the
        buffer. With `size_bytes`, the wait goes on until the buffer holds
        that many bytes, unless what came ends a line (or holds a bare CR
        or LF) or the client went away (see Link.more)."""
        # The connection's step timer, not a timeout scope per read (a timer
        # scheduled and cancelled each time) nor wait_for (a task each time).
        steps = self.steps
        steps.begin()
        try:
            came = await self.link.more(size_bytes)
        except asyncio.CancelledError:
            if steps.timed_out():
                raise SessionEnd(replies.TIMEOUT(host=self.hostname)) from None
            raise
        finally:
            steps.end()
        if not came:
            raise SessionEnd(None)  # the client went away

    async def wait_for_command(self) -> None:
        """read_more while the session has no command to work on."""
        self.waiting = not self.buffer
        try:
            await self.read_more()
        finally:
            self.waiting = False

    def take_line(self) -> Union[bytes, Overlong, None]:
        """The next whole command line from the buffer without its line end;
        an Overlong for a line over line_limit;
        None when no whole line is buffered yet."""
        buffer = self.buffer
        end = buffer.find(b"\n")
        if end < 0:
            return Overlong.SO_FAR if len(buffer) > self.line_limit else None
        if end + 1 > self.line_limit:
            del buffer[:end + 1]
            return Overlong.WHOLE
        cut = end - 1 if end and buffer[end - 1] == 13 else end  # CRLF, or a bare LF
        line = bytes(buffer[:cut])
        del buffer[:end + 1]
        return line

    async def discard_line(self) -> None:
        """Drops bytes up to and including the next line end, reading as
        needed: the rest of a line already found too long."""
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                del self.buffer[:end + 1]
                return
            self.buffer.clear()
            await self.read_more()

    def take_buffer(self) -> bytes:
        data = bytes(self.buffer)
        self.buffer.clear()
        return data

    # ----- writing -----

    async def reply(self, text: str) -> None:
        await self.send((text + "\r\n").encode("ascii", "replace"))

    async def send(self, data: bytes) -> None:
        if not self.link.write(data):
            return  # the kernel took it all: nothing to wait for
        steps = self.steps
        steps.begin()
        try:
            await self.link.drain()
        except asyncio.CancelledError:
            if steps.timed_out():
                raise SessionEnd(None) from None
            raise
        finally:
            steps.end()

    async def last_words(self, text: str) -> None:
        """A last reply, waiting briefly for it to leave; failures ignored."""
        try:
            if self.link.write((text + "\r\n").encode("ascii", "replace")):
                await asyncio.wait_for(self.link.drain(), min(self.timeout, 5))
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass

    # ----- TLS -----

    async def start_tls(self, context: ssl.SSLContext) -> int:
        """The server's side of a TLS handshake, within the timeout, right
        after the reply that invited it; returns how many bytes the client
        had sent after its command, which are dropped unread. Raises TlsError
        when the handshake fails (the connection is then of no use)."""
        dropped = self.link.drop_unread()
        # Nothing may run between the drop and the handshake: the reply has
        # left (send() waited for it), so start_tls does not wait to write.
        try:
            async with asyncio.timeout(self.timeout):
                await self.link.start_tls(context, True, None, self.timeout)
        except asyncio.TimeoutError:
            raise TlsError("handshake timed out") from None
        except (ssl.SSLError, OSError, ConnectionError) as error:
            raise TlsError("handshake: %s" % (getattr(error, "reason", None) or error or type(error).__name__)) \
                from None
        self.tls = describe(cast(Optional[ssl.SSLObject], self.link.get_extra_info("ssl_object")))
        return dropped

    def close(self) -> None:
        self.steps.close()
        self.link.close()

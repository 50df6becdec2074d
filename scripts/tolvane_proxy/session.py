"""One client's SMTP dialogue, from the greeting to the close.

The proxy answers the greeting itself and reaches the destination only at
EHLO/HELO, so clients that never say hello never cost an upstream
connection. Commands are taken strictly in the order they arrive, also when
a client pipelines many in one write; whatever was read past one command
stays in the session's buffer for the next. MAIL, RCPT and RSET go to the
destination and its reply comes back byte for byte. DATA is answered here:
the message is read to its end, spooled, checked, and only then sent on,
with the destination's final reply handed back.
"""

from __future__ import annotations

import asyncio
import email.utils
import sqlite3
import time
from typing import TYPE_CHECKING, Any, Optional

from . import log
from .data import BareLineEnd, DataScanner, Spool
from .routing import Destination, blacklist_reason, find_destination
from .settings import POLICY_LOG, POLICY_REJECT, POLICY_TAG, POLICY_TEMPFAIL
from .upstream import PASSED_EXTENSIONS, Reply, Upstream, UpstreamError

if TYPE_CHECKING:
    from .server import Server

MAX_ERRORS = 10
# A message over this size is refused when the destination names no SIZE.
DEFAULT_MESSAGE_LIMIT = 64 * 1024 * 1024
# The message is read in pieces of up to this size (buffer_size when that is
# larger): what the connection holds is taken at once, not in command-sized
# slices, each with its own timeout and copies.
DATA_READ_BYTES = 65536


class SessionEnd(Exception):
    """Ends the dialogue; `reply` (if any) is the last thing the client hears."""

    def __init__(self, reply: Optional[str] = None) -> None:
        super().__init__(reply)
        self.reply = reply


def clean(text: str, limit: int = 200) -> str:
    """Text from outside made safe for a reply or a header: printable ASCII."""
    return "".join(c if " " <= c <= "~" else "?" for c in text[:limit])


class Session:
    def __init__(self, server: "Server", reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                 client: str, sid: str) -> None:
        self.server = server
        self.settings = server.settings
        self.reader = reader
        self.writer = writer
        self.client = client
        self.sid = sid
        self.started = time.time()
        self.buffer = bytearray()
        self.errors = 0
        self.upstream: Optional[Upstream] = None
        self.destination: Optional[Destination] = None
        self.whitelisted = False
        self.blocklist_task: Optional[asyncio.Task] = None
        self.listing: Optional[Any] = None  # blocklists.Listing of the client, if listed
        self.listing_known = False
        self.helo: Optional[str] = None
        self.esmtp = False
        self.mail_from: Optional[str] = None
        self.recipients = 0
        self.waiting_for_command = False  # the server may end the session now

    # ----- the dialogue -----

    async def run(self) -> None:
        settings = self.settings
        deadline = None
        if settings.session_alarm:
            deadline = asyncio.get_running_loop().time() + settings.session_alarm
        try:
            try:
                async with asyncio.timeout_at(deadline) as alarm:
                    await self._dialogue()
            except TimeoutError:
                if not alarm.expired():
                    raise
                raise SessionEnd("421 4.4.2 %s Error: session time limit exceeded" % settings.hostname) from None
        except SessionEnd as end:
            if end.reply:
                await self._last_words(end.reply)
        except asyncio.CancelledError:
            if self.server.stopping:
                await self._last_words("421 4.3.2 %s Service shutting down" % settings.hostname)
            else:
                raise
        except (ConnectionError, OSError):
            pass
        finally:
            await self._close()

    async def _dialogue(self) -> None:
        await self._admit()
        await self.reply("220 %s ESMTP tolvane" % self.settings.hostname)
        while True:
            line = await self._command_line()
            if line is None:
                continue
            await self._command(line)

    async def _admit(self) -> None:
        """The checks made before the greeting: lists, connection count,
        destination; the block lists start here and are waited for later."""
        server = self.server
        try:
            verdict, row = server.lists.check(self.client)
        except OSError as error:
            self._decide("list", "unreadable", reason=str(error))
            raise SessionEnd("421 4.3.0 %s Lists unavailable, try again later" % self.settings.hostname)
        if verdict == "BLACKLIST":
            try:
                reason = await asyncio.get_running_loop().run_in_executor(
                    None, blacklist_reason, self.settings.db_path, row or "")
            except sqlite3.Error as error:  # the verdict stands without its reason
                log.warning("blacklist_reason_unread", client=self.client, reason=str(error))
                reason = ""
            self._decide("list", "blacklisted", row=row, reason=reason)
            raise SessionEnd("554 5.7.1 %s" % (clean(reason) or "Access denied"))
        self.whitelisted = verdict == "WHITELIST"
        self._decide("list", "whitelisted" if self.whitelisted else "none", row=row)
        if not self.whitelisted and self.settings.max_conn and server.sessions_of(self.client) > self.settings.max_conn:
            self._decide("max_conn", "exceeded")
            raise SessionEnd("421 4.7.0 %s Too many connections from your address" % self.settings.hostname)
        self.destination = find_destination(server.destinations, self.client)
        if self.destination is None:
            self._decide("destination", "none")
            raise SessionEnd("421 4.3.0 %s No destination for your address" % self.settings.hostname)
        self._decide("destination", "%s:%d" % (self.destination.host, self.destination.port))
        if not self.whitelisted and server.blocklists is not None:
            self.blocklist_task = asyncio.ensure_future(server.blocklists.check(self.client))
        self._snapshot("connected")

    # ----- reading -----

    async def _read_more(self, size_bytes: int = 0) -> None:
        """Appends what the client sends next, at most `size_bytes`
        (0: buffer_size), to the buffer."""
        # A timeout scope, not wait_for: wait_for runs each read as a task of
        # its own, a task and a loop turn more per read even when the bytes
        # are already buffered.
        try:
            async with asyncio.timeout(self.settings.timeout):
                data = await self.reader.read(size_bytes or self.settings.buffer_size)
        except asyncio.TimeoutError:
            raise SessionEnd("421 4.4.2 %s Error: timeout exceeded" % self.settings.hostname) from None
        if not data:
            raise SessionEnd(None)  # the client went away
        self.buffer += data

    async def _command_line(self) -> Optional[bytes]:
        """The next command line without its line end; None after a line
        that was refused (too long)."""
        limit = self.settings.buffer_size
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line = bytes(self.buffer[:end + 1])
                del self.buffer[:end + 1]
                if len(line) > limit:
                    await self.error("500 5.5.2 Line too long")
                    return None
                return line[:-2] if line.endswith(b"\r\n") else line[:-1]
            if len(self.buffer) > limit:
                await self._discard_long_line()
                await self.error("500 5.5.2 Line too long")
                return None
            if self.server.stopping and self.mail_from is None:
                raise SessionEnd("421 4.3.2 %s Service shutting down" % self.settings.hostname)
            self.waiting_for_command = not self.buffer
            try:
                await self._read_more()
            finally:
                self.waiting_for_command = False

    async def _discard_long_line(self) -> None:
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                del self.buffer[:end + 1]
                return
            self.buffer.clear()
            await self._read_more()

    # ----- replies -----

    async def reply(self, text: str) -> None:
        await self.send((text + "\r\n").encode("ascii", "replace"))

    async def send(self, data: bytes) -> None:
        self.writer.write(data)
        if not self.writer.transport.get_write_buffer_size():
            return  # the kernel took it all: nothing to wait for
        try:
            async with asyncio.timeout(self.settings.timeout):
                await self.writer.drain()
        except asyncio.TimeoutError:
            raise SessionEnd(None) from None

    async def error(self, text: str) -> None:
        """A refusal that counts towards the session's error limit."""
        await self.reply(text)
        await self._count_error()

    async def _count_error(self) -> None:
        self.errors += 1
        if self.errors >= MAX_ERRORS:
            self._decide("errors", "too_many")
            raise SessionEnd("421 4.7.0 %s Too many errors" % self.settings.hostname)

    async def relay(self, reply: Reply) -> None:
        """The destination's reply, unchanged."""
        await self.send(reply.raw)
        if reply.code >= 400:
            await self._count_error()

    async def _last_words(self, text: str) -> None:
        try:
            self.writer.write((text + "\r\n").encode("ascii", "replace"))
            await asyncio.wait_for(self.writer.drain(), min(self.settings.timeout, 5))
        except (ConnectionError, OSError, asyncio.TimeoutError):
            pass

    async def _close(self) -> None:
        if self.blocklist_task is not None and not self.blocklist_task.done():
            self.blocklist_task.cancel()
        if self.upstream is not None:
            upstream, self.upstream = self.upstream, None
            try:
                await asyncio.shield(upstream.quit())
            except asyncio.CancelledError:
                upstream.close()
        self.writer.close()
        self.server.recorder.session(self.sid, None)

    # ----- commands -----

    async def _command(self, raw: bytes) -> None:
        if b"\0" in raw:
            await self.error("500 5.5.2 NUL byte in command")
            return
        if b"\r" in raw:
            await self.error("500 5.5.2 Bare CR in command")
            return
        try:
            line = raw.decode("ascii")
        except UnicodeDecodeError:
            line = None
        verb = raw.split(b" ", 1)[0].upper()
        if line is None:
            # UTF-8 is allowed in the envelope only when it is passed on.
            utf8 = self.upstream is not None and "SMTPUTF8" in self.upstream.extensions
            if not (utf8 and verb in (b"MAIL", b"RCPT")):
                await self.error("500 5.5.2 Non-ASCII command")
                return
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError:
                await self.error("500 5.5.2 Command is not UTF-8")
                return
        handler = COMMANDS.get(verb.decode("ascii", "replace"))
        if handler is None:
            await self.error("500 5.5.2 Command unrecognized")
            return
        await handler(self, line, line[len(verb):].strip())

    async def do_helo(self, line: str, argument: str) -> None:
        esmtp = line[:4].upper() == "EHLO"
        name = argument.split(" ")[0] if argument else ""
        if not name:
            await self.error("501 5.5.4 Syntax: %s hostname" % ("EHLO" if esmtp else "HELO"))
            return
        self.helo, self.esmtp = clean(name, 255).replace(" ", ""), esmtp
        if self.upstream is None:
            await self._open_upstream()
        else:
            await self._reset_transaction()
        self._snapshot("greeted")
        settings = self.settings
        if not esmtp:
            await self.reply("250 %s Hello %s [%s]" % (settings.hostname, self.helo, self.client))
            return
        assert self.upstream is not None
        lines = ["%s Hello %s [%s]" % (settings.hostname, self.helo, self.client), "PIPELINING"]
        for keyword in PASSED_EXTENSIONS:
            if keyword in self.upstream.extensions:
                parameters = clean(self.upstream.extensions[keyword], 100)
                lines.append(keyword + (" " + parameters if parameters else ""))
        await self.send("".join("250%s%s\r\n" % ("-" if i < len(lines) - 1 else " ", text)
                                for i, text in enumerate(lines)).encode("ascii"))

    async def _open_upstream(self) -> None:
        destination = self.destination
        assert destination is not None
        upstream = Upstream(destination.host, destination.port, self.settings.timeout)
        transparent = self.settings.transparent if destination.transparent is None else destination.transparent
        self.transparent = transparent
        try:
            await upstream.connect()
            if transparent:
                await upstream.ehlo(self.settings.hostname)
                attributes = [("ADDR", self.client), ("NAME", "[UNAVAILABLE]"), ("HELO", self.helo or ""),
                              ("PROTO", "ESMTP" if self.esmtp else "SMTP")]
                await upstream.xclient(attributes)  # taken: the destination greets anew
                await upstream.ehlo(self.helo or self.settings.hostname)
            else:
                await upstream.ehlo(self.settings.hostname)
        except UpstreamError as failure:
            upstream.close()
            self._decide("upstream", "unreachable", reason=str(failure))
            raise SessionEnd("421 4.4.1 %s Destination not reachable, try again later" % self.settings.hostname)
        self.upstream = upstream

    async def _upstream_command(self, line: str) -> Reply:
        assert self.upstream is not None
        try:
            return await self.upstream.command(line)
        except UpstreamError as failure:
            raise self._upstream_lost(failure) from None

    def _upstream_lost(self, failure: UpstreamError) -> SessionEnd:
        self._decide("upstream", "timeout" if failure.timed_out else "failed", reason=str(failure))
        if self.upstream is not None:
            self.upstream.close()
            self.upstream = None
        if failure.timed_out:
            return SessionEnd("421 4.4.2 %s Destination timed out, try again later" % self.settings.hostname)
        return SessionEnd("421 4.4.1 %s Destination failed, try again later" % self.settings.hostname)

    async def _reset_transaction(self) -> None:
        if self.mail_from is not None and self.upstream is not None:
            await self._upstream_command("RSET")
        self.mail_from = None
        self.recipients = 0

    async def _blocklist_verdict(self) -> bool:
        """True when the client is on a block list (answered here)."""
        if self.blocklist_task is None:
            return False
        if not self.listing_known:
            self.listing_known = True
            try:
                self.listing = await self.blocklist_task
            except Exception as failure:  # a failed lookup lets the client pass
                log.warning("blocklist_failed", sid=self.sid, client=self.client, reason=str(failure))
            if self.listing is not None:
                self._decide("blocklist", "listed", kind=self.listing.kind, zone=self.listing.zone,
                             answer=self.listing.answer, sender=self.mail_from_argument)
            else:
                self._decide("blocklist", "pass")
        if self.listing is not None:
            await self.error("554 5.7.1 Service unavailable; client [%s] blocked using %s"
                             % (self.client, clean(self.listing.zone)))
            return True
        return False

    async def do_mail(self, line: str, argument: str) -> None:
        if self.helo is None:
            await self.error("503 5.5.1 Send HELO/EHLO first")
            return
        if self.mail_from is not None:
            await self.error("503 5.5.1 Nested MAIL command")
            return
        if not argument.upper().startswith("FROM:"):
            await self.error("501 5.5.4 Syntax: MAIL FROM:<address>")
            return
        self.mail_from_argument = argument[5:].strip()[:300]
        if await self._blocklist_verdict():
            return
        reply = await self._upstream_command(line)
        if reply.positive:
            self.mail_from = self.mail_from_argument
            self.recipients = 0
            self._snapshot("mail")
        await self.relay(reply)

    mail_from_argument = ""

    async def do_rcpt(self, line: str, argument: str) -> None:
        if self.mail_from is None:
            if self.helo is not None and await self._blocklist_verdict():
                return
            await self.error("503 5.5.1 Need MAIL command")
            return
        if not argument.upper().startswith("TO:"):
            await self.error("501 5.5.4 Syntax: RCPT TO:<address>")
            return
        reply = await self._upstream_command(line)
        if reply.positive:
            self.recipients += 1
            self._snapshot("rcpt")
        await self.relay(reply)

    async def do_rset(self, line: str, argument: str) -> None:
        if self.upstream is not None:
            reply = await self._upstream_command("RSET")
            self.mail_from, self.recipients = None, 0
            await self.relay(reply)
            return
        self.mail_from, self.recipients = None, 0
        await self.reply("250 2.0.0 OK")

    async def do_noop(self, line: str, argument: str) -> None:
        await self.reply("250 2.0.0 OK")

    async def do_quit(self, line: str, argument: str) -> None:
        raise SessionEnd("221 2.0.0 %s Bye" % self.settings.hostname)

    async def do_vrfy(self, line: str, argument: str) -> None:
        await self.reply("252 2.5.2 Cannot VRFY user, but will accept message and attempt delivery")

    async def do_help(self, line: str, argument: str) -> None:
        await self.reply("214 2.0.0 Commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY")

    async def do_not_offered(self, line: str, argument: str) -> None:
        await self.error("502 5.5.1 Command not implemented")

    # ----- DATA -----

    async def do_data(self, line: str, argument: str) -> None:
        if self.mail_from is None:
            await self.error("503 5.5.1 Need MAIL command")
            return
        if argument:
            await self.error("501 5.5.4 Syntax: DATA")
            return
        if not self.recipients:
            await self.error("554 5.5.1 No valid recipients")
            return
        assert self.upstream is not None
        await self.reply("354 End data with <CR><LF>.<CR><LF>")
        self._snapshot("data")
        limit = self.upstream.size_limit or DEFAULT_MESSAGE_LIMIT
        spool = Spool(self.settings.max_buffer, self.settings.spool_path)
        try:
            size = await self._read_message(spool, limit)
            if size > limit:
                self._decide("size", "over", size=size, limit=limit)
                await self._reset_transaction()
                await self.error("552 5.3.4 Message size exceeds fixed limit")
                return
            await self._check_and_deliver(spool)
        finally:
            spool.close()

    async def _read_message(self, spool: Spool, limit: int) -> int:
        """Reads up to the end of data into `spool` (bytes past `limit` are
        counted, not kept); returns the message size. Bytes after the end
        stay in the buffer as the next commands."""
        scanner = DataScanner()
        pending = bytes(self.buffer)
        self.buffer.clear()
        while True:
            try:
                part, rest = scanner.feed(pending)
            except BareLineEnd:
                self._decide("data", "bare_line_end", sender=self.mail_from)
                if self.upstream is not None:
                    self.upstream.close()
                    self.upstream = None
                raise SessionEnd("421 4.5.0 %s Bare CR or LF in message refused" % self.settings.hostname) from None
            if spool.size < limit:
                spool.write(part[:limit - spool.size])
            if rest is not None:
                self.buffer += rest
                return scanner.size
            await self._read_more(max(DATA_READ_BYTES, self.settings.buffer_size))
            pending = bytes(self.buffer)
            self.buffer.clear()

    async def _check_and_deliver(self, spool: Spool) -> None:
        settings = self.settings
        tags: list[str] = []
        rules = self.server.content
        hits: list[Any] = []
        if rules is not None and not self.whitelisted:
            hits = await rules.check(self.client, spool.head, settings.deep_scan, settings.scan_time)
        for hit in hits:
            action = "log"
            if hit.op == 2:
                action = "tag"
            elif hit.op == 1:
                action = {POLICY_REJECT: "reject", POLICY_TEMPFAIL: "tempfail",
                          POLICY_TAG: "tag", POLICY_LOG: "log"}[settings.policy]
            self._decide("content", action, pattern=hit.id, sender=self.mail_from)
            if action == "reject":
                await self._reset_transaction()
                await self.error("550 5.7.1 Message content rejected")
                return
            if action == "tempfail":
                await self._reset_transaction()
                await self.error("451 4.7.1 Message content deferred, try again later")
                return
            if action == "tag":
                tags.append(hit.id)
        if not hits:
            self._decide("content", "clean")
        await self._deliver(spool, tags)

    def _added_headers(self, tags: list[str]) -> bytes:
        lines = []
        if not self.transparent:
            lines.append("Received: from %s ([%s])\r\n\tby %s (tolvane) with %s id %s;\r\n\t%s\r\n"
                         % (self.helo, self.client, self.settings.hostname, "ESMTP" if self.esmtp else "SMTP",
                            self.sid, email.utils.formatdate(localtime=True)))
        for tag in tags:
            lines.append("X-Tolvane-Pattern: %s\r\n" % clean(tag))
        return "".join(lines).encode("ascii", "replace")

    async def _deliver(self, spool: Spool, tags: list[str]) -> None:
        upstream = self.upstream
        assert upstream is not None
        try:
            reply = await upstream.command("DATA")
            if reply.code != 354:
                self.mail_from, self.recipients = None, 0
                await self.relay(reply)
                return
            # The last piece goes out with the end-of-data line: one write
            # and one wake-up of the destination less per message.
            piece = self._added_headers(tags)
            for chunk in spool.chunks():
                if piece:
                    await upstream.send(piece)
                piece = chunk
            await upstream.send(piece + b".\r\n")
            reply = await upstream.read_reply()
        except UpstreamError as failure:
            raise self._upstream_lost(failure) from None
        self.mail_from, self.recipients = None, 0
        self._decide("delivery", "accepted" if reply.positive else "refused", code=reply.code, size=spool.size)
        await self.relay(reply)

    # ----- records -----

    transparent = True

    def _decide(self, check: str, verdict: str, **fields: object) -> None:
        log.event("decision", sid=self.sid, client=self.client, check=check, verdict=verdict, **fields)
        self.server.recorder.decision(self.sid, self.client, check, verdict)

    def _snapshot(self, state: str) -> None:
        fields = {"client": self.client, "started": str(int(self.started)), "state": state}
        if self.helo:
            fields["helo"] = self.helo
        if self.mail_from is not None:
            fields["from"] = self.mail_from
            fields["rcpts"] = str(self.recipients)
        self.server.recorder.session(self.sid, fields)


COMMANDS = {
    "HELO": Session.do_helo, "EHLO": Session.do_helo,
    "MAIL": Session.do_mail, "RCPT": Session.do_rcpt, "DATA": Session.do_data,
    "RSET": Session.do_rset, "NOOP": Session.do_noop, "QUIT": Session.do_quit,
    "VRFY": Session.do_vrfy, "HELP": Session.do_help,
    "EXPN": Session.do_not_offered, "STARTTLS": Session.do_not_offered, "AUTH": Session.do_not_offered,
    "BDAT": Session.do_not_offered, "XCLIENT": Session.do_not_offered, "XFORWARD": Session.do_not_offered,
    "ETRN": Session.do_not_offered, "TURN": Session.do_not_offered,
}

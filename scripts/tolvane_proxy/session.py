"""One client's SMTP dialogue, from the greeting to the close.

The proxy answers the greeting itself and reaches the destination only at
EHLO/HELO, so clients that never say hello never cost an upstream
connection. MAIL, RCPT and RSET go to the destination and its reply comes
back byte for byte. DATA is answered here: the message is read to its end,
spooled, checked, and only then sent on, with the destination's final reply
handed back.

A session's state is its `Dialogue` (stage, hello, envelope) beside the
client's connection, the destination's connection and what the checks
before the greeting decided (`Admission`). It judges by the `Rules` it
started with, and knows of the server only what the server hands it.
"""

from __future__ import annotations

import asyncio
import email.utils
import sqlite3
import time
from dataclasses import dataclass
from typing import Awaitable, Callable, Optional

from . import dnsbl, log, metrics, milter, replies
from .dnsbl import Score
from .connection import ClientConnection, Overlong, SessionEnd
from .data import BareLineEnd, DataScanner, Spool
from .milter import Changes, MessageParts, MilterChain, Verdict, unstuffed
from .policy import Admission, ContentOutcome, Decision, Rules, admit, content_outcome
from .proxy_header import V2_SIGNATURE, starts_like_header
from .records import Recorder
from .replies import clean
from .settings import SCOPE_ALL, TLS_NONE, Settings
from .slots import Slots
from .state import SENDER_LIMIT, Dialogue, Hello, Stage, out_of_order, parse_path
from .store import blacklist_reason
from .tls import Contexts, TlsError
from .upstream import PASSED_EXTENSIONS, Reply, TlsFallback, TlsRequired, Upstream, UpstreamError
from .wire import Link

# A message over this size is refused when the destination names no SIZE.
DEFAULT_MESSAGE_LIMIT = 64 * 1024 * 1024
# The message is read in pieces of up to this size (buffer_size when that is
# larger): what the connection holds is taken at once, not in command-sized
# slices, each with its own timeout and copies.
DATA_READ_BYTES = 65536
# The longest the destination idles between keep-alive NOOPs during DATA.
KEEPALIVE_MAX_S = 30.0


class BlocklistVerdict:
    """The client's block-list lookup, started at admission and waited for
    at the first MAIL (or RCPT): decided and logged once per session."""

    def __init__(self, lookup: Awaitable[Score]) -> None:
        self._task: asyncio.Future[Score] = asyncio.ensure_future(lookup)
        self._known = False
        self.score: Optional[Score] = None   # None: not asked for yet, or the lookup failed

    async def score_once(self) -> tuple[Optional[Score], bool]:
        """(the score, True the first time it is asked for)."""
        if self._known:
            return self.score, False
        self._known = True
        self.score = await self._task   # a failed lookup raises; the caller lets the client pass
        return self.score, True

    def cancel(self) -> None:
        if not self._task.done():
            self._task.cancel()


class Session:
    def __init__(self, settings: Settings, rules: Rules, recorder: Recorder,
                 link: Link, client: str, sid: str, slots: Slots, stopping: Callable[[], bool],
                 tls: Contexts) -> None:
        self.settings = settings
        self.rules = rules                  # the generation this session started with
        self.recorder = recorder
        self.client = client
        self.sid = sid
        self.started = time.time()
        self.slots = slots                  # the sessions of each client address
        self.holds_slot = False
        self.waiting_for_slot = False
        self.stopping = stopping            # the server is stopping
        self.tls = tls                      # the server's TLS contexts of the moment
        self.conn = ClientConnection(link, settings.timeout, settings.buffer_size, settings.hostname)
        self.state = Dialogue()
        self.admission = Admission(())
        self.blocklist: Optional[BlocklistVerdict] = None
        self.upstream: Optional[Upstream] = None
        self.first_bytes_seen = False       # looked at for a PROXY header
        self.admitted = False               # past the checks before the greeting
        self.delivered = False              # a destination accepted one of its messages
        self.milters: Optional[MilterChain] = None  # None: no milter sees this session
        self.milter_discard = ""            # the milter that discarded the transaction (or session)
        peer = link.get_extra_info("peername")
        # The client's port; 0 when a PROXY header named the client.
        if isinstance(peer, tuple) and len(peer) >= 2 and str(peer[0]).removeprefix("::ffff:") == client:
            self.client_port = int(peer[1])
        else:
            self.client_port = 0

    def idle(self) -> bool:
        """Waiting for a command with nothing buffered and no transaction
        open: a stop may end the session at once."""
        return (self.conn.waiting or self.waiting_for_slot) and not self.state.in_transaction

    # ----- the dialogue -----

    async def run(self) -> None:
        settings = self.settings
        deadline = None
        if settings.session_alarm:
            deadline = asyncio.get_running_loop().time() + settings.session_alarm
        outcome: metrics.Outcome = "error"
        try:
            try:
                async with asyncio.timeout_at(deadline) as alarm:
                    await self._dialogue()
            except TimeoutError:
                if not alarm.expired():
                    raise
                raise SessionEnd(replies.SESSION_TIME_LIMIT(host=settings.hostname)) from None
        except SessionEnd as end:
            outcome = self._outcome(end.reply)
            if end.reply:
                await self.conn.last_words(end.reply)
        except asyncio.CancelledError:
            if self.stopping():
                outcome = "stopped"
                await self.conn.last_words(replies.SHUTTING_DOWN(host=settings.hostname))
            else:
                raise
        except (ConnectionError, OSError):
            outcome = "closed"
        finally:
            metrics.process.session_ended("delivered" if self.delivered else outcome)
            await self._close()

    async def _dialogue(self) -> None:
        await self._admit()
        await self.reply(replies.GREETING(host=self.settings.hostname))
        while True:
            line = await self._command_line()
            if line is not None:
                await self._command(line)

    async def _admit(self) -> None:
        """The checks made before the greeting; the block-list lookup starts
        here and is waited for at MAIL."""
        admission = await self._admission()
        self.admission = admission
        for decision in admission.decisions:
            self._record(decision)
        if admission.blacklist_row is not None:
            await self._refuse_blacklisted(admission.blacklist_row)
        if admission.refusal is not None:
            raise SessionEnd(admission.refusal(host=self.settings.hostname))
        self.admitted = True
        if admission.look_up_blocklists and self.rules.blocklists is not None:
            self.blocklist = BlocklistVerdict(self.rules.blocklists.check(self.client))
        if self.settings.milters and (self.settings.milter_scope == SCOPE_ALL or not admission.whitelisted):
            await self._milter_connect()
        self._snapshot()

    async def _admission(self) -> Admission:
        """admit(), and a slot among the client's sessions. A client over
        max_conn waits up to conn_wait for one of its sessions to end, then
        is admitted again from the start (the lists may have changed)."""
        slots, client = self.slots, self.client
        deadline = asyncio.get_running_loop().time() + self.settings.conn_wait
        while True:
            # The slot is taken first and counted with the others, so two
            # sessions deciding at once (in two workers) never both fit in
            # the last one.
            held = await slots.take(client)
            self.holds_slot = True
            admission = admit(client, self.rules, held + 1)
            if admission.refusal is not replies.CLIENT_CONNECTIONS or asyncio.get_running_loop().time() >= deadline:
                return admission
            self.holds_slot = False
            slots.untake(client)
            self.waiting_for_slot = True
            try:
                await slots.released(client, deadline)
            finally:
                self.waiting_for_slot = False

    async def _refuse_blacklisted(self, row: str) -> None:
        try:
            reason = await asyncio.get_running_loop().run_in_executor(
                None, blacklist_reason, self.settings.db_path, row)
        except sqlite3.Error as error:  # the verdict stands without its reason
            log.warning("blacklist_reason_unread", client=self.client, reason=str(error))
            reason = ""
        self._decide("list", "blacklisted", row=row, reason=reason)
        raise SessionEnd(replies.BLACKLISTED(reason=clean(reason) or replies.BLACKLISTED_NO_REASON))

    # ----- reading commands -----

    async def _command_line(self) -> Optional[bytes]:
        """The next command line without its line end; None after a line
        that was refused (too long)."""
        conn = self.conn
        while True:
            if not self.first_bytes_seen and (b"\n" in conn.buffer or len(conn.buffer) >= len(V2_SIGNATURE)):
                self._look_for_proxy_header()
            line = conn.take_line()
            if isinstance(line, bytes):
                return line
            if line is not None:
                if line is Overlong.SO_FAR:
                    await conn.discard_line()
                await self.error(replies.LINE_TOO_LONG())
                return None
            if self.stopping() and not self.state.in_transaction:
                raise SessionEnd(replies.SHUTTING_DOWN(host=self.settings.hostname))
            await conn.wait_for_command()

    def _look_for_proxy_header(self) -> None:
        """Ends the session when its first bytes are a PROXY header: a
        balancer that `proxy_protocol_from` does not name, a second header
        after a listed balancer's, or a client naming an address of its
        choice. Looked at once, when the first line is whole or the buffer
        holds a whole v2 signature, the point where the first command would
        be read anyway: the greeting is never held back for it. A v2
        signature split over several reads passes as the lines it is made
        of (two empty ones, one with a NUL, QUIT), which end the session
        as well."""
        self.first_bytes_seen = True
        if starts_like_header(self.conn.buffer):
            log.warning("proxy_header_refused", peer=self.client, reason="PROXY header in place of a command",
                        sid=self.sid)
            raise SessionEnd(None)

    # ----- replies -----

    async def reply(self, text: str) -> None:
        await self.conn.reply(text)

    async def error(self, text: str) -> None:
        """A refusal that counts towards the session's error limit."""
        await self.conn.reply(text)
        if self.state.refused():
            self._decide("errors", "too_many")
            raise SessionEnd(replies.TOO_MANY_ERRORS(host=self.settings.hostname))

    async def relay(self, reply: Reply) -> None:
        """The destination's reply, unchanged. A refusal of the destination's
        is its decision about the mail, not a client's misuse of the proxy:
        it does not count toward the error limit."""
        await self.conn.send(reply.raw)

    async def _close(self) -> None:
        if self.holds_slot:  # first: a client waiting for it goes on at once
            self.holds_slot = False
            self.slots.release(self.client)
        if self.blocklist is not None:
            self.blocklist.cancel()
        if self.milters is not None:
            await self.milters.quit()
        if self.upstream is not None:
            upstream, self.upstream = self.upstream, None
            try:
                await asyncio.shield(upstream.quit())
            except asyncio.CancelledError:
                upstream.close()
        self.conn.close()
        self.recorder.session(self.sid, None)

    # ----- commands -----

    async def _command(self, raw: bytes) -> None:
        # Safety: a NUL or a CR inside a command line reads differently to
        # the destination (C strings end at NUL, some servers end a line at a
        # bare CR): such a line could smuggle a second command past the proxy.
        if b"\0" in raw:
            await self.error(replies.NUL_IN_COMMAND())
            return
        if b"\r" in raw:
            await self.error(replies.CR_IN_COMMAND())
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
                await self.error(replies.NON_ASCII_COMMAND())
                return
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError:
                await self.error(replies.NOT_UTF8_COMMAND())
                return
        command = COMMANDS.get(verb.decode("ascii", "replace"))
        if command is None:
            await self.error(replies.UNRECOGNIZED())
            return
        await command.handler(self, line, line[len(verb):].strip())

    async def do_helo(self, line: str, argument: str) -> None:
        esmtp = line[:4].upper() == "EHLO"
        name = argument.split(" ")[0] if argument else ""
        if not name:
            await self.error(replies.HELO_SYNTAX(verb="EHLO" if esmtp else "HELO"))
            return
        # Safety: the name goes into the Received header and the replies;
        # printable ASCII without blanks cannot add a header line or a field.
        hello = Hello(clean(name, 255).replace(" ", ""), esmtp)
        if self.milters is not None:
            if await self._milter_refused(await self.milters.helo(hello.name, self._tls_macros())):
                return
        if self.upstream is None:
            await self._open_upstream(hello)
        else:
            await self._reset_upstream()
        self.state.greeted(hello)
        self._snapshot()
        hostname = self.settings.hostname
        if not esmtp:
            await self.reply(replies.HELLO(host=hostname, helo=hello.name, client=self.client))
            return
        assert self.upstream is not None
        lines = [replies.HELLO.line_text(host=hostname, helo=hello.name, client=self.client), "PIPELINING"]
        if self.tls.client is not None and self.conn.tls is None:
            lines.append("STARTTLS")  # the proxy's own: the client's TLS ends here
        # Safety: only extensions the proxy carries through are offered; one
        # it does not (CHUNKING, AUTH, XCLIENT, the destination's STARTTLS)
        # would let the client speak past it to the destination.
        for keyword in PASSED_EXTENSIONS:
            if keyword in self.upstream.extensions:
                parameters = clean(self.upstream.extensions[keyword], 100)
                lines.append(keyword + (" " + parameters if parameters else ""))
        await self.conn.send(replies.multiline(250, lines))

    async def _open_upstream(self, hello: Hello) -> None:
        destination = self.admission.destination
        assert destination is not None
        mode = self.settings.tls.upstream_mode(destination.host, destination.port)
        try:
            try:
                self.upstream = await self._connect_upstream(hello, mode)
            except TlsFallback as failure:
                # Opportunistic: a destination whose TLS fails still gets
                # the mail, over a new connection in plaintext.
                self._decide("upstream", "tls_failed", mode=mode, reason=str(failure))
                self.upstream = await self._connect_upstream(hello, TLS_NONE)
        except TlsRequired as failure:
            self._decide("upstream", "tls_unavailable", mode=mode, reason=str(failure))
            raise SessionEnd(replies.DESTINATION_NO_TLS(host=self.settings.hostname))
        except UpstreamError as failure:
            self._decide("upstream", "unreachable", reason=str(failure))
            raise SessionEnd(replies.DESTINATION_UNREACHABLE(host=self.settings.hostname))

    async def _connect_upstream(self, hello: Hello, mode: str) -> Upstream:
        """A new connection to the destination, made ready for the client's
        commands: EHLO, STARTTLS as `mode` asks (and EHLO again), then the
        client's XCLIENT attributes. Raises UpstreamError."""
        destination = self.admission.destination
        assert destination is not None
        upstream = Upstream(destination.host, destination.port, self.settings.timeout)
        try:
            await upstream.connect()
            await upstream.ehlo(self.settings.hostname)
            await upstream.secure(mode, self.tls, self.settings.hostname)
            if self.admission.transparent:
                # Only what the destination's XCLIENT names: none of them
                # says TLS, so the client's TLS is not passed on.
                attributes = [("ADDR", self.client), ("NAME", "[UNAVAILABLE]"), ("HELO", hello.name),
                              ("PROTO", "ESMTP" if hello.esmtp else "SMTP")]
                await upstream.xclient(attributes)
                # Taken or not, the destination hears the client's name: after
                # an XCLIENT it took it greets anew and wants a new EHLO;
                # without one this EHLO is how the client's name gets there.
                await upstream.ehlo(hello.name)
        except UpstreamError:
            upstream.close()
            raise
        return upstream

    async def _upstream_command(self, line: str) -> Reply:
        assert self.upstream is not None
        if self.upstream.closed and self.state.hello is not None:
            # Lost while idle during a message that then was not sent on
            # (refused here): the next transaction gets a new connection.
            self._decide("upstream", "reconnect", reason="closed")
            await self._open_upstream(self.state.hello)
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
        lost = replies.DESTINATION_TIMED_OUT if failure.timed_out else replies.DESTINATION_FAILED
        return SessionEnd(lost(host=self.settings.hostname))

    async def _reset_upstream(self) -> None:
        """Ends the transaction, at the destination too when it has one."""
        if self.state.in_transaction and self.upstream is not None and not self.upstream.closed:
            await self._upstream_command("RSET")
        self.state.new_transaction()

    async def _replay(self, why: str) -> Optional[Reply]:
        """A new connection to the destination, the transaction's MAIL and
        RCPT commands sent again; None when it took them all, else the
        first refusal."""
        self._decide("upstream", "reconnect", reason=why)
        if self.upstream is not None:
            self.upstream.close()
            self.upstream = None
        assert self.state.hello is not None
        await self._open_upstream(self.state.hello)
        for command in self.state.envelope.commands:
            reply = await self._upstream_command(command)
            if not reply.positive:
                return reply
        return None

    async def _blocklisted(self, sender: str) -> bool:
        """True when the client's block-list score reaches the threshold
        (refused here)."""
        if self.blocklist is None:
            return False
        try:
            score, first = await self.blocklist.score_once()
        except Exception as failure:  # a failed lookup lets the client pass
            log.warning("blocklist_failed", sid=self.sid, client=self.client, stage=self.state.stage.value,
                        reason=str(failure))
            score, first = None, True
        if first:
            self._decide_blocklist(score, sender)
        if score is not None and score.refused:
            # Zone names come from the settings, yet the reply line must stay one line.
            await self.error(replies.BLOCKLISTED(client=self.client, zone=clean(", ".join(score.zones))))
            return True
        return False

    def _decide_blocklist(self, score: Optional[Score], sender: str) -> None:
        """The block-list decision: `listed` or `pass`, with the score's
        fields when an entry scored."""
        if score is None:
            self._decide("blocklist", "pass")
            return
        fields = dnsbl.decision_fields(score, self.settings.dnsbl_threshold)
        if score.refused:
            fields["sender"] = sender
        self._decide("blocklist", "listed" if score.refused else "pass", **fields)

    def _allow_listed(self) -> bool:
        """The client's block-list score is below zero and that skips the
        content checks (`dnsbl_allow_skips_content`)."""
        return (self.settings.dnsbl_allow_skips_content and self.blocklist is not None
                and self.blocklist.score is not None and self.blocklist.score.total < 0)

    async def do_mail(self, line: str, argument: str) -> None:
        refusal = out_of_order("MAIL", self.state.stage)
        if refusal is not None:
            await self.error(refusal())
            return
        if not argument.upper().startswith("FROM:"):
            await self.error(replies.MAIL_SYNTAX())
            return
        mail_from = argument[5:].strip()[:SENDER_LIMIT]
        if await self._blocklisted(mail_from):
            return
        if self.milters is not None:
            if self.milter_discard != "session":
                self.milter_discard = ""
            if await self._milter_refused(await self.milters.mail(*_path_words(mail_from), self.sid)):
                await self.milters.abort()
                return
        reply = await self._upstream_command(line)
        if reply.positive:
            self.state.mail(mail_from, line)
            self._snapshot()
        elif self.milters is not None:
            await self.milters.abort()
        await self.relay(reply)

    async def do_rcpt(self, line: str, argument: str) -> None:
        refusal = out_of_order("RCPT", self.state.stage)
        if refusal is not None:
            # A listed client hears why before it hears about the order.
            if self.state.stage is Stage.GREETED and await self._blocklisted(""):
                return
            await self.error(refusal())
            return
        if not argument.upper().startswith("TO:"):
            await self.error(replies.RCPT_SYNTAX())
            return
        if self.milters is not None:
            if await self._milter_refused(await self.milters.rcpt(*_path_words(argument[3:]))):
                return
        reply = await self._upstream_command(line)
        if reply.positive:
            self.state.rcpt(argument[3:].strip()[:SENDER_LIMIT], line)
            self._snapshot()
        await self.relay(reply)

    async def do_rset(self, line: str, argument: str) -> None:
        if self.milters is not None and self.state.in_transaction:
            await self.milters.abort()
        if self.upstream is not None and not self.upstream.closed:
            reply = await self._upstream_command("RSET")
            self.state.new_transaction()
            await self.relay(reply)
            return
        self.state.new_transaction()
        await self.reply(replies.OK())

    async def do_starttls(self, line: str, argument: str) -> None:
        context = self.tls.client
        if context is None:
            await self.error(replies.NOT_IMPLEMENTED())
            return
        if self.conn.tls is not None:
            await self.error(replies.TLS_ACTIVE())
            return
        if argument:
            await self.error(replies.STARTTLS_SYNTAX())
            return
        refusal = out_of_order("STARTTLS", self.state.stage)
        if refusal is not None:
            await self.error(refusal())
            return
        await self.reply(replies.READY_TLS())
        try:
            dropped = await self.conn.start_tls(context)
        except TlsError as failure:
            # The connection is of no use now: no reply can reach the client.
            self._decide("tls", "failed", reason=str(failure))
            raise SessionEnd(None) from None
        self.state.tls_started()
        self._decide("tls", "started", dropped=dropped)
        self._snapshot()

    async def do_noop(self, line: str, argument: str) -> None:
        await self.reply(replies.OK())

    async def do_quit(self, line: str, argument: str) -> None:
        raise SessionEnd(replies.BYE(host=self.settings.hostname))

    async def do_vrfy(self, line: str, argument: str) -> None:
        await self.reply(replies.VRFY())

    async def do_help(self, line: str, argument: str) -> None:
        await self.reply(HELP_REPLY)

    async def do_not_offered(self, line: str, argument: str) -> None:
        await self.error(replies.NOT_IMPLEMENTED())

    # ----- DATA -----

    async def do_data(self, line: str, argument: str) -> None:
        refusal = out_of_order("DATA", self.state.stage)
        if refusal is not None:
            await self.error(refusal())
            return
        if argument:
            await self.error(replies.DATA_SYNTAX())
            return
        if self.state.stage is not Stage.RCPT:
            await self.error(replies.NO_RECIPIENTS())
            return
        upstream = self.upstream
        assert upstream is not None
        await self.reply(replies.START_DATA())
        self.state.data()
        self._snapshot()
        limit = upstream.size_limit or DEFAULT_MESSAGE_LIMIT
        spool = Spool(self.settings.max_buffer, self.settings.spool_path)
        try:
            # The destination idles while the message comes and is checked.
            upstream.keep_alive(min(self.settings.timeout / 2, KEEPALIVE_MAX_S))
            milters: Optional[tuple[Verdict, Changes, MessageParts]] = None
            try:
                size = await self._read_message(spool, limit)
                outcome = None if size > limit else await self._content_outcome(spool)
                if outcome is not None and outcome.refusal is None and self.milters is not None:
                    milters = await self._milter_message(spool)
            finally:
                await upstream.end_keep_alive()
            if (outcome is None or outcome.refusal is not None) and self.milters is not None:
                await self.milters.abort()
            if outcome is None:
                self._decide("size", "over", size=size, limit=limit)
                await self._reset_upstream()
                await self.error(replies.TOO_BIG())
            elif outcome.refusal is not None:
                await self._reset_upstream()
                await self.error(outcome.refusal())
            elif milters is None:
                await self._deliver(spool, outcome.tags)
            else:
                changed = await self._milter_outcome(spool, *milters)
                if changed is not None:
                    try:
                        await self._deliver(changed, outcome.tags)
                    finally:
                        if changed is not spool:
                            changed.close()
        finally:
            spool.close()

    async def _read_message(self, spool: Spool, limit: int) -> int:
        """Reads up to the end of data into `spool` (bytes past `limit` are
        counted, not kept); returns the message size. Bytes after the end
        stay in the buffer as the next commands."""
        conn = self.conn
        scanner = DataScanner()
        pending = conn.take_buffer()
        while True:
            try:
                part, rest = scanner.feed(pending)
            except BareLineEnd:
                self._decide("data", "bare_line_end", sender=self.state.envelope.mail_from)
                if self.upstream is not None:
                    self.upstream.close()
                    self.upstream = None
                raise SessionEnd(replies.BARE_LINE_END(host=self.settings.hostname)) from None
            if spool.size < limit:
                spool.write(part[:limit - spool.size])
            if rest is not None:
                conn.buffer += rest
                return scanner.size
            await conn.read_more(max(DATA_READ_BYTES, self.settings.buffer_size))
            pending = conn.take_buffer()

    async def _content_outcome(self, spool: Spool) -> ContentOutcome:
        """The content checks of the message, decided and recorded."""
        settings = self.settings
        content = self.rules.content
        hits = []
        if self._allow_listed():
            self._decide("content", "skipped", reason="dnsbl_allow", sender=self.state.envelope.mail_from)
            return ContentOutcome(())
        if content is not None and not self.admission.whitelisted:
            hits = await content.check(self.client, spool.head, settings.deep_scan, settings.scan_time)
        outcome = content_outcome(hits, self.rules.policy, self.state.envelope.mail_from)
        for decision in outcome.decisions:
            self._record(decision)
        return outcome

    def _added_headers(self, tags: tuple[str, ...]) -> bytes:
        lines = []
        hello = self.state.hello
        assert hello is not None  # DATA comes after MAIL, MAIL after HELO/EHLO
        if not self.admission.transparent:
            protocol = ("ESMTP" if hello.esmtp else "SMTP") + ("S" if self.conn.tls is not None else "")
            using = ""
            if self.conn.tls is not None:
                version, _, cipher = self.conn.tls.partition("/")
                using = "\t(using %s with cipher %s)\r\n" % (version, cipher)
            lines.append("Received: from %s ([%s])\r\n%s\tby %s (tolvane) with %s id %s;\r\n\t%s\r\n"
                         % (hello.name, self.client, using, self.settings.hostname, protocol,
                            self.sid, email.utils.formatdate(localtime=True)))
        for tag in tags:
            lines.append("X-Tolvane-Pattern: %s\r\n" % clean(tag))
        return "".join(lines).encode("ascii", "replace")

    async def _deliver(self, spool: Spool, tags: tuple[str, ...]) -> None:
        upstream = self.upstream
        assert upstream is not None
        try:
            lost = "closed" if upstream.closed else None
            if lost is None:
                try:
                    reply = await upstream.command("DATA")
                except UpstreamError as failure:
                    lost = str(failure)
                else:
                    if reply.code == 421:  # closing: an idle limit passed, a restart
                        lost = "DATA answered %d" % reply.code
            if lost is not None:
                # Nothing of the message reached the destination yet: a new
                # connection with the same envelope cannot duplicate it.
                refused = await self._replay(lost)
                if refused is not None:
                    self._decide("upstream", "replay_refused", code=refused.code)
                    await self._reset_upstream()
                    await self.reply(replies.REPLAY_REFUSED(host=self.settings.hostname))
                    return
                upstream = self.upstream
                assert upstream is not None
                reply = await upstream.command("DATA")
            if reply.code != 354:
                # The destination still holds the envelope: RSET, so the
                # client's next MAIL is not a nested one there.
                self._decide("data", "refused", code=reply.code)
                await self._reset_upstream()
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
            # The destination has the whole message now. Its answer may take
            # long (a content scan); answering the client 4xx before it
            # comes would make the client send again what the destination
            # may keep: a duplicate for each retry. So it gets its own limit.
            reply = await upstream.read_reply(self.settings.data_done_timeout)
        except UpstreamError as failure:
            raise self._upstream_lost(failure) from None
        self.state.new_transaction()
        self._decide("delivery", "accepted" if reply.positive else "refused", code=reply.code, size=spool.size)
        await self.relay(reply)

    # ----- milters -----

    async def _milter_connect(self) -> None:
        """Opens the session's milters and tells them of the client; a
        refusal ends the session before the greeting."""
        settings = self.settings
        self.milters = MilterChain(settings.milters, settings.milter_timeout, settings.milter_default_action,
                                   lambda verdict, fields: self._decide("milter", verdict, **fields))
        name = "[%s]" % self.client   # the proxy looks up no client names
        verdict = await self.milters.connect(name, self.client, self.client_port, {
            "j": settings.hostname, "{daemon_name}": "tolvane", "{client_addr}": self.client,
            "{client_port}": str(self.client_port), "{client_name}": name, "_": name})
        if verdict.action == "discard":
            self.milter_discard = "session"
        if verdict.refuses:
            default = replies.MILTER_REFUSED_CLIENT if verdict.action == "reject" else replies.MILTER_DEFERRED_CLIENT
            raise SessionEnd(verdict.reply or default(host=settings.hostname))

    def _tls_macros(self) -> dict[str, str]:
        if self.conn.tls is None:
            return {}
        version, _, cipher = self.conn.tls.partition("/")
        return {"{tls_version}": version, "{cipher}": cipher.rpartition("/")[2]}

    async def _milter_refused(self, verdict: Verdict) -> bool:
        """Answers a milter's refusal of a command (True); notes a discard."""
        if verdict.action == "discard" and not self.milter_discard:
            self.milter_discard = "transaction"
        if not verdict.refuses:
            return False
        default = replies.MILTER_REJECTED if verdict.action == "reject" else replies.MILTER_DEFERRED
        await self.reply(verdict.reply or default())
        return True

    async def _milter_message(self, spool: Spool) -> tuple[Verdict, Changes, MessageParts]:
        parts = MessageParts(lambda: unstuffed(spool.chunks(milter.BODY_CHUNK)))
        if self.milter_discard:
            return Verdict("discard"), Changes(), parts
        assert self.milters is not None
        verdict, changes = await self.milters.message(parts, self.sid)
        return verdict, changes, parts

    async def _milter_outcome(self, spool: Spool, verdict: Verdict, changes: Changes,
                              parts: MessageParts) -> Optional[Spool]:
        """Carries out the milters' verdict on a message: the spool to
        deliver (a new one when they changed it), or None when the client
        was answered here (refused, discarded, quarantined)."""
        if verdict.refuses:
            await self._reset_upstream()
            default = replies.MILTER_REJECTED if verdict.action == "reject" else replies.MILTER_DEFERRED
            await self.reply(verdict.reply or default())
            return None
        quarantined = changes.quarantine
        if quarantined is not None:
            envelope = [self.state.envelope.mail_from or ""] + self.state.envelope.recipients
            try:
                path = await asyncio.get_running_loop().run_in_executor(
                    None, milter.quarantine, self.settings.quarantine_path, self.sid, quarantined[0],
                    quarantined[1].decode("utf-8", "replace"), envelope, spool.chunks())
            except OSError as failure:
                log.error("quarantine_failed", sid=self.sid, reason=str(failure))
                await self._reset_upstream()
                await self.reply(replies.MILTER_DEFERRED())
                return None
            log.event("quarantined", sid=self.sid, client=self.client, milter=quarantined[0], path=path)
        if verdict.action == "discard" or quarantined is not None or \
                (changes.envelope and not await self._milter_envelope(changes)):
            await self._reset_upstream()
            await self.reply((replies.MILTER_QUARANTINED if quarantined else replies.MILTER_DISCARDED)())
            return None
        if not changes.headers and changes.body is None:
            return spool
        changed = Spool(self.settings.max_buffer, self.settings.spool_path)
        try:
            milter.rebuild(parts, changes, changed)
        except BaseException:
            changed.close()
            raise
        return changed

    async def _milter_envelope(self, changes: Changes) -> bool:
        """The milters' recipient (and sender) changes made at the
        destination before DATA; False when no recipient is left."""
        envelope = self.state.envelope
        removed = {milter.address_of(r.decode("utf-8", "replace")) for r in changes.del_rcpt}
        mail_command = envelope.commands[0]
        if changes.sender is not None:
            mail_command = "MAIL FROM:" + milter.smtp_path(*changes.sender)
        kept = [(rcpt, command) for rcpt, command in zip(envelope.recipients, envelope.commands[1:])
                if milter.address_of(parse_path(rcpt)[0]) not in removed]
        if removed or changes.sender is not None:
            await self._upstream_command("RSET")
            reply = await self._upstream_command(mail_command)
            if not reply.positive:
                self._decide("milter", "rcpt_refused", command="MAIL", code=reply.code)
                return False
            still = []
            for rcpt, command in kept:
                reply = await self._upstream_command(command)
                if reply.positive:
                    still.append((rcpt, command))
            kept = still
        for address, arguments in changes.add_rcpt:
            path = milter.smtp_path(address, arguments)
            reply = await self._upstream_command("RCPT TO:" + path)
            if reply.positive:
                kept.append((path, "RCPT TO:" + path))
            else:
                self._decide("milter", "rcpt_refused", rcpt=path, code=reply.code)
        envelope.commands[:] = [mail_command] + [command for _, command in kept]
        envelope.recipients[:] = [rcpt for rcpt, _ in kept]
        return bool(kept)

    # ----- records -----

    def _decide(self, check: str, verdict: str, **fields: object) -> None:
        """Logs and records one decision of this session."""
        self._record(Decision(check, verdict, fields))

    def _record(self, decision: Decision) -> None:
        log.event("decision", sid=self.sid, client=self.client, stage=self.state.stage.value,
                  check=decision.check, verdict=decision.verdict, **decision.fields,
                  tls=self.conn.tls or "none", tls_upstream=self.upstream.tls if self.upstream else "none")
        self.recorder.decision(self.sid, self.client, decision.check, decision.verdict)
        metrics.process.decision(decision.check, decision.verdict)
        if (decision.check, decision.verdict) == ("delivery", "accepted"):
            self.delivered = True

    def _outcome(self, last_words: Optional[str]) -> metrics.Outcome:
        """How a session that ended with `last_words` (None: nothing) ended;
        "delivered" is the caller's to tell."""
        if not self.admitted:
            return "refused"
        host = self.settings.hostname
        if last_words is None:
            return "closed"
        if last_words == replies.BYE(host=host):
            return "quit"
        if last_words in (replies.TIMEOUT(host=host), replies.SESSION_TIME_LIMIT(host=host)):
            return "timeout"
        if last_words == replies.SHUTTING_DOWN(host=host):
            return "stopped"
        return "error"

    def _snapshot(self) -> None:
        self.recorder.session(self.sid, self.state.snapshot(self.client, int(self.started)))


def _path_words(argument: str) -> tuple[str, list[str]]:
    """A MAIL FROM or RCPT TO argument as a milter gets it: the path and
    each ESMTP parameter."""
    path, parameters = parse_path(argument)
    return path, [key + ("=" + value if value else "") for key, value in parameters.items()]


@dataclass(frozen=True)
class Command:
    handler: Callable[[Session, str, str], Awaitable[None]]
    offered: bool   # served (listed by HELP); False: answered 502


# Every command the proxy knows, in the order HELP lists the offered ones.
COMMANDS = {
    "HELO": Command(Session.do_helo, True), "EHLO": Command(Session.do_helo, True),
    "MAIL": Command(Session.do_mail, True), "RCPT": Command(Session.do_rcpt, True),
    "DATA": Command(Session.do_data, True), "RSET": Command(Session.do_rset, True),
    "NOOP": Command(Session.do_noop, True), "QUIT": Command(Session.do_quit, True),
    "VRFY": Command(Session.do_vrfy, True), "HELP": Command(Session.do_help, True),
    # STARTTLS is served only with a certificate, so HELP does not name it.
    "EXPN": Command(Session.do_not_offered, False), "STARTTLS": Command(Session.do_starttls, False),
    "AUTH": Command(Session.do_not_offered, False), "BDAT": Command(Session.do_not_offered, False),
    "XCLIENT": Command(Session.do_not_offered, False), "XFORWARD": Command(Session.do_not_offered, False),
    "ETRN": Command(Session.do_not_offered, False), "TURN": Command(Session.do_not_offered, False),
}

# HELP names the offered commands but itself.
HELP_REPLY = replies.HELP(commands=" ".join(verb for verb, command in COMMANDS.items()
                                            if command.offered and verb != "HELP"))

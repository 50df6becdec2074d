"""The running server: the listening socket, the sessions, reloads and the
orderly stop.

The server owns the current `Rules`: a reload builds the next generation in a
worker thread and swaps it in with one assignment on the event loop, so a
session sees either the old rules or the new ones, whole. Each session gets
the rules of the moment it began and the few things of the server it needs
(its records writer, whether the server is stopping); it never reads the
server itself.

Signals: SIGTERM stops accepting, lets every transaction in flight finish
within `timeout`, answers 421 to idle clients and ends; SIGHUP reads the
TLS certificate and key (for new sessions), the patterns and destinations
again (the lists follow their files by
themselves, on a thread of their own). A heartbeat every second updates the
process record (with the sessions that use TLS), logs when the lists can no
longer be read or are read again, and reads the TLS files, the patterns and
the destinations again when their files changed.
"""

from __future__ import annotations

import asyncio
import itertools
import os
import resource
import signal
import socket
import time
from typing import Callable, Optional

from . import log, metrics, replies
from .blocklists import BlockLists
from .policy import Rules, load_rules
from .hub import HubLink, RemoteRecorder, RemoteSlots
from .proxy_header import HeaderError, listed, take_header
from .records import Recorder
from .routing import Lists
from .session import Session
from .settings import Settings
from .slots import ClientSlots, Slots
from .state import Stage
from .store import FileVersion, database_path, file_version
from .tls import Contexts
from .wire import Link

HEARTBEAT_S = 1.0
# A client's unread bytes at which its reading pauses, at least.
CLIENT_PAUSE_BYTES = 65536
# How long accepting rests after the process ran out of descriptors.
ACCEPT_REST_S = 1.0
# Descriptors kept for the store, the log and the spool beside the sessions.
RESERVED_FDS = 64


def normal_address(address: str) -> str:
    """An IPv4 client seen through an IPv6 socket as its IPv4 address."""
    if address.startswith("::ffff:") and address.count(".") == 3:
        return address[7:]
    return address


def session_cap() -> int:
    """Sessions at once: each holds up to three descriptors (client,
    destination, spool file), all within the process's limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 65536
    return max(8, (soft - RESERVED_FDS) // 3)


class Server:
    """One event loop's server: the daemon's only process, or one of its
    workers (`link`: its line to the hub, which then keeps the records and
    the count of each client's sessions, and serves the metrics). Alone, it
    serves the metrics on `metrics_listener` when there is one."""

    def __init__(self, settings: Settings, listener: socket.socket, link: Optional[HubLink] = None,
                 metrics_listener: Optional[socket.socket] = None) -> None:
        self.settings = settings
        self.link = link
        self.listener = listener
        self.metrics_listener = metrics_listener
        self.stopping = False
        self.lists = Lists(settings.db_path)
        self.tls = Contexts(settings.tls)
        # The block lists keep their cache across generations of rules.
        self.blocklists = BlockLists(settings) if settings.blocklists else None
        self.rules: Optional[Rules] = None   # the current generation, once loaded
        self.recorder = Recorder(settings.db_path) if link is None else RemoteRecorder(link)
        self.cap = session_cap()
        self._sessions: dict[asyncio.Task[None], Session] = {}
        self.slots: Slots
        if link is None:
            self.slots = ClientSlots()
        else:
            self.slots = RemoteSlots(link)
        self._ids = itertools.count(1)
        self._file_states: dict[str, FileVersion] = {}  # file read at load -> its version then
        self._accepting = False
        self._stopped = asyncio.Event()
        self.accepted = 0
        self._lists_failure: Optional[str] = None  # logged when it began

    # ----- loading -----

    def _read_rules(self) -> tuple[Rules, dict[str, FileVersion]]:
        """The next generation and the states of the files it was read from
        (taken first: a change while reading is seen at the next heartbeat).
        Blocking; raises OSError or sqlite3.Error."""
        states = {path: file_version(path)
                  for path in (database_path(self.settings.db_path, name) for name in ("dyn_dst", "patterns"))}
        return load_rules(self.settings, self.lists, self.blocklists), states

    def load(self) -> Optional[str]:
        """Reads the first generation and the TLS contexts; raises on failure
        (at start: TlsError for a certificate that does not load). Then
        waits for the lists to be read, so the first clients get verdicts;
        returns why they could not be (the proxy starts anyway and answers
        421 until they are), None once they were."""
        self.tls.load()
        self.rules, self._file_states = self._read_rules()
        failure = self.lists.warm_up(self.settings.timeout)
        self._lists_failure = failure
        if failure is not None:
            log.warning("lists_unread", reason=failure)
        return failure

    async def reload(self, why: str) -> None:
        """Reads destinations and patterns again; on failure keeps the old."""
        loop = asyncio.get_running_loop()
        try:
            rules, states = await loop.run_in_executor(None, self._read_rules)
        except Exception as failure:
            log.error("reload_failed", why=why, reason=str(failure))
            return
        self.rules, self._file_states = rules, states  # on the loop: sessions see one or the other
        log.event("reloaded", why=why, destinations=len(rules.destinations))

    def _files_changed(self) -> bool:
        return any(file_version(path) != state for path, state in self._file_states.items())

    # ----- running -----

    async def serve(self, ready: Callable[[], None]) -> None:
        """Serves until stopped; `ready()` is called once connections are
        accepted."""
        loop = asyncio.get_running_loop()
        self.recorder.start()
        loop.add_signal_handler(signal.SIGTERM, self.stop)
        loop.add_signal_handler(signal.SIGINT, self.stop)
        loop.add_signal_handler(signal.SIGHUP, self._hangup)
        self.listener.setblocking(False)
        self._accepting = True
        loop.add_reader(self.listener.fileno(), self._accept_one)
        heartbeat = asyncio.ensure_future(self._heartbeat())
        scrapes = None
        if self.metrics_listener is not None:
            scrapes = await metrics.serve(self.metrics_listener,
                                          lambda: metrics.render(self.metrics_samples()))
        if self.link is not None:
            lost = self.link.lost
            asyncio.ensure_future(lost.wait()).add_done_callback(lambda _: self.stop())
        loop_module = type(loop).__module__.split(".")[0]
        log.event("started", port=self.settings.port, pid=os.getpid(), cap=self.cap,
                  loop="uvloop" if loop_module == "uvloop" else "asyncio")
        ready()
        await self._stopped.wait()
        heartbeat.cancel()
        await self._drain()
        if scrapes is not None:
            scrapes.close()
        self.recorder.stop()
        log.event("stopped", pid=os.getpid())

    def _hangup(self) -> None:
        self.tls.reload("SIGHUP")
        asyncio.ensure_future(self.reload("SIGHUP"))

    def stop(self) -> None:
        if self.stopping:
            return
        self.stopping = True
        if self._accepting:
            self._accepting = False
            asyncio.get_running_loop().remove_reader(self.listener.fileno())
            self.listener.close()
        for task, session in list(self._sessions.items()):
            if session.idle():
                task.cancel()
        self._stopped.set()

    async def _drain(self) -> None:
        """Waits up to `timeout` for the sessions still in a transaction."""
        tasks = list(self._sessions)
        if tasks:
            done, pending = await asyncio.wait(tasks, timeout=self.settings.timeout)
            for task in pending:
                task.cancel()
            if pending:
                await asyncio.wait(pending, timeout=5)

    async def _heartbeat(self) -> None:
        while True:
            await asyncio.sleep(HEARTBEAT_S)
            tls = sum(1 for session in self._sessions.values() if session.conn.tls is not None)
            if self.link is None:
                self.recorder.comment("sessions=%d accepted=%d tls=%d" % (len(self._sessions), self.accepted, tls))
            else:
                self.link.send({"t": "stats", "sessions": len(self._sessions), "accepted": self.accepted, "tls": tls})
                if self.settings.metrics_listen is not None:
                    self.link.send({"t": "metrics", "samples": metrics.encode(self.metrics_samples())})
            self._follow_lists()
            if self.tls.files_changed():
                self.tls.reload("file changed")
            if self._files_changed():
                await self.reload("file changed")

    def metrics_samples(self) -> metrics.Samples:
        """This process's metrics, with its sessions now and those in DATA."""
        in_flight = sum(1 for session in self._sessions.values() if session.state.stage is Stage.DATA)
        return metrics.process.snapshot(len(self._sessions), in_flight)

    def _follow_lists(self) -> None:
        """Logs when the lists stop being read (verdicts then come from the
        lists as last read) and when they are read again."""
        failure = self.lists.failure()
        if failure == self._lists_failure:
            return
        if failure is None:
            log.event("lists_read")
        else:
            log.warning("lists_unread", reason=failure)
        self._lists_failure = failure

    def _accept_one(self) -> None:
        """Takes one waiting connection. One a time, back to the loop in
        between: where workers share the listening socket, each takes its
        turn, instead of the first one awake taking every connection that
        waits (which, with persistent sessions, leaves the others idle)."""
        try:
            sock, _ = self.listener.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return  # another worker took it, or the client gave up
        except OSError as failure:  # out of descriptors or memory: rest a moment
            log.error("accept_failed", reason=str(failure) or type(failure).__name__)
            loop = asyncio.get_running_loop()
            loop.remove_reader(self.listener.fileno())
            loop.call_later(ACCEPT_REST_S, self._resume_accepting)
            return
        asyncio.ensure_future(self._accept(sock))

    def _resume_accepting(self) -> None:
        if self._accepting:
            asyncio.get_running_loop().add_reader(self.listener.fileno(), self._accept_one)

    async def _accept(self, sock: socket.socket) -> None:
        loop = asyncio.get_running_loop()
        pause = max(4 * self.settings.buffer_size, CLIENT_PAUSE_BYTES)
        try:
            _, link = await loop.connect_accepted_socket(lambda: Link(pause), sock)
        except OSError:
            sock.close()
            return
        peer = link.get_extra_info("peername")
        client = normal_address(peer[0]) if isinstance(peer, tuple) and peer else "unknown"
        if listed(client, self.settings.proxy_protocol_from):
            proxied = await self._proxy_header(link, client)
            if proxied is None:
                metrics.process.refused("proxy_header")
                link.close()
                return
            client = proxied
        rules = self.rules
        if self.stopping or len(self._sessions) >= self.cap or rules is None:
            link.write((replies.BUSY(host=self.settings.hostname) + "\r\n").encode("ascii", "replace"))
            link.close()
            log.warning("refused", client=client, sessions=len(self._sessions), cap=self.cap)
            metrics.process.refused("stopping" if self.stopping else "busy")
            return
        self.accepted += 1
        metrics.process.accepted()
        sid = "%x.%x.%d" % (int(time.time()), os.getpid(), next(self._ids))
        task = asyncio.current_task()
        assert task is not None
        session = Session(self.settings, rules, self.recorder, link, client, sid, self.slots,
                          lambda: self.stopping, self.tls)
        self._sessions[task] = session
        self.recorder.count("sessions")
        try:
            await session.run()
        except Exception as failure:  # a fault in one session never ends the server
            log.error("session_fault", sid=sid, client=client, stage=session.state.stage.value, reason=repr(failure))
            link.close()
        finally:
            del self._sessions[task]

    async def _proxy_header(self, link: Link, peer: str) -> Optional[str]:
        """Reads the PROXY header a listed balancer at `peer` starts with,
        within `timeout`: the client it names (`peer` itself for LOCAL and
        UNKNOWN); the client's bytes that came after it stay in the link's
        buffer. None, logged, when none reads: the connection is then closed
        without a greeting."""
        buffer = link.buffer
        try:
            async with asyncio.timeout(self.settings.timeout):
                while (taken := take_header(bytes(buffer))) is None:
                    if not await link.more():
                        raise HeaderError("truncated" if buffer else "closed before a header")
        except HeaderError as failure:
            reason = str(failure)
        except TimeoutError:
            reason = "no whole header within %ds" % self.settings.timeout
        except (ConnectionError, OSError) as failure:
            reason = str(failure) or type(failure).__name__
        else:
            header, size = taken
            del buffer[:size]
            return normal_address(header.source[0]) if header.source else peer
        log.warning("proxy_header_refused", peer=peer, reason=reason, received=len(buffer))
        return None

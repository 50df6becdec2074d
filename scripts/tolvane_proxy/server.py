"""The running server: the listening socket, the sessions, reloads and the
orderly stop.

The server owns the current `Generation`: the settings, the `Rules` and the
TLS contexts new sessions start with. A reload builds the next one in a
worker thread and swaps it in with one assignment on the event loop, so a
session sees either the old generation or the new one, whole. Each session
gets the generation of the moment it began, kept to its end, and the few
things of the server it needs (its records writer, whether the server is
stopping); it never reads the server itself.

Signals: SIGTERM stops accepting, lets every transaction in flight finish
within `timeout`, answers 421 to idle clients and ends; SIGHUP reads every
setting again from the store (see reload), with the TLS certificate and key,
the patterns and the destinations, for new sessions (the lists follow their
files by themselves, on a thread of their own). Under a hub the hub reads
the settings once and hands them to every worker; a SIGHUP sent to a worker
itself reads only its files again. A heartbeat every second updates the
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
from dataclasses import dataclass, replace
from typing import Callable, Mapping, Optional

from . import log, metrics, reload, replies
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


@dataclass(frozen=True)
class Generation:
    """What a session starts with and keeps to its end."""

    settings: Settings
    rules: Rules
    tls: Contexts   # its files may be read again in place (see Contexts.reload)


class Server:
    """One event loop's server: the daemon's only process, or one of its
    workers (`link`: its line to the hub, which then keeps the records and
    the count of each client's sessions, and serves the metrics). Alone, it
    serves the metrics on `metrics_listener` when there is one."""

    def __init__(self, settings: Settings, listener: socket.socket, link: Optional[HubLink] = None,
                 metrics_listener: Optional[socket.socket] = None) -> None:
        self._start_settings = settings
        self.link = link
        self.listener = listener
        self.metrics_listener = metrics_listener
        self.stopping = False
        self.lists = Lists(settings.db_path)
        self.current: Optional[Generation] = None   # once loaded
        self._reloading = asyncio.Lock()   # one reload at a time: each builds on the generation before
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

    @property
    def settings(self) -> Settings:
        """The settings new sessions start with."""
        return self._start_settings if self.current is None else self.current.settings

    # ----- loading -----

    def _read_rules(self, settings: Settings, blocklists: Optional[BlockLists]) -> tuple[Rules, dict[str, FileVersion]]:
        """The next rules and the states of the files they were read from
        (taken first: a change while reading is seen at the next heartbeat).
        Blocking; raises OSError or sqlite3.Error."""
        states = {path: file_version(path)
                  for path in (database_path(settings.db_path, name) for name in ("dyn_dst", "patterns"))}
        return load_rules(settings, self.lists, blocklists), states

    def _generation(self, settings: Settings, blocklists: Optional[BlockLists]) \
            -> tuple[Generation, dict[str, FileVersion]]:
        """A generation of `settings`, its TLS files and rules read anew.
        Blocking; raises TlsError, OSError or sqlite3.Error."""
        tls = Contexts(settings.tls)
        tls.load()
        rules, states = self._read_rules(settings, blocklists)
        return Generation(settings, rules, tls), states

    def load(self) -> Optional[str]:
        """Reads the first generation; raises on failure (at start: TlsError
        for a certificate that does not load). Then waits for the lists to be
        read, so the first clients get verdicts; returns why they could not
        be (the proxy starts anyway and answers 421 until they are), None
        once they were."""
        settings = self._start_settings
        self.current, self._file_states = self._generation(
            settings, BlockLists(settings) if settings.blocklists else None)
        failure = self.lists.warm_up(settings.timeout)
        self._lists_failure = failure
        if failure is not None:
            log.warning("lists_unread", reason=failure)
        return failure

    async def reload(self, why: str) -> None:
        """Reads destinations and patterns again; on failure keeps the old."""
        async with self._reloading:
            current = self.current
            assert current is not None
            loop = asyncio.get_running_loop()
            try:
                rules, states = await loop.run_in_executor(None, self._read_rules, current.settings,
                                                           current.rules.blocklists)
            except Exception as failure:
                log.error("reload_failed", why=why, reason=str(failure))
                return
            # On the loop: a new session gets the one generation or the other.
            self.current, self._file_states = replace(current, rules=rules), states
            log.event("reloaded", why=why, destinations=len(rules.destinations))

    async def reload_settings(self, why: str, stored: Optional[Mapping[str, str]] = None) -> None:
        """A new generation from the settings `stored` (None: read from the
        store), checked as at start, with the TLS files, the patterns and the
        destinations read again. A setting that does not read, or files that
        do not load, change nothing: one line says why."""
        async with self._reloading:
            assert self.current is not None
            current: Generation = self.current

            def prepare() -> tuple[reload.Plan, Generation, dict[str, FileVersion]]:
                plan = reload.plan(current.settings, reload.read_stored(current.settings.db_path)
                                   if stored is None else stored)
                # The block lists keep their cache while nothing changed.
                blocklists = current.rules.blocklists if not plan.changed else \
                    BlockLists(plan.settings) if plan.settings.blocklists else None
                return (plan,) + self._generation(plan.settings, blocklists)

            try:
                plan, generation, states = await asyncio.get_running_loop().run_in_executor(None, prepare)
            except Exception as failure:
                log.error("reload_failed", why=why, reason=reload.describe(failure))
                return
            reload.log_restarts(plan)
            self.current, self._file_states = generation, states
            log.event("reloaded", why=why, changed=",".join(plan.changed) or None,
                      destinations=len(generation.rules.destinations))
            log.event("tls_reloaded", why=why, starttls="offered" if generation.tls.client is not None
                      else "not offered")

    def _files_changed(self) -> bool:
        return any(file_version(path) != state for path, state in self._file_states.items())

    # ----- running -----

    async def serve(self, ready: Callable[[], None]) -> None:
        """Serves until stopped; `ready()` is called once connections are
        accepted."""
        loop = asyncio.get_running_loop()
        # This loop's log lines leave together at the end of each of its turns.
        log.batch_on(loop)
        try:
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
                self.link.follow_settings(lambda stored: asyncio.ensure_future(self.reload_settings("SIGHUP", stored)))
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
        finally:
            log.batch_on(None)

    def _hangup(self) -> None:
        if self.link is None:
            asyncio.ensure_future(self.reload_settings("SIGHUP"))
            return
        assert self.current is not None
        self.current.tls.reload("SIGHUP")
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
            contexts = self.current.tls if self.current is not None else None
            if contexts is not None and contexts.files_changed():
                contexts.reload("file changed")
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
        current = self.current
        if self.stopping or len(self._sessions) >= self.cap or current is None:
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
        session = Session(current.settings, current.rules, self.recorder, link, client, sid, self.slots,
                          lambda: self.stopping, current.tls)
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

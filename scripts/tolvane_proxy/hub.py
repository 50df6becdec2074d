"""Worker processes and the hub that supervises them.

With `workers` above 1 the daemon's first process (the hub) binds nothing
new: it forks that many workers after the bind, each accepting on the same
listening socket with its own event loop (the kernel hands each connection
to one of the workers waiting in accept), and stays to supervise them.
Forking after the bind, rather than a socket of each worker's with
SO_REUSEPORT, needs no privilege in the workers (port 25 is bound as root,
once) and lets an idle worker take more connections than a busy one.

The hub holds what must be one for the whole daemon: the records writer
(the `apps` row, every worker's session snapshots and decisions), and the
count of each client address's sessions, so `max_conn` holds across
workers. Each worker talks to it over a socket pair, one JSON object per
line:

    worker -> hub                               hub -> worker
    {"t": "ready", "warning": TEXT|null}
    {"t": "failed", "reason": TEXT}             (before ready: the start fails)
    {"t": "records", "items": [[...], ...]}     (Recorder items, batched)
    {"t": "stats", "sessions": N, "accepted": N, "tls": N}
    {"t": "metrics", "samples": [[NAME, [LABEL, ...], N], ...]}   (with metrics_listen: all of them)
    {"t": "take", "id": N, "client": A}         {"id": N, "held": N}  (held before this take)
    {"t": "untake", "client": A}                (a take undone: wakes no one)
    {"t": "release", "client": A}               (a session ended: wakes the waiters)
    {"t": "wait", "id": N, "client": A, "seconds": S}   {"id": N} at A's next release or after S
                                                {"t": "settings", "stored": {KEY: VALUE, ...}}  (a reload)

With `metrics_listen` the hub also serves the metrics: the sum of the
samples each worker sent last, on its own selectors loop (see metrics).

A worker that dies is logged and replaced; its sessions' snapshots are
removed, its slots given back and its counters kept in the metrics' sum.
SIGTERM reaches every worker; a stop waits for all of them. At SIGHUP the
hub reads the settings once, on a thread of its own, and checks them (see
reload); settings that read go to every worker, which all switch to the same
values, and a worker forked later starts with them. A worker whose hub is
gone stops.
"""

from __future__ import annotations

import asyncio
import errno
import itertools
import json
import os
import selectors
import signal
import socket
import threading
import time
from typing import Any, Callable, Mapping, Optional, Union

from . import log, metrics, reload
from .records import Recorder
from .settings import Settings
from .tls import Contexts

# Replacing workers that die at once, again and again, waits this long.
RESPAWN_PAUSE_S = 1.0
RESPAWN_BURST = 3          # deaths within RESPAWN_WINDOW_S before pausing
RESPAWN_WINDOW_S = 10.0
HEARTBEAT_S = 1.0
# A worker batches its records for at most this long.
RECORDS_BATCH_S = 0.05
MAX_LINE = 1 << 24         # a line longer than this from a worker is a fault


def encode(message: dict[str, Any]) -> bytes:
    return (json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8", "surrogateescape")


# ----- the worker's side -----

class HubLink:
    """A worker's line to the hub; used from the worker's event loop."""

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock
        self._writer: Optional[asyncio.StreamWriter] = None
        self._calls: dict[int, asyncio.Future[dict[str, Any]]] = {}
        self._ids = itertools.count(1)
        self.lost = asyncio.Event()  # set when the hub is gone
        self._on_settings: Optional[Callable[[Mapping[str, str]], object]] = None
        self._settings_due: Optional[Mapping[str, str]] = None  # came before anyone followed them

    async def start(self) -> None:
        reader, self._writer = await asyncio.open_connection(sock=self._sock, limit=MAX_LINE)
        asyncio.ensure_future(self._read(reader))

    async def _read(self, reader: asyncio.StreamReader) -> None:
        try:
            while line := await reader.readline():
                answer = json.loads(line)
                if answer.get("t") == "settings":
                    self._settings(answer["stored"])
                    continue
                call = self._calls.pop(answer["id"], None)
                if call is not None and not call.done():
                    call.set_result(answer)
        except (OSError, ValueError, KeyError, asyncio.LimitOverrunError) as failure:
            log.error("hub_link_failed", reason=str(failure))
        self.lost.set()
        for call in self._calls.values():
            if not call.done():
                call.set_exception(ConnectionError("the hub is gone"))

    def _settings(self, stored: Any) -> None:
        if not isinstance(stored, dict) or not all(isinstance(v, str) for v in stored.values()):
            raise ValueError("settings that are not a mapping of strings")
        if self._on_settings is None:
            self._settings_due = stored
        else:
            self._on_settings(stored)

    def follow_settings(self, apply: Callable[[Mapping[str, str]], object]) -> None:
        """Calls `apply(stored)` with each reload's settings from the hub,
        those that came before this call first."""
        self._on_settings = apply
        due, self._settings_due = self._settings_due, None
        if due is not None:
            apply(due)

    def send(self, message: dict[str, Any]) -> None:
        if self._writer is not None and not self.lost.is_set():
            self._writer.write(encode(message))

    async def drain(self) -> None:
        """Waits until what was sent has left (the worker is ending)."""
        if self._writer is not None and not self.lost.is_set():
            try:
                await asyncio.wait_for(self._writer.drain(), 5)
            except (OSError, asyncio.TimeoutError):
                pass

    async def call(self, message: dict[str, Any]) -> dict[str, Any]:
        if self.lost.is_set():
            raise ConnectionError("the hub is gone")
        number = next(self._ids)
        future: asyncio.Future[dict[str, Any]] = asyncio.get_running_loop().create_future()
        self._calls[number] = future
        self.send(dict(message, id=number))
        try:
            return await future
        finally:
            self._calls.pop(number, None)


class RemoteSlots:
    """ClientSlots kept by the hub, for every worker at once."""

    def __init__(self, link: HubLink) -> None:
        self._link = link

    async def take(self, client: str) -> int:
        try:
            return int((await self._link.call({"t": "take", "client": client}))["held"])
        except ConnectionError:
            return 0  # the worker is stopping: its sessions end anyway

    def untake(self, client: str) -> None:
        self._link.send({"t": "untake", "client": client})

    def release(self, client: str) -> None:
        self._link.send({"t": "release", "client": client})

    async def released(self, client: str, deadline: float) -> None:
        seconds = deadline - asyncio.get_running_loop().time()
        if seconds <= 0:
            return
        try:
            await self._link.call({"t": "wait", "client": client, "seconds": seconds})
        except ConnectionError:
            pass


class RemoteRecorder(Recorder):
    """A Recorder whose items go to the hub's writer, in batches."""

    def __init__(self, link: HubLink) -> None:
        super().__init__("")
        self._link = link
        self._batch: list[tuple[object, ...]] = []
        self._due: Optional[asyncio.TimerHandle] = None

    def put(self, item: tuple[object, ...]) -> None:
        self._batch.append(item)
        if self._due is None:
            self._due = asyncio.get_running_loop().call_later(RECORDS_BATCH_S, self.flush)

    def flush(self) -> None:
        self._due = None
        if self._batch:
            batch, self._batch = self._batch, []
            self._link.send({"t": "records", "items": batch})

    def start(self) -> None:
        pass

    def stop(self) -> None:
        if self._due is not None:
            self._due.cancel()
        self.flush()


# ----- the hub -----

class _Worker:
    def __init__(self, index: int, pid: int, sock: socket.socket) -> None:
        self.index = index
        self.pid = pid
        self.sock = sock
        self.buffer = b""
        self.ready = False
        self.held: dict[str, int] = {}          # client -> sessions of this worker
        self.snapshots: set[str] = set()         # sids with a live snapshot
        self.stats = (0, 0, 0)                   # sessions, accepted, tls
        self.metrics: metrics.Samples = {}       # its last metrics message


class Hub:
    """The daemon's first process with `workers` above 1."""

    def __init__(self, settings: Settings, count: int, run_worker: Callable[[Settings, socket.socket], int],
                 report: Callable[[bytes], None], report_fds: list[int],
                 metrics_listener: Optional[socket.socket] = None) -> None:
        self.settings = settings       # the workers' settings, changed by a reload
        self.count = count
        self.run_worker = run_worker   # a worker's life in the child: returns its exit status
        self._report = report          # the start's answer to the launcher (once)
        self._report_fds = report_fds  # closed in workers until the answer is given
        self.recorder = Recorder(settings.db_path)
        self.selector = selectors.DefaultSelector()
        self.workers: dict[int, _Worker] = {}   # pid -> worker
        self.held: dict[str, int] = {}          # client -> sessions in all workers
        self.waits: dict[str, list[tuple[_Worker, int, float]]] = {}  # client -> (worker, id, until)
        self.stopping = False
        self.started = False
        self.warning: Optional[str] = None
        self.deaths: list[float] = []
        self.status = 0
        self.stop_by = 0.0                      # when a stop kills the workers still there
        self._signals: list[int] = []
        self._wake_read, self._wake_write = socket.socketpair()
        self._reading: Optional[threading.Thread] = None   # the settings being read for a reload
        self._found: Optional[Union[reload.Plan, Exception]] = None   # what it found
        self._read_again = False                           # a SIGHUP came while reading
        self.retired: metrics.Samples = {}       # the counters of workers that ended
        self.endpoint: Optional[metrics.SelectorEndpoint] = None
        if metrics_listener is not None:
            self.endpoint = metrics.SelectorEndpoint(self.selector, metrics_listener, self.metrics_text)

    def report(self, answer: bytes) -> None:
        self._report(answer)
        self._report_fds = []  # closed with the answer: its number may be another file's now

    # ----- workers -----

    def _spawn(self, index: int) -> None:
        hub_end, worker_end = socket.socketpair()
        if self._reading is not None:
            self._reading.join()  # a fork copies no thread: none may hold a lock the child needs
        settings = self.settings
        with self.recorder.paused():
            pid = os.fork()
        if pid == 0:
            status = 1
            try:
                hub_end.close()
                self._in_child()
                status = self.run_worker(settings, worker_end)
            finally:
                os._exit(status)
        worker_end.close()
        hub_end.setblocking(False)
        worker = _Worker(index, pid, hub_end)
        self.workers[pid] = worker
        self.selector.register(hub_end, selectors.EVENT_READ, worker)
        log.event("worker_started", index=index, pid=pid)

    def _in_child(self) -> None:
        """A new worker leaves the hub's descriptors and signal handling."""
        signal.set_wakeup_fd(-1)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD):
            signal.signal(number, signal.SIG_DFL)
        self.selector.close()
        if self.endpoint is not None:
            self.endpoint.abandon()
        for fd in self._report_fds:
            os.close(fd)
        for worker in self.workers.values():
            worker.sock.close()
        self._wake_read.close()
        self._wake_write.close()

    def _reap(self) -> None:
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            worker = self.workers.pop(pid, None)
            if worker is None:
                continue
            self._forget(worker)
            if self.stopping:
                continue
            log.error("worker_died", index=worker.index, pid=pid, status=_describe_status(status))
            if not self.started:
                # A worker that could not start: so does the daemon.
                self.report(b"worker %d ended before it accepted connections (%s)\n"
                            % (worker.index, _describe_status(status).encode()))
                self.stop(1)
                continue
            now = time.monotonic()
            self.deaths = [t for t in self.deaths if now - t < RESPAWN_WINDOW_S] + [now]
            if len(self.deaths) > RESPAWN_BURST:
                time.sleep(RESPAWN_PAUSE_S)
            self._spawn(worker.index)

    def _forget(self, worker: _Worker) -> None:
        """Gives back what a worker that ended held."""
        try:
            self.selector.unregister(worker.sock)
        except (KeyError, ValueError):
            pass
        worker.sock.close()
        for client, count in worker.held.items():
            for _ in range(count):
                self._release(client)
        for sid in worker.snapshots:
            self.recorder.session(sid, None)
        self.retired = metrics.merge(self.retired, metrics.counters_only(worker.metrics))
        for client in list(self.waits):
            self.waits[client] = [w for w in self.waits[client] if w[0] is not worker]
            if not self.waits[client]:
                del self.waits[client]

    # ----- messages -----

    def _read(self, worker: _Worker) -> None:
        try:
            data = worker.sock.recv(1 << 16)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            try:
                self.selector.unregister(worker.sock)
            except (KeyError, ValueError):
                pass
            return  # the worker is ending: reaped at SIGCHLD
        worker.buffer += data
        *lines, worker.buffer = worker.buffer.split(b"\n")
        if len(worker.buffer) > MAX_LINE:
            log.error("worker_line_too_long", index=worker.index, pid=worker.pid)
            os.kill(worker.pid, signal.SIGKILL)
            return
        for line in lines:
            try:
                self._message(worker, json.loads(line))
            except (ValueError, KeyError, TypeError) as failure:
                log.error("worker_message_unread", index=worker.index, pid=worker.pid, reason=str(failure))

    def _message(self, worker: _Worker, message: dict[str, Any]) -> None:
        kind = message["t"]
        if kind == "records":
            for item in message["items"]:
                item = tuple(item)
                if item[0] == "session":
                    (worker.snapshots.add if item[2] is not None else worker.snapshots.discard)(item[1])
                self.recorder.put(item)
        elif kind == "take":
            client = str(message["client"])
            held = self.held.get(client, 0)
            self.held[client] = held + 1
            worker.held[client] = worker.held.get(client, 0) + 1
            self._answer(worker, {"id": message["id"], "held": held})
        elif kind in ("untake", "release"):
            client = str(message["client"])
            if worker.held.get(client, 0) > 0:
                worker.held[client] -= 1
                if not worker.held[client]:
                    del worker.held[client]
                self._release(client, wake=kind == "release")
        elif kind == "wait":
            until = time.monotonic() + float(message["seconds"])
            self.waits.setdefault(str(message["client"]), []).append((worker, int(message["id"]), until))
        elif kind == "stats":
            worker.stats = (int(message["sessions"]), int(message["accepted"]), int(message["tls"]))
        elif kind == "metrics":
            worker.metrics = metrics.decode(message["samples"])
        elif kind == "ready":
            worker.ready = True
            if message.get("warning") and self.warning is None:
                self.warning = str(message["warning"])
            if not self.started and all(w.ready for w in self.workers.values()) \
                    and len(self.workers) == self.count:
                self.started = True
                self.report(("%s\n" % self.warning if self.warning else "").encode() + b"ready\n")
        elif kind == "failed":
            if not self.started:
                self.report(("%s\n" % message["reason"]).encode("utf-8", "replace"))
                self.stop(1)

    def metrics_text(self) -> str:
        """The metrics of every worker, those that ended included."""
        return metrics.render(metrics.merge(self.retired, *(worker.metrics for worker in self.workers.values())))

    def _release(self, client: str, wake: bool = True) -> None:
        left = self.held.get(client, 0) - 1
        if left > 0:
            self.held[client] = left
        else:
            self.held.pop(client, None)
        if wake:
            for worker, number, _ in self.waits.pop(client, []):
                self._answer(worker, {"id": number})

    def _answer(self, worker: _Worker, message: dict[str, Any]) -> None:
        try:
            worker.sock.setblocking(True)
            worker.sock.sendall(encode(message))
        except OSError:
            pass  # the worker is ending: reaped at SIGCHLD
        finally:
            worker.sock.setblocking(False)

    def _expire_waits(self) -> Optional[float]:
        """Answers the waits that are due; the seconds to the next one."""
        now = time.monotonic()
        soonest: Optional[float] = None
        for client in list(self.waits):
            kept = []
            for worker, number, until in self.waits[client]:
                if until <= now:
                    self._answer(worker, {"id": number})
                else:
                    kept.append((worker, number, until))
                    soonest = until - now if soonest is None else min(soonest, until - now)
            if kept:
                self.waits[client] = kept
            else:
                del self.waits[client]
        return soonest

    # ----- the hub's life -----

    def stop(self, status: int = 0) -> None:
        if not self.stopping:
            self.stopping = True
            self.status = status
            self.stop_by = time.monotonic() + self.settings.timeout + 10
            for pid in self.workers:
                _kill(pid, signal.SIGTERM)

    def run(self) -> int:
        self._wake_read.setblocking(False)
        self._wake_write.setblocking(False)
        signal.set_wakeup_fd(self._wake_write.fileno(), warn_on_full_buffer=False)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD):
            signal.signal(number, lambda n, _: self._signals.append(n))
        self.selector.register(self._wake_read, selectors.EVENT_READ, None)
        self.recorder.start()
        for index in range(self.count):
            self._spawn(index)
        log.event("started", port=self.settings.port, pid=os.getpid(), workers=self.count)
        heartbeat = time.monotonic() + HEARTBEAT_S
        while self.workers or not self.stopping:
            timeout = max(0.0, heartbeat - time.monotonic())
            for soonest in (self._expire_waits(), self.endpoint.expire() if self.endpoint else None):
                if soonest is not None:
                    timeout = min(timeout, soonest)
            if self.stopping:
                if time.monotonic() > self.stop_by:
                    for pid in self.workers:
                        _kill(pid, signal.SIGKILL)
                timeout = min(timeout, 0.5)
            for key, events in self.selector.select(timeout):
                if key.data is None:
                    try:
                        self._wake_read.recv(4096)
                    except BlockingIOError:
                        pass
                elif isinstance(key.data, _Worker):
                    self._read(key.data)
                else:
                    key.data(events)  # the metrics endpoint's
            self._take_signals()
            self._settings_read()
            if time.monotonic() >= heartbeat:
                heartbeat = time.monotonic() + HEARTBEAT_S
                sessions, accepted, tls = (sum(w.stats[i] for w in self.workers.values()) for i in range(3))
                self.recorder.comment("workers=%d sessions=%d accepted=%d tls=%d"
                                      % (len(self.workers), sessions, accepted, tls))
        self.recorder.stop()
        log.event("stopped", pid=os.getpid())
        return self.status

    def _take_signals(self) -> None:
        signals, self._signals = self._signals, []
        for number in signals:
            if number == signal.SIGCHLD:
                self._reap()
            elif number == signal.SIGHUP:
                self._read_settings()
            else:
                self.stop()


    # ----- reloads -----

    def _read_settings(self) -> None:
        """Starts reading the settings on a thread (the store may keep it
        waiting for a lock while the workers need their answers); a SIGHUP
        that comes meanwhile reads them once more after."""
        if self._reading is not None:
            self._read_again = True
            return
        running = self.settings

        def read() -> None:
            try:
                plan = reload.plan(running, reload.read_stored(running.db_path))
                # Certificates that do not load fail the reload here, once,
                # rather than in every worker.
                Contexts(plan.settings.tls).load()
                self._found = plan
            except Exception as failure:
                self._found = failure
            try:
                self._wake_write.send(b"r")
            except OSError:
                pass  # the wake-up pipe is full: the loop looks within a heartbeat anyway

        self._reading = threading.Thread(target=read, name="settings", daemon=True)
        self._reading.start()

    def _settings_read(self) -> None:
        """Hands the settings a reload read to every worker (or logs why
        there are none), once its thread is done."""
        if self._reading is None or self._reading.is_alive():
            return
        self._reading.join()
        self._reading, found, self._found = None, self._found, None
        if isinstance(found, reload.Plan):
            reload.log_restarts(found)
            self.settings = found.settings
            message = {"t": "settings", "stored": dict(found.settings.stored)}
            for worker in self.workers.values():
                self._answer(worker, message)
        elif found is not None:
            log.error("reload_failed", why="SIGHUP", reason=reload.describe(found))
        if self._read_again and not self.stopping:
            self._read_again = False
            self._read_settings()


def _kill(pid: int, number: int) -> None:
    try:
        os.kill(pid, number)
    except OSError as error:
        if error.errno != errno.ESRCH:
            raise


def _describe_status(status: int) -> str:
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return "status %d" % os.WEXITSTATUS(status)

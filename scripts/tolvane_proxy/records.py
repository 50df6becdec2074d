"""What the server writes into the store: its process record (sessions.db
`apps`), a snapshot of each live session (sessions.db `session`), one `stat`
row per decision and per-minute `slot_stat` counters (statistic.db).

The event loop only gathers records into a batch; one writer thread writes
the batch every FLUSH_INTERVAL_S, one transaction per file and batch, so a
lock held by another writer (an import, the admin tool) delays the records,
never a client.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
import time
from typing import Any, Callable, Iterator, Optional, TypeVar, cast

from . import log
from .store import BUSY_TIMEOUT_S, connect_writable

APP_ID = "tolvane_proxy"
FLUSH_INTERVAL_S = 0.25
HEARTBEAT_INTERVAL_S = 1.0
SLOT_SECONDS = 60

_T = TypeVar("_T")


def register(db_path: str, comment: str = "Process created") -> None:
    """Records this process under APP_ID in one immediate transaction. The
    caller holds the server's lock file, so any record of APP_ID left in the
    table belongs to a process that is gone: it is replaced. Raises
    sqlite3.Error."""
    now = int(time.time())
    db = connect_writable(db_path, "sessions")
    try:
        db.execute("begin immediate")
        try:
            db.execute("delete from apps where id = ?", (APP_ID,))
            db.execute("delete from session")
            db.execute("insert into apps (id, pid, ppid, sstamp, lastamp, comment) values (?, ?, ?, ?, ?, ?)",
                       (APP_ID, os.getpid(), os.getppid(), now, now, comment))
            db.execute("commit")
        except BaseException:
            db.execute("rollback")
            raise
    finally:
        db.close()


def unregister(db_path: str) -> None:
    """Removes this process's record and every session snapshot."""
    db = connect_writable(db_path, "sessions")
    try:
        db.execute("begin immediate")
        db.execute("delete from apps where id = ? and pid = ?", (APP_ID, os.getpid()))
        db.execute("delete from session")
        db.execute("commit")
    finally:
        db.close()


class _Batch:
    """Records gathered for one write: each session's last snapshot (None:
    ended), the `stat` rows and the minute counters."""

    __slots__ = ("snapshots", "stats", "counters")

    def __init__(self) -> None:
        self.snapshots: dict[str, Optional[dict[str, str]]] = {}
        self.stats: list[tuple[object, ...]] = []
        self.counters: dict[tuple[int, str], int] = {}

    def take(self, item: tuple[Any, ...]) -> None:
        kind: str = item[0]
        if kind == "session":
            self.snapshots[item[1]] = item[2]
        elif kind == "stat":
            _, stamp, sid, client, key, value = item
            self.stats.append((stamp, sid, client, key, value))
            self._count(stamp, "%s=%s" % (key, value), 1)
        elif kind == "count":
            _, stamp, key, amount = item
            self._count(stamp, key, amount)

    def _count(self, stamp: int, key: str, amount: int) -> None:
        slot = (stamp // SLOT_SECONDS * SLOT_SECONDS, key)
        self.counters[slot] = self.counters.get(slot, 0) + amount

    def add(self, later: "_Batch") -> None:
        """Takes in the records of `later`, which came after these."""
        self.snapshots.update(later.snapshots)
        self.stats.extend(later.stats)
        for slot, amount in later.counters.items():
            self.counters[slot] = self.counters.get(slot, 0) + amount


class Recorder:
    """The writer thread and the batch it takes. Every method but start/stop
    may be called from the event loop; none of them blocks for longer than
    the writer takes to swap in a new batch."""

    def __init__(self, db_path: str) -> None:
        self._db_path = db_path
        self._thread: Optional[threading.Thread] = None
        # The records are gathered by their producers, under _taking, into
        # _incoming; the writer swaps in a new one per batch. The producers'
        # side costs a lock and a few dictionary and list operations per
        # record, and the writer runs no Python per record while the event
        # loop's thread wants the GIL.
        self._taking = threading.Lock()
        self._incoming = _Batch()
        self._pending = _Batch()        # the writer's: taken, not yet written
        self._stored: set[str] = set()  # the writer's: sids with rows in `session`
        self._comment = "Process created"
        self._last_heartbeat = 0.0
        self._failed_once = False
        # Held by the writer thread while it uses SQLite, and by paused():
        # a process forked meanwhile would inherit SQLite's locks held.
        self._writing = threading.Lock()
        self._stop_asked = threading.Event()  # wakes the writer before its batch is due

    # ----- called from the event loop -----

    def put(self, item: tuple[object, ...]) -> None:
        """Hands one item to the writer: ("session", sid, fields or None),
        ("stat", stamp, sid, client, key, value), ("count", stamp, key,
        amount) or ("comment", text)."""
        if item[0] == "comment":
            self._comment = cast(str, item[1])
            return
        with self._taking:
            self._incoming.take(item)

    def session(self, sid: str, fields: Optional[dict[str, str]]) -> None:
        """The session's snapshot now (None: the session ended)."""
        self.put(("session", sid, None if fields is None else dict(fields)))

    def decision(self, sid: str, client: str, key: str, value: str) -> None:
        """One `stat` row and one count in the current minute's `key=value`."""
        self.put(("stat", int(time.time()), sid, client, key, value))

    def count(self, key: str, amount: int = 1) -> None:
        self.put(("count", int(time.time()), key, amount))

    def comment(self, text: str) -> None:
        self.put(("comment", text))

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="records", daemon=True)
        self._thread.start()

    @contextlib.contextmanager
    def paused(self) -> Iterator[None]:
        """Keeps the writer thread out of SQLite meanwhile (around a fork)."""
        with self._writing:
            yield

    def stop(self) -> None:
        """Writes what was handed over and ends the thread."""
        if self._thread is not None:
            self._stop_asked.set()
            self._thread.join(BUSY_TIMEOUT_S * 4)
            self._thread = None

    # ----- the writer thread -----

    def _run(self) -> None:
        with self._writing:
            sessions = connect_writable(self._db_path, "sessions")
            statistic = connect_writable(self._db_path, "statistic")
        try:
            # One batch per FLUSH_INTERVAL_S: the thread sleeps until the
            # batch is due and then takes everything handed over, instead
            # of waking for every record (a wake-up per record cost the
            # process a sixth of its CPU under load), and a transaction per
            # batch keeps the syncs few.
            stopping = False
            while not stopping:
                stopping = self._stop_asked.wait(FLUSH_INTERVAL_S)
                with self._writing:
                    with self._taking:
                        incoming, self._incoming = self._incoming, _Batch()
                    self._pending.add(incoming)
                    self._flush(sessions, statistic)
        finally:
            with self._writing:
                sessions.close()
                statistic.close()

    def _flush(self, sessions: sqlite3.Connection, statistic: sqlite3.Connection) -> None:
        now = time.time()
        heartbeat = now - self._last_heartbeat >= HEARTBEAT_INTERVAL_S
        pending = self._pending
        if pending.snapshots or heartbeat:
            if self._write(sessions, self._write_sessions, heartbeat):
                for sid, fields in pending.snapshots.items():
                    (self._stored.discard if fields is None else self._stored.add)(sid)
                pending.snapshots.clear()
                if heartbeat:
                    self._last_heartbeat = now
        if pending.stats or pending.counters:
            if self._write(statistic, self._write_statistic):
                pending.stats.clear()
                pending.counters.clear()

    def _write(self, db: sqlite3.Connection, body: Callable[..., None], *args: object) -> bool:
        """Runs `body(db, ...)` in one immediate transaction; on failure logs
        once per failing run and keeps the records for the next try."""
        try:
            db.execute("begin immediate")
            try:
                body(db, *args)
                db.execute("commit")
            except BaseException:
                db.execute("rollback")
                raise
        except sqlite3.Error as error:
            if not self._failed_once:
                log.error("records_not_written", reason=str(error))
                self._failed_once = True
            return False
        self._failed_once = False
        return True

    def _write_sessions(self, db: sqlite3.Connection, heartbeat: bool) -> None:
        # A session that began and ended within one batch never had rows.
        snapshots = self._pending.snapshots
        old = [sid for sid in snapshots if sid in self._stored]
        for chunk in _chunks(old, _ROWS_PER_STATEMENT):
            db.execute("delete from session where sid in (%s)" % ", ".join("?" * len(chunk)), chunk)
        _insert(db, "session (sid, key, val)", 3,
                [(sid, key, value) for sid, fields in snapshots.items() if fields is not None
                 for key, value in fields.items()])
        if heartbeat:
            db.execute("update apps set lastamp = ?, comment = ? where id = ? and pid = ?",
                       (int(time.time()), self._comment, APP_ID, os.getpid()))

    def _write_statistic(self, db: sqlite3.Connection) -> None:
        _insert(db, "stat (stamp, sid, client, key, value)", 5, self._pending.stats)
        for (begin, key), amount in self._pending.counters.items():
            changed = db.execute(
                "update slot_stat set value = value + ? where slot_type = 'minute' and begin = ? and key = ?",
                (amount, begin, key)).rowcount
            if not changed:
                db.execute("insert into slot_stat (slot_type, begin, duration, key, value) values ('minute', ?, ?, ?, ?)",
                           (begin, SLOT_SECONDS, key, amount))


# Rows go in many to a statement: the sqlite3 module lets go of the GIL for
# each statement it runs, and the event loop's thread, which wants it back at
# once, then waits for it. A statement per row made the loop's thread wait,
# and both threads switch, hundreds of times per batch: a seventh of the
# process's CPU at a thousand sessions a second. A batch's rows go in
# statements of _ROWS_PER_STATEMENT rows and, for the rest, of the powers of
# two below it: the connection keeps each statement it compiled, by its
# text, and so keeps at most seven shapes of each, not one per size of
# batch (as many as 128 statements of up to a few hundred KB each).
_ROWS_PER_STATEMENT = 64


def _chunks(items: list[_T], size: int) -> Iterator[list[_T]]:
    """`items` in pieces of `size` (a power of two) and then of the powers
    of two that make up the rest, largest first."""
    start = 0
    while start < len(items):
        while len(items) - start < size:
            size //= 2
        yield items[start:start + size]
        start += size


def _insert(db: sqlite3.Connection, into: str, width: int, rows: list[tuple[object, ...]]) -> None:
    """Inserts `rows` of `width` values each into `into` ("table (columns)").
    Only the count of placeholders is written into the text; every value
    is bound."""
    one = "(" + ", ".join("?" * width) + ")"
    for chunk in _chunks(rows, _ROWS_PER_STATEMENT):
        db.execute("insert into %s values %s" % (into, ", ".join([one] * len(chunk))),
                   [value for row in chunk for value in row])

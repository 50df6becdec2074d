"""What the server writes into the store: its process record (sessions.db
`apps`), a snapshot of each live session (sessions.db `session`), one `stat`
row per decision and per-minute `slot_stat` counters (statistic.db).

The event loop only hands records to a queue; one writer thread writes them
in batches every FLUSH_INTERVAL_S, one transaction per file and batch, so a
lock held by another writer (an import, the admin tool) delays the records,
never a client.
"""

from __future__ import annotations

import contextlib
import os
import queue
import sqlite3
import threading
import time
from typing import Any, Callable, Iterator, Optional

from . import log
from .store import BUSY_TIMEOUT_S, connect_writable

APP_ID = "tolvane_proxy"
FLUSH_INTERVAL_S = 0.25
HEARTBEAT_INTERVAL_S = 1.0
SLOT_SECONDS = 60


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


class Recorder:
    """The writer thread and its queue. Every method but start/stop may be
    called from the event loop; none of them blocks."""

    def __init__(self, db_path: str) -> None:
        self._db_path = db_path
        self._queue: "queue.SimpleQueue[tuple[object, ...]]" = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        self._snapshots: dict[str, Optional[dict[str, str]]] = {}  # written by the thread only
        self._counters: dict[tuple[int, str], int] = {}
        self._stats: list[tuple[object, ...]] = []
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
        self._queue.put(item)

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
        """Writes what is queued and ends the thread."""
        if self._thread is not None:
            self._queue.put(("stop",))
            self._stop_asked.set()
            self._thread.join(BUSY_TIMEOUT_S * 4)
            self._thread = None

    # ----- the writer thread -----

    def _run(self) -> None:
        with self._writing:
            sessions = connect_writable(self._db_path, "sessions")
            statistic = connect_writable(self._db_path, "statistic")
        try:
            stopping = False
            # One batch per FLUSH_INTERVAL_S: the thread sleeps until the
            # batch is due and then takes everything queued, instead of
            # waking for every record (a wake-up per record cost the process
            # a sixth of its CPU under load), and a transaction per batch
            # keeps the syncs few.
            while not stopping:
                self._stop_asked.wait(FLUSH_INTERVAL_S)
                try:
                    while not stopping:
                        stopping = self._take(self._queue.get_nowait())
                except queue.Empty:
                    pass
                with self._writing:
                    self._flush(sessions, statistic)
        finally:
            with self._writing:
                sessions.close()
                statistic.close()

    def _take(self, item: tuple[Any, ...]) -> bool:
        kind: str = item[0]
        if kind == "session":
            self._snapshots[item[1]] = item[2]
        elif kind == "stat":
            _, stamp, sid, client, key, value = item
            self._stats.append((stamp, sid, client, key, value))
            slot = (stamp // SLOT_SECONDS * SLOT_SECONDS, "%s=%s" % (key, value))
            self._counters[slot] = self._counters.get(slot, 0) + 1
        elif kind == "count":
            _, stamp, key, amount = item
            slot = (stamp // SLOT_SECONDS * SLOT_SECONDS, key)
            self._counters[slot] = self._counters.get(slot, 0) + amount
        elif kind == "comment":
            self._comment = item[1]
        return kind == "stop"

    def _flush(self, sessions: sqlite3.Connection, statistic: sqlite3.Connection) -> None:
        now = time.time()
        heartbeat = now - self._last_heartbeat >= HEARTBEAT_INTERVAL_S
        if self._snapshots or heartbeat:
            if self._write(sessions, self._write_sessions, heartbeat):
                self._snapshots.clear()
                if heartbeat:
                    self._last_heartbeat = now
        if self._stats or self._counters:
            if self._write(statistic, self._write_statistic):
                self._stats.clear()
                self._counters.clear()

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
        for sid, fields in self._snapshots.items():
            db.execute("delete from session where sid = ?", (sid,))
            if fields is not None:
                db.executemany("insert into session (sid, key, val) values (?, ?, ?)",
                               [(sid, key, value) for key, value in fields.items()])
        if heartbeat:
            db.execute("update apps set lastamp = ?, comment = ? where id = ? and pid = ?",
                       (int(time.time()), self._comment, APP_ID, os.getpid()))

    def _write_statistic(self, db: sqlite3.Connection) -> None:
        db.executemany("insert into stat (stamp, sid, client, key, value) values (?, ?, ?, ?, ?)", self._stats)
        for (begin, key), amount in self._counters.items():
            changed = db.execute(
                "update slot_stat set value = value + ? where slot_type = 'minute' and begin = ? and key = ?",
                (amount, begin, key)).rowcount
            if not changed:
                db.execute("insert into slot_stat (slot_type, begin, duration, key, value) values ('minute', ?, ?, ?, ?)",
                           (begin, SLOT_SECONDS, key, amount))

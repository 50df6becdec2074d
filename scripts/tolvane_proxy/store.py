"""Opening and reading the store: the one place that knows how the proxy
reaches the database files under `db_path`.

Readers open a file read-only, so a missing file is an error instead of a new
empty database; writers (the records) open it for writing. Both wait up to
BUSY_TIMEOUT_S for another process's lock, as the launcher does. Values are
read as the launcher reads them: the columns are untyped, so a number may
arrive as text and text as bytes.
"""

from __future__ import annotations

import os
import sqlite3
import threading
import urllib.parse
from typing import Optional

# How long a reader or writer of the store waits for another writer's lock.
BUSY_TIMEOUT_S = 3.0
# How long a client's reply waits for its black-list row's reason: only a
# file of a store made before the write-ahead log can be locked by a writer,
# and the verdict stands without the reason.
REASON_WAIT_S = 0.1


def database_path(db_path: str, name: str) -> str:
    """The file of the database `name` (e.g. "dyn_dst") of the store."""
    return os.path.join(db_path, name + ".db")


def open_read_only(path: str, timeout: float = BUSY_TIMEOUT_S) -> sqlite3.Connection:
    """A read-only connection to the database file `path`, waiting up to
    `timeout` for a lock; raises sqlite3.Error (also when the file is
    missing: nothing is created)."""
    # Safety: the path is quoted whole into the URI, so a '?', '#' or '%' in
    # a directory name stays part of the name and cannot add URI parameters
    # (mode=rwc, vfs=...) or open another file.
    uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
    return sqlite3.connect(uri, uri=True, timeout=timeout, isolation_level=None, check_same_thread=False)


def connect_read_only(db_path: str, name: str, timeout: float = BUSY_TIMEOUT_S) -> sqlite3.Connection:
    """open_read_only of one database of the store."""
    return open_read_only(database_path(db_path, name), timeout)


def connect_writable(db_path: str, name: str) -> sqlite3.Connection:
    """A connection for writing one database of the store; autocommit, the
    caller begins its transactions explicitly. The file is kept in WAL mode,
    as the launcher keeps it, so the records written here never make a
    reader of the store wait."""
    db = sqlite3.connect(database_path(db_path, name), timeout=BUSY_TIMEOUT_S,
                         isolation_level=None, check_same_thread=False)
    try:
        # A no-op for a file in WAL mode; a file from an older store is
        # switched when no other connection holds it, else by a later writer.
        db.execute("pragma journal_mode = wal").fetchall()
    except sqlite3.OperationalError:
        pass
    return db


# Where the wal-index header at the start of "<file>-shm" holds the last
# committed frame of the log, the database's size in pages, that frame's
# checksum and the log's salts (the WAL-index format documented by SQLite).
# Every commit in WAL mode rewrites them, though it writes only the -wal file
# and rewrites this header through shared memory, which changes no file's
# size or time; a recovery rebuilds them unchanged.
_LOG_INDEX_CONTENT = slice(16, 40)

StatState = Optional[tuple[int, int, int]]  # inode, size, modification time
FileVersion = tuple[StatState, StatState, bytes]


def stat_state(path: str) -> StatState:
    """The inode, size and modification time of `path`; None when missing."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns)


class _HeldFiles:
    """Files read a few bytes at a time through descriptors kept open.

    Closing any descriptor of a file drops every lock the process holds on
    it, SQLite's among them: a connection of another thread reading the
    database would lose its claim on the log index, which a connection of
    another process then takes for unused and truncates under it. So a file
    is opened once and closed only when another file has taken its path
    (SQLite deletes a log index when its last user closes)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._held: dict[str, tuple[int, int, int]] = {}  # path -> descriptor, device, inode

    def read(self, path: str, where: slice) -> bytes:
        """The bytes of `where` (b"" when the file is missing or shorter)."""
        with self._lock:
            try:
                now = os.stat(path)
                held = self._held.get(path)
                if held is None or held[1:] != (now.st_dev, now.st_ino):
                    if held is not None:
                        del self._held[path]
                        os.close(held[0])
                    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
                    opened = os.fstat(fd)
                    held = self._held[path] = (fd, opened.st_dev, opened.st_ino)
                data = os.pread(held[0], where.stop - where.start, where.start)
            except OSError:
                return b""
            return data if len(data) == where.stop - where.start else b""


_held_files = _HeldFiles()


def file_version(path: str) -> FileVersion:
    """What tells whether the database file `path` has changed: the file's
    and its log's inode, size and modification time, and the log index's
    record of the last commit. Taken before the file is read, a version that
    differs later means a commit the reading may not have seen."""
    header = _held_files.read(path + "-shm", _LOG_INDEX_CONTENT)
    return (stat_state(path), stat_state(path + "-wal"), header)


def c_integer(value: object) -> int:
    """A column read as the C library's decimal conversion does: leading
    blanks, a sign, digits; anything else ends the number (0 if none)."""
    if isinstance(value, int):
        return value
    if value is None:
        return 0
    text = value.decode("latin-1") if isinstance(value, bytes) else str(value)
    text = text.lstrip(" \t\n\r\f\v")
    sign = 1
    if text[:1] in ("+", "-"):
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    digits = ""
    for c in text:
        if not "0" <= c <= "9":
            break
        digits += c
    return sign * int(digits) if digits else 0


def text_value(value: object) -> Optional[str]:
    """A column as text; bytes that are not UTF-8 stay distinct through
    surrogate escapes. NULL is None."""
    if value is None:
        return None
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return str(value)


def blacklist_reason(db_path: str, row: str) -> str:
    """The stored reason of the black-list row `row` ('' when it has none).
    Blocking, up to REASON_WAIT_S for a lock; raises sqlite3.Error."""
    db = connect_read_only(db_path, "blacklist", REASON_WAIT_S)
    try:
        found = db.execute("select reason from iplist where ip = ?", (row,)).fetchone()
    finally:
        db.close()
    return (text_value(found[0]) or "") if found else ""

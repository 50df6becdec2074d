"""Where a client stands and where its mail goes: the lists' verdict and the
destination server.

The verdict is `_tolvanelist`'s, the answer `tolvane -F -I <client>` gives.
Destinations are the rows of dyn_dst.db, read whole at start and on reload
and matched in memory: the first row in table order whose `ip` glob matches
the client (letter case ignored, the launcher's glob), rows with an empty
column or a port that reads as 0 skipped; a row `*` is the default, asked
only when no other row matches.
"""

from __future__ import annotations

import os
import sqlite3
import urllib.parse
from dataclasses import dataclass
from typing import Any, Optional

# How long a reader or writer of the store waits for another writer's lock,
# as the launcher does.
BUSY_TIMEOUT_S = 3.0


@dataclass(frozen=True)
class Destination:
    pattern: str              # the dyn_dst row's `ip`
    host: str                 # `dst_ip`
    port: int                 # `dst_port`
    transparent: Optional[bool]  # the row's flag; None: the setting decides


def c_integer(value: Any) -> int:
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


def _text(value: Any) -> Optional[str]:
    if value is None:
        return None
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return str(value)


def open_read_only(path: str) -> sqlite3.Connection:
    """A read-only connection to the database file `path`, waiting up to
    BUSY_TIMEOUT_S for a writer's lock; raises sqlite3.Error (also when the
    file is missing: nothing is created). The path is quoted whole, so
    '?', '#' and '%' in it stay part of the name."""
    uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))
    return sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False)


def connect_read_only(db_path: str, name: str) -> sqlite3.Connection:
    """open_read_only of one database of the store."""
    return open_read_only(os.path.join(db_path, name + ".db"))


def load_destinations(db_path: str) -> list[Destination]:
    """The usable rows of dyn_dst in table order, the default `*` last.
    Blocking; raises sqlite3.Error when the table cannot be read."""
    db = connect_read_only(db_path, "dyn_dst")
    try:
        rows = db.execute("select ip, dst_ip, dst_port, transparent from dyn_dst order by rowid").fetchall()
    finally:
        db.close()
    found: list[Destination] = []
    default: list[Destination] = []
    for ip, dst_ip, dst_port, transparent in rows:
        pattern, host, port = _text(ip), _text(dst_ip), c_integer(dst_port)
        if not pattern or not host or dst_port is None or not 0 < port < 65536:
            continue
        flag = None if transparent is None else bool(c_integer(transparent))
        (default if pattern == "*" else found).append(Destination(pattern, host, port, flag))
    return found + default


def glob_matches(pattern: str, client: str) -> bool:
    """The launcher's glob: fnmatch with letter case ignored."""
    import _tolvanec  # built into the launcher
    return _tolvanec.search(0, pattern, client) == 0


def find_destination(destinations: list[Destination], client: str) -> Optional[Destination]:
    for destination in destinations:
        if glob_matches(destination.pattern, client):
            return destination
    return None


def blacklist_reason(db_path: str, row: str) -> str:
    """The stored reason of a black-list row ('' when it has none). Blocking."""
    db = connect_read_only(db_path, "blacklist")
    try:
        found = db.execute("select reason from iplist where ip = ?", (row,)).fetchone()
    finally:
        db.close()
    return _text(found[0]) or "" if found else ""


class Lists:
    """The lists' verdict for a client, following the store's files."""

    def __init__(self, db_path: str) -> None:
        import _tolvanelist  # built into the launcher
        self._error = _tolvanelist.error
        self._lists = _tolvanelist.open(db_path)

    def check(self, client: str) -> tuple[str, Optional[str]]:
        """("BLACKLIST" | "WHITELIST" | "NONE", the deciding row); raises
        OSError when a list cannot be read."""
        verdict, row = self._lists.check(client)
        return verdict, row

"""Where a client stands and where its mail goes: the lists' verdict and the
destination server.

The verdict is `_tolvanelist`'s, the answer `tolvane -F -I <client>` gives.

Destinations are the rows of dyn_dst.db, read whole at start and on reload
and matched in memory. The proxy's rule, in `destination_rule` and nowhere
else:
  - a row is usable when its `ip` and `dst_ip` are not empty and its
    `dst_port` reads (as the C library reads a number) as 1..65535;
  - the first usable row in table order whose `ip` glob matches the client
    decides (letter case ignored, the launcher's glob);
  - a row whose `ip` is exactly `*` is the default: asked only when no other
    row matches, wherever it stands in the table.
The README says where and why this differs from the launcher's own lookup.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterable, Optional

from .store import c_integer, connect_read_only, text_value

# A client address glob and a client: True when the glob takes it in.
Glob = Callable[[str, str], bool]

DEFAULT_PATTERN = "*"
MAX_PORT = 65535


@dataclass(frozen=True)
class Destination:
    pattern: str              # the dyn_dst row's `ip`
    host: str                 # `dst_ip`
    port: int                 # `dst_port`
    transparent: Optional[bool]  # the row's flag; None: the setting decides


def usable_destinations(rows: Iterable[tuple[object, object, object, object]]) -> tuple[Destination, ...]:
    """The usable rows of (ip, dst_ip, dst_port, transparent), given in
    table order, in the order they are asked: the default `*` last."""
    found: list[Destination] = []
    default: list[Destination] = []
    for ip, dst_ip, dst_port, transparent in rows:
        pattern, host, port = text_value(ip), text_value(dst_ip), c_integer(dst_port)
        if not pattern or not host or dst_port is None or not 0 < port <= MAX_PORT:
            continue
        flag = None if transparent is None else bool(c_integer(transparent))
        (default if pattern == DEFAULT_PATTERN else found).append(Destination(pattern, host, port, flag))
    return tuple(found + default)


def destination_rule(destinations: Iterable[Destination], client: str, glob: Glob) -> Optional[Destination]:
    """The destination of `client` among `usable_destinations`: the first
    whose pattern takes the client in; None when none does."""
    for destination in destinations:
        if glob(destination.pattern, client):
            return destination
    return None


def load_destinations(db_path: str) -> tuple[Destination, ...]:
    """usable_destinations of the store's dyn_dst. Blocking; raises
    sqlite3.Error when the table cannot be read."""
    db = connect_read_only(db_path, "dyn_dst")
    try:
        rows = db.execute("select ip, dst_ip, dst_port, transparent from dyn_dst order by rowid").fetchall()
    finally:
        db.close()
    return usable_destinations(rows)


def launcher_glob(pattern: str, client: str) -> bool:
    """The launcher's glob: fnmatch with letter case ignored."""
    import _tolvanec  # built into the launcher
    return bool(_tolvanec.search(0, pattern, client) == 0)


class Lists:
    """The lists' verdict for a client, following the store's files.

    The lists are read on a thread of `_tolvanelist`'s own, from the moment
    they are opened and after every change; a verdict comes from the lists as
    last read whole and never waits for a file. In the moment after a change
    (milliseconds for a small list, about a second for a million rows) and
    for as long as a changed file cannot be read, verdicts come from the
    lists as they were before it."""

    def __init__(self, db_path: str) -> None:
        import _tolvanelist  # built into the launcher
        self._lists = _tolvanelist.open(db_path)

    def check(self, client: str) -> tuple[str, Optional[str]]:
        """("BLACKLIST" | "WHITELIST" | "NONE", the deciding row); raises
        OSError when the lists were never read."""
        verdict, row = self._lists.check(client)
        return str(verdict), None if row is None else str(row)

    def warm_up(self, timeout: float) -> Optional[str]:
        """Waits up to `timeout` for the lists to be read; None once they
        are, else why not. Blocking."""
        try:
            self._lists.refresh(timeout)
        except OSError as error:  # TimeoutError among them
            return str(error)
        return None

    def failure(self) -> Optional[str]:
        """Why the last read of the lists failed; None when it did not."""
        failure = self._lists.status()["failure"]
        return None if failure is None else str(failure)

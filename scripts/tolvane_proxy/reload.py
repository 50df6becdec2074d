"""Reading the settings again while the proxy runs (SIGHUP).

`read_stored` reads the `config` table of system.db the way the launcher
reads it for a start; `plan` puts the result through every check of start
and tells what a reload does with it: the settings to run from now on (the
stored ones, with the running value of each RESTART_ONLY setting), the keys
that changed, and the restart-only settings whose stored value differs from
the running one. A setting that does not read fails the whole plan, so a
reload applies all of a change or none of it.

Both block (the store, and the host's name when `hostname` is unset): the
server calls them off its event loop.
"""

from __future__ import annotations

import dataclasses
import sqlite3
from dataclasses import dataclass
from types import MappingProxyType
from typing import Mapping, Optional

from . import log
from .settings import RESTART_ONLY, Settings, SettingsError, read_settings
from .store import connect_read_only
from .tls import TlsError


@dataclass(frozen=True)
class Restart:
    """A restart-only setting stored with another value than it runs with."""

    key: str
    running: Optional[str]  # the value it runs with, as stored at start; None: unset (its default)
    stored: Optional[str]   # the value stored now; None: unset


@dataclass(frozen=True)
class Plan:
    settings: Settings           # what runs from now on
    changed: tuple[str, ...]     # keys whose value changed and takes effect, sorted
    restart: tuple[Restart, ...]  # changed, but kept until a restart


def read_stored(db_path: str) -> dict[str, str]:
    """Every row of system.db's `config` as the launcher hands it to a start:
    text up to a NUL byte, UTF-8 with the bytes that are not kept as surrogate
    escapes, an empty value for NULL, rows without a key skipped, the first
    row of a key kept. Raises sqlite3.Error."""
    db = connect_read_only(db_path, "system")
    try:
        # Bytes, cast as the C library's column text is: an integer or a real
        # reads as the launcher's string of it.
        db.text_factory = bytes
        rows = db.execute("select cast(key as text), cast(value as text) from config").fetchall()
    finally:
        db.close()
    stored: dict[str, str] = {}
    for key, value in rows:
        if key is None:
            continue
        stored.setdefault(_c_text(key), "" if value is None else _c_text(value))
    return stored


def _c_text(value: bytes) -> str:
    return value.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")


def plan(running: Settings, stored: Mapping[str, str]) -> Plan:
    """What a reload to `stored` does; raises SettingsError for a setting
    that does not read (then nothing changes)."""
    new = read_settings(stored)
    kept = dict(stored)
    for key in RESTART_ONLY:
        if key in running.stored:
            kept[key] = running.stored[key]
        else:
            kept.pop(key, None)
    restart = tuple(Restart(key, running.stored.get(key), stored.get(key))
                    for key in RESTART_ONLY if getattr(new, key) != getattr(running, key))
    changed = tuple(sorted(key for key in set(kept) | set(running.stored) if kept.get(key) != running.stored.get(key)))
    settings = dataclasses.replace(new, stored=MappingProxyType(kept),
                                   **{key: getattr(running, key) for key in RESTART_ONLY})
    return Plan(settings, changed, restart)


def describe(failure: Exception) -> str:
    """The one-line reason of a reload that failed."""
    if isinstance(failure, (SettingsError, TlsError)):
        return str(failure)
    if isinstance(failure, sqlite3.Error):
        return "system.db: %s" % failure
    return "%s: %s" % (type(failure).__name__, failure)


def log_restarts(done: Plan) -> None:
    """One line for each restart-only setting left at its running value."""
    for item in done.restart:
        log.warning("needs_restart", key=item.key, running=item.running, stored=item.stored,
                    reason="needs a restart: the running value is kept")

"""One key=value line per event, to the system log under facility mail.

Values are quoted when they hold a blank, a quote, '=' or a control
character; control characters and non-ASCII bytes from a sender are escaped,
so a client can never write a line of its own into the log.
"""

from __future__ import annotations

import syslog
from typing import Callable, Optional

_PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:/@[]<>+,*()?!#%&~^|{}$;'`")

# Tests replace this to collect the lines instead of sending them to syslog.
_sink: Optional[Callable[[int, str], None]] = None
_opened = False


def _open() -> None:
    global _opened
    if not _opened:
        # Its own tag: the daemon's lines stand apart from the launcher's
        # (tagged "tolvane"), for an operator and for the tests' log capture.
        syslog.openlog("tolvane-proxy", syslog.LOG_PID, syslog.LOG_MAIL)
        _opened = True


def set_sink(sink: Optional[Callable[[int, str], None]]) -> None:
    """Routes every line to `sink(priority, line)` (None: the system log)."""
    global _sink
    _sink = sink


def quote(value: object) -> str:
    """The value as it stands in a key=value line."""
    if value is None:
        return "-"
    if isinstance(value, bytes):
        text = value.decode("utf-8", "backslashreplace")
    else:
        text = str(value)
    if text and _PLAIN.issuperset(text):
        return text
    out = []
    for c in text:
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c < " " or c == "\x7f" or (c > "\x7e" and not c.isprintable()):
            out.append("\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def format_event(event: str, fields: dict[str, object]) -> str:
    return " ".join(["event=" + quote(event)] + ["%s=%s" % (key, quote(value)) for key, value in fields.items()])


def event(event_name: str, **fields: object) -> None:
    """Logs one event: `event=<name> key=value ...` in the order given."""
    log_at(syslog.LOG_INFO, event_name, fields)


def log_at(priority: int, event_name: str, fields: dict[str, object]) -> None:
    line = format_event(event_name, fields)
    if _sink is not None:
        _sink(priority, line)
        return
    _open()
    syslog.syslog(priority, line)


def warning(event_name: str, **fields: object) -> None:
    log_at(syslog.LOG_WARNING, event_name, fields)


def error(event_name: str, **fields: object) -> None:
    log_at(syslog.LOG_ERR, event_name, fields)

"""One key=value line per event, to where the setting log_target says.

`syslog` (the default): the system log, facility mail, tag tolvane-proxy.
The lines reach /dev/log as syslog(3) sends them (the same header, the same
reconnection, the same silence about a line it cannot hand over), but the
lines a turn of the event loop logs leave together at its end: a lone
datagram wakes the sleeping log daemon, and that wake-up costs the sender
more than the line itself. A line is lost without a word when the socket
does not take it, so the daemon checks at start that the socket answers;
when it does not, the lines go to <db_path>/tolvane-proxy.log instead and
`start` says so on the terminal. `stderr` and `file:PATH`: one line each,
as a syslog line reads, with the local time and its offset:

    2026-12-15T05:00:00+00:00 tolvane-proxy[1234]: event=started port=25 pid=1234 cap=1002

Values are quoted when they hold a blank, a quote, '=' or a control
character; control characters and non-ASCII bytes from a sender are escaped,
so a client can never write a line of its own into the log.
"""

from __future__ import annotations

import asyncio
import datetime
import errno
import os
import socket
import stat
import syslog
import threading
import time
from typing import Callable, Optional, cast

from .settings import LOG_FILE, LOG_STDERR, LOG_SYSLOG

_PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:/@[]<>+,*()?!#%&~^|{}$;'`")

TAG = "tolvane-proxy"
# The socket syslog(3) writes to; the C library names no other.
SYSLOG_SOCKET = "/dev/log"
# The lines' file in the store when the system log cannot be reached.
FALLBACK_NAME = "tolvane-proxy.log"
# How long the check at start waits for a stream socket's listener.
_PROBE_WAIT_S = 2.0

# Tests replace this to collect the lines instead of sending them to syslog;
# the daemon sets it to write to standard error or a file.
_sink: Optional[Callable[[int, str], None]] = None


def set_sink(sink: Optional[Callable[[int, str], None]]) -> None:
    """Routes every line to `sink(priority, line)` (None: the system log)."""
    global _sink
    _sink = sink


def quote(value: object) -> str:
    """The value as it stands in a key=value line."""
    text: str
    if value.__class__ is str:  # most values: no conversion to make
        text = cast(str, value)
    elif value is None:
        return "-"
    elif isinstance(value, bytes):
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
    return "event=" + quote(event) + "".join([" " + key + "=" + quote(value) for key, value in fields.items()])


def event(event_name: str, **fields: object) -> None:
    """Logs one event: `event=<name> key=value ...` in the order given."""
    log_at(syslog.LOG_INFO, event_name, fields)


def log_at(priority: int, event_name: str, fields: dict[str, object]) -> None:
    line = format_event(event_name, fields)
    if _sink is not None:
        _sink(priority, line)
        return
    _system_log.log(priority, line)


def batch_on(loop: Optional[asyncio.AbstractEventLoop]) -> None:
    """From now on the lines logged in `loop`'s thread wait for the end of
    the loop's turn and leave together; None: each line leaves at once
    again, after those still waiting."""
    _system_log.batch_on(loop)


def warning(event_name: str, **fields: object) -> None:
    log_at(syslog.LOG_WARNING, event_name, fields)


def error(event_name: str, **fields: object) -> None:
    log_at(syslog.LOG_ERR, event_name, fields)


# ----- the system log -----

_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


class _SystemLog:
    """The lines' way to the log daemon at `path`, as syslog(3) takes it:
    a datagram socket, or a stream socket (each line then ends in a NUL)
    when the daemon listens on one; a send that fails closes the socket and
    is tried once more on a new one; a line that fails again is dropped.
    Each line carries the header "<PRI>Mmm dd hh:mm:ss TAG[PID]: ", facility
    mail, the local time and this process's pid, as openlog(TAG, LOG_PID,
    LOG_MAIL) makes syslog(3) write it."""

    def __init__(self, path: str = SYSLOG_SOCKET) -> None:
        self.path = path
        self._sock: Optional[socket.socket] = None
        self._stream = False
        self._lock = threading.Lock()        # the socket: the records writer's thread logs too
        self._pid = os.getpid()
        self._second = -1                    # the second _stamp is of
        self._stamp = ""
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._loop_thread = 0
        self._waiting: list[bytes] = []      # the loop's turn's lines, in order
        os.register_at_fork(after_in_child=self._forked)

    def log(self, priority: int, line: str) -> None:
        now = int(time.time())
        if now != self._second:
            local = time.localtime(now)
            self._stamp = "%s %2d %02d:%02d:%02d" % (_MONTHS[local.tm_mon - 1], local.tm_mday, local.tm_hour,
                                                      local.tm_min, local.tm_sec)
            self._second = now
        data = ("<%d>%s %s[%d]: %s" % (syslog.LOG_MAIL | priority, self._stamp, TAG, self._pid, line)
                ).encode("utf-8", "backslashreplace")
        loop = self._loop
        if loop is not None and threading.get_ident() == self._loop_thread and not loop.is_closed():
            if not self._waiting:
                loop.call_soon(self.flush)
            self._waiting.append(data)
            return
        self._send([data])

    def batch_on(self, loop: Optional[asyncio.AbstractEventLoop]) -> None:
        self.flush()
        self._loop = loop
        self._loop_thread = threading.get_ident()

    def flush(self) -> None:
        waiting, self._waiting = self._waiting, []
        if waiting:
            self._send(waiting)

    def _send(self, lines: list[bytes]) -> None:
        with self._lock:
            for data in lines:
                if not self._send_one(data):
                    self._close()
                    if not self._send_one(data):
                        self._close()  # the next line tries a new socket; this one is dropped

    def _send_one(self, data: bytes) -> bool:
        if self._sock is None and not self._connect():
            return False
        assert self._sock is not None
        try:
            if self._stream:
                self._sock.sendall(data + b"\0")
            else:
                self._sock.send(data)
        except OSError:
            return False
        return True

    def _connect(self) -> bool:
        try:
            self._sock = connect_log_socket(self.path)
        except OSError:
            return False
        self._stream = self._sock.type == socket.SOCK_STREAM
        return True

    def _close(self) -> None:
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def _forked(self) -> None:
        # The parent's waiting lines are the parent's to send; the socket
        # may be shared, as syslog(3) shares it, but the header's pid is now
        # this process's.
        self._lock = threading.Lock()
        self._pid = os.getpid()
        self._waiting = []
        self._loop = None


_system_log = _SystemLog()


# ----- the target -----

def connect_log_socket(path: str, timeout: Optional[float] = None) -> socket.socket:
    """A socket connected to the log daemon at `path` the way syslog(3)
    connects: a datagram socket, and a stream socket when the daemon listens
    on one. Raises OSError (the connect's, or one saying the socket is of
    neither kind)."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        sock = socket.socket(socket.AF_UNIX, kind | socket.SOCK_CLOEXEC)
        sock.settimeout(timeout)
        try:
            sock.connect(path)
        except OSError as error:
            sock.close()
            if error.errno == errno.EPROTOTYPE:
                continue
            raise
        return sock
    raise OSError(errno.EPROTOTYPE, "not a datagram or stream socket")


def syslog_unreachable(path: str = SYSLOG_SOCKET) -> Optional[str]:
    """Why a line for the system log socket at `path` would be lost, or None
    when it would arrive."""
    try:
        connect_log_socket(path, _PROBE_WAIT_S).close()
    except OSError as error:
        return error.strerror or str(error)
    return None


def choose_target(log_target: str, db_path: str, socket_path: str = SYSLOG_SOCKET) -> tuple[str, Optional[str]]:
    """Where the lines go for the setting `log_target`, and the warning for
    the terminal when that is not where the setting says: `syslog` with no
    log daemon at `socket_path` becomes a file in the store, so that no line
    is lost unseen."""
    if log_target != LOG_SYSLOG:
        return log_target, None
    reason = syslog_unreachable(socket_path)
    if reason is None:
        return LOG_SYSLOG, None
    path = os.path.join(db_path, FALLBACK_NAME)
    return LOG_FILE + path, "warning: no system log at %s (%s): log lines go to %s" % (socket_path, reason, path)


def open_target(target: str) -> None:
    """Sends every line from now on to `target`: LOG_SYSLOG, LOG_STDERR
    (descriptor 2) or LOG_FILE + path. Raises OSError (with the path as its
    filename) when the file cannot be opened."""
    if target == LOG_SYSLOG:
        set_sink(None)
    elif target == LOG_STDERR:
        set_sink(_LineWriter(2))
    else:
        set_sink(_LineWriter(open_file(target[len(LOG_FILE):])))


def open_file(path: str) -> int:
    """The descriptor of the log file at `path`, opened to append (created
    with mode 0640 less the umask); only a regular file is taken."""
    # Safety: O_NOFOLLOW, because the file's directory may be writable by
    # others (the store is the daemon user's): a symbolic link planted as the
    # file would make the daemon append to whatever file it names.
    # O_NONBLOCK: a FIFO planted there fails at once instead of holding the
    # start until some reader opens it (on a regular file it changes nothing).
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(path, flags, 0o640)
    except OSError as error:
        if error.errno == errno.ENXIO:  # a FIFO without a reader, or a socket
            raise OSError(errno.ENXIO, "not a regular file", path) from None
        raise
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError(errno.EINVAL, "not a regular file", path)
    return fd


class _LineWriter:
    """Writes each line, with its time, tag and pid, to one descriptor."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def __call__(self, priority: int, line: str) -> None:
        stamp = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
        data = ("%s %s[%d]: %s\n" % (stamp, TAG, os.getpid(), line)).encode("utf-8", "backslashreplace")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError:
            # A full disk or a closed standard error must not stop the mail:
            # the line is dropped, as syslog(3) drops one it cannot send.
            pass

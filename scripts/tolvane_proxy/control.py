"""The launcher's server actions: start, stop and status.

`start` binds the listening socket in the launcher's own process, so a port
in use is reported on the terminal; then a double fork makes the daemon,
which drops to the configured user, takes the server's lock, registers and
starts serving. The launcher's process waits on a pipe until the daemon says
it accepts connections, or why it could not, and only then returns. Before
"ready" the daemon may send warnings (one a line) for the launcher to print
on its standard error: a missing system log and where the lines go instead.

The lock is a POSIX record lock on <db_path>/tolvane.lock, held for the
daemon's life. The kernel answers who holds it, so `stop` and `status` never
trust a process id written in a file, and a record of a process that is gone
is recognised as stale whatever its pid now names.
"""

from __future__ import annotations

import asyncio
import errno
import fcntl
import os
import pwd
import signal
import socket
import sqlite3
import struct
import sys
import time
from typing import Any, Callable, Coroutine, NoReturn, Optional, TypeVar

# `server` brings in every module the daemon runs: all are loaded here,
# before the fork and the change of user.
from . import hub, log, metrics, records, server
from .store import c_integer, connect_read_only
from .settings import LOG_STDERR, LOOP_ASYNCIO, LOOP_UVLOOP, Settings, SettingsError, read_settings

READY = b"ready\n"
T = TypeVar("T")
# struct flock on x86_64 Linux: l_type, l_whence, l_start, l_len, l_pid.
_FLOCK = "hhxxxxqqixxxx"
# How long `start` waits for the daemon to say it accepts connections.
START_WAIT_S = 60.0


class ProxyError(RuntimeError):
    """A start or stop that failed; the text is the one-line reason."""


# ----- the lock -----

def lock_holder(path: str) -> Optional[int]:
    """The pid of the process holding the server's lock, or None."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ProxyError("cannot read %s: %s" % (path, error.strerror)) from None
    try:
        query = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, query)
        l_type, _, _, _, l_pid = struct.unpack(_FLOCK, answer)
        return None if l_type == fcntl.F_UNLCK else l_pid
    finally:
        os.close(fd)


def take_lock(path: str) -> int:
    """Takes the server's lock for this process's life; returns its
    descriptor (kept open). Raises ProxyError when another process holds it."""
    # Safety: O_NOFOLLOW, because the store directory may be writable by
    # others than root: a symbolic link planted as the lock file would make
    # the daemon truncate and write whatever file it names.
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        os.close(fd)
        if error.errno in (errno.EACCES, errno.EAGAIN):
            raise ProxyError("already running (pid %s)" % (lock_holder(path) or "?")) from None
        raise
    os.ftruncate(fd, 0)
    os.write(fd, b"%d\n" % os.getpid())
    return fd


# ----- start -----

def _settings(stored: dict[str, str]) -> Settings:
    try:
        return read_settings(stored)
    except SettingsError as error:
        raise ProxyError(str(error)) from None


def _account(settings: Settings) -> pwd.struct_passwd:
    """The account the daemon runs as. Root must name one: a mail proxy that
    parses what strangers send never runs as root."""
    if os.geteuid() == 0:
        if not settings.user:
            raise ProxyError("refusing to run as root: the setting user is not set")
        try:
            account = pwd.getpwnam(settings.user)
        except KeyError:
            raise ProxyError("unknown user %s" % settings.user) from None
        if account.pw_uid == 0:
            raise ProxyError("refusing to run as root: user %s is root" % settings.user)
        return account
    account = pwd.getpwuid(os.geteuid())
    if settings.user and settings.user != account.pw_name:
        raise ProxyError("cannot run as %s: not started as root" % settings.user)
    return account


def listen(settings: Settings) -> socket.socket:
    """The listening socket on public_ip (every address when unset)."""
    host = settings.public_ip
    candidates: list[tuple[socket.AddressFamily, tuple[str, int]]] = []
    if host is None:
        if socket.has_ipv6:
            candidates.append((socket.AF_INET6, ("::", settings.port)))
        candidates.append((socket.AF_INET, ("0.0.0.0", settings.port)))
    else:
        try:
            infos = socket.getaddrinfo(host, settings.port, type=socket.SOCK_STREAM, flags=socket.AI_NUMERICSERV)
        except socket.gaierror as error:
            raise ProxyError("cannot listen on %s: %s" % (host, error.strerror)) from None
        candidates = [(info[0], (str(info[4][0]), int(info[4][1]))) for info in infos]
    failure: Optional[OSError] = None
    for family, address in candidates:
        sock = socket.socket(family, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6 and host is None:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            sock.bind(address)
            sock.listen(1024)
            sock.setblocking(False)
            return sock
        except OSError as error:
            sock.close()
            failure = failure or error
            if error.errno == errno.EADDRINUSE:
                break
    assert failure is not None
    raise ProxyError("cannot listen on %s port %d: %s" % (host or "every address", settings.port,
                                                          failure.strerror or failure))


def start(**stored: str) -> None:
    settings = _settings(stored)
    if not settings.port:
        raise ProxyError("no port: the setting port is not set")
    account = _account(settings)
    loop_factory(settings.event_loop)  # a loop asked for and missing stops the start here
    holder = lock_holder(settings.lock_path)
    if holder:
        raise ProxyError("already running (pid %d)" % holder)
    listener = listen(settings)
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    first = os.fork()
    if first == 0:
        os.close(read_end)
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            _daemon(settings, account, listener, write_end)
        finally:
            os._exit(1)
    os.close(write_end)
    listener.close()
    os.waitpid(first, 0)
    answer = _read_answer(read_end)
    if answer != READY and not answer.endswith(b"\n" + READY):
        text = answer.decode("utf-8", "replace").strip() or "the server ended before it accepted connections"
        raise ProxyError(text)
    for warning in answer[:-len(READY)].decode("utf-8", "replace").splitlines():
        print(warning, file=sys.stderr)
    holder = lock_holder(settings.lock_path)
    print("Mail proxy started on port %d (pid %s)." % (settings.port, holder or "?"))


def _read_answer(fd: int) -> bytes:
    import select
    answer = b""
    deadline = time.monotonic() + START_WAIT_S
    try:
        while len(answer) < 4096:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return b"the server did not report ready within %d s" % START_WAIT_S
            piece = os.read(fd, 4096)
            if not piece:
                break
            answer += piece
    finally:
        os.close(fd)
    return answer


def _daemon(settings: Settings, account: pwd.struct_passwd, listener: socket.socket, report: int) -> None:
    """The daemon's life; never returns."""
    ready_sent = False

    def say(data: bytes) -> None:
        nonlocal ready_sent
        if not ready_sent:
            ready_sent = True
            try:
                os.write(report, data)
            finally:
                os.close(report)

    try:
        os.chdir("/")
        # Safety: spooled messages and new store files hold other people's
        # mail: never readable or writable by every user of the machine.
        os.umask(0o027)
        null = os.open(os.devnull, os.O_RDWR)
        # log_target stderr: the launcher's standard error stays the
        # daemon's, for a supervisor that collects it.
        for fd in (0, 1) if settings.log_target == LOG_STDERR else (0, 1, 2):
            os.dup2(null, fd)
        if null > 2:
            os.close(null)
        low = 3
        for fd in sorted({listener.fileno(), report}):
            os.closerange(low, fd)
            low = fd + 1
        os.closerange(low, os.sysconf("SC_OPEN_MAX"))
        _drop_privileges(account)
        _check_store(settings, account)
        warnings = _open_log(settings)
        lock = take_lock(settings.lock_path)
        scrapes = _metrics_listener(settings)
        records.register(settings.db_path)
        if settings.workers > 1:
            def answer_launcher(answer: bytes) -> None:
                say(warnings + answer if answer.endswith(READY) else answer)
            # The workers must not keep the launcher's pipe open: it reads
            # the answer up to its end.
            status = hub.Hub(settings, settings.workers, lambda now, link: _worker(now, listener, link),
                             answer_launcher, [report], scrapes).run()
            _end(settings, status, lock)
        proxy = server.Server(settings, listener, metrics_listener=scrapes)
        unread = proxy.load()
        if unread is not None:
            warnings += _lists_warning(unread)
    except BaseException as failure:
        say(("%s\n" % _reason(failure)).encode("utf-8", "replace"))
        os._exit(1)
    status = 0
    try:
        run_loop(settings, proxy.serve(lambda: say(warnings + READY)))
    except BaseException as failure:
        log.error("server_failed", reason=_reason(failure))
        say(("%s\n" % _reason(failure)).encode("utf-8", "replace"))
        status = 1
    _end(settings, status, lock)


def _metrics_listener(settings: Settings) -> Optional[socket.socket]:
    """The metrics endpoint's socket, bound as the daemon's user (hence a
    port above 1023); None without metrics_listen."""
    if settings.metrics_listen is None:
        return None
    try:
        return metrics.listen(settings.metrics_listen)
    except OSError as error:
        raise ProxyError("cannot listen on metrics_listen %s: %s"
                         % (metrics.describe_address(settings.metrics_listen), error.strerror or error)) from None


def _end(settings: Settings, status: int, lock: int) -> NoReturn:
    """The daemon's last step: its records removed, then the lock."""
    try:
        records.unregister(settings.db_path)
    except sqlite3.Error as error:
        log.error("unregister_failed", reason=str(error))
    # The lock goes with the process: `stop` sees it free only once the
    # daemon has ended.
    del lock
    os._exit(status)


def loop_factory(choice: str) -> Optional[Callable[[], asyncio.AbstractEventLoop]]:
    """The event loop for the setting event_loop: uvloop's (less CPU per
    message) when installed and not refused, else None for asyncio's own.
    Raises ProxyError when uvloop is asked for and missing."""
    if choice == LOOP_ASYNCIO:
        return None
    try:
        import uvloop
    except ImportError:
        if choice == LOOP_UVLOOP:
            raise ProxyError("setting event_loop = uvloop: uvloop is not installed (Debian: python3-uvloop)") \
                from None
        return None
    return uvloop.new_event_loop


def run_loop(settings: Settings, main: Coroutine[Any, Any, T]) -> T:
    """Runs `main` to its end on the event loop event_loop chooses."""
    with asyncio.Runner(loop_factory=loop_factory(settings.event_loop)) as runner:
        return runner.run(main)


def _lists_warning(unread: str) -> bytes:
    return ("warning: the lists could not be read (%s): clients are answered 421 until they are\n"
            % unread).encode("utf-8", "replace")


def _worker(settings: Settings, listener: socket.socket, link_socket: socket.socket) -> int:
    """A worker's life, in a process forked by the hub: the same server as
    the daemon's alone, its records and slot counts kept by the hub."""

    async def life() -> int:
        link = hub.HubLink(link_socket)
        await link.start()
        try:
            proxy = server.Server(settings, listener, link)
            unread = proxy.load()
        except Exception as failure:
            link.send({"t": "failed", "reason": _reason(failure)})
            await link.drain()
            return 1
        warning = None if unread is None else _lists_warning(unread).decode("utf-8", "replace").rstrip("\n")
        try:
            await proxy.serve(lambda: link.send({"t": "ready", "warning": warning}))
        except Exception as failure:
            log.error("server_failed", reason=_reason(failure))
            return 1
        finally:
            await link.drain()
        return 0

    return run_loop(settings, life())


def _reason(failure: BaseException) -> str:
    if isinstance(failure, (ProxyError, SettingsError)):
        return str(failure)
    if isinstance(failure, sqlite3.Error):
        return "store: %s" % failure
    if isinstance(failure, OSError) and failure.filename:
        return "%s: %s" % (failure.filename, failure.strerror)
    return str(failure) or type(failure).__name__


def _drop_privileges(account: pwd.struct_passwd) -> None:
    if os.geteuid() != 0:
        return
    os.setgroups([])
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)
    os.environ["HOME"] = account.pw_dir
    os.environ["USER"] = os.environ["LOGNAME"] = account.pw_name


def _open_log(settings: Settings) -> bytes:
    """Sends the log lines where log_target says (or to the store when the
    system log is missing); returns the warnings for the launcher's terminal,
    one a line."""
    # Opened after the change of user, with that user's rights only: the
    # store, where log_target is kept, is writable by that user, so a file
    # opened as root would let the user append to any file of the machine.
    # A file in a directory the user may not write is created beforehand by
    # the administrator, owned by the user. The check of the system log runs
    # as the user too, who must be allowed to send to its socket.
    target, warning = log.choose_target(settings.log_target, settings.db_path)
    try:
        log.open_target(target)
    except OSError as error:
        raise ProxyError("cannot open the log file %s: %s" % (error.filename, error.strerror)) from None
    return b"" if warning is None else warning.encode("utf-8", "replace") + b"\n"


def _check_store(settings: Settings, account: pwd.struct_passwd) -> None:
    """The store must be writable by the daemon's user: the records, the
    lock and the spool live there."""
    paths = [settings.db_path] + [os.path.join(settings.db_path, name + ".db") for name in ("sessions", "statistic")]
    for path in paths:
        if not os.access(path, os.W_OK):
            raise ProxyError("store %s is not writable by user %s" % (path, account.pw_name))


# ----- stop -----

def stop(**stored: str) -> None:
    settings = _settings(stored)
    pid = lock_holder(settings.lock_path)
    if not pid:
        print("The mail proxy is not running.")
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    wait = settings.timeout + 5
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if lock_holder(settings.lock_path) != pid:
            print("Mail proxy stopped (pid %d)." % pid)
            return
        time.sleep(0.05)
    raise ProxyError("the mail proxy (pid %d) did not stop within %d s" % (pid, wait))


# ----- status -----

def display_status(**stored: str) -> None:
    settings = _settings(stored)
    holder = lock_holder(settings.lock_path)
    now = time.time()
    try:
        db = connect_read_only(settings.db_path, "sessions")
        try:
            apps = db.execute("select id, pid, ppid, sstamp, lastamp, comment from apps order by rowid").fetchall()
            rows = db.execute("select sid, key, val from session order by rowid").fetchall()
        finally:
            db.close()
    except sqlite3.Error as error:
        raise ProxyError("cannot read %s: %s" % (os.path.join(settings.db_path, "sessions.db"), error)) from None
    if not apps and not holder:
        print("The mail proxy is not running.")
        return
    if holder and not any(c_integer(app[1]) == holder for app in apps):
        print("Running: pid %d holds the lock but has no process record." % holder)
    for app_id, pid, ppid, sstamp, lastamp, comment in apps:
        alive = holder is not None and c_integer(pid) == holder
        age = now - c_integer(lastamp)
        print("Process %s pid %s: %s, started %s, last heartbeat %.0f s ago (%s)"
              % (app_id, pid, "alive" if alive else "stale", _when(c_integer(sstamp)), max(age, 0), comment))
    sessions: dict[str, dict[str, str]] = {}
    for sid, key, val in rows:
        sessions.setdefault(str(sid), {})[str(key)] = str(val)
    print("Sessions: %d" % len(sessions))
    for sid, fields in sessions.items():
        print("  %s %s" % (sid, " ".join("%s=%s" % (key, log.quote(value)) for key, value in fields.items())))
    _print_counters(settings, now)


def _when(stamp: int) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(stamp))


def _print_counters(settings: Settings, now: float) -> None:
    since = int(now) // records.SLOT_SECONDS * records.SLOT_SECONDS - records.SLOT_SECONDS
    try:
        db = connect_read_only(settings.db_path, "statistic")
        try:
            counters = db.execute("select key, sum(value) from slot_stat where slot_type = 'minute' and begin >= ?"
                                  " group by key order by key", (since,)).fetchall()
        finally:
            db.close()
    except sqlite3.Error as error:
        print("Counters: cannot read statistic.db: %s" % error)
        return
    print("Last minute: %s" % (", ".join("%s %s" % (key, value) for key, value in counters) or "nothing counted"))

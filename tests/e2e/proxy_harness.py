"""Runs the mail proxy for real: a store, SMTP sinks and raw clients on loopback.

A ProxyStore is a store directory that the proxy's user can reach (the user
nobody when the tests run as root, since a proxy refuses to run as root), a
configuration imported with the built launcher, and start/stop/status through
`tolvane -S/-H/-C` with the shipped script module on PYTHONPATH. A Sink is a
real SMTP server (aiosmtpd) that keeps every message it accepts; a Client is a
raw socket bound to a chosen loopback source address, so each test speaks the
exact bytes it means and sees the exact bytes it gets.
"""

import os
import pwd
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BUILD_DIR, SOURCE_DIR, TOLVANE

SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
sys.path.insert(0, SCRIPTS)
from tolvane_proxy.control import lock_holder  # noqa: E402 (the proxy's own pure parts)


# Ports for the tests' listeners come from below the kernel's range of
# source ports: a port the kernel hands out (bind to port 0) is one an
# outgoing connection of a test running meanwhile may take as its source
# port before the listener binds it (doctor then rightly reports it in use).
_LISTEN_PORTS_FROM = 20000
_pick = random.Random(os.urandom(16))


def _source_ports_from():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            return int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def free_port():
    """A port on 127.0.0.1 that nothing holds now."""
    below = _source_ports_from()
    for _ in range(200 if below > _LISTEN_PORTS_FROM + 1000 else 0):
        port = _pick.randrange(_LISTEN_PORTS_FROM, below)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proxy_user():
    """The account the proxy runs as in tests."""
    if os.geteuid() == 0:
        return "nobody"
    return pwd.getpwuid(os.geteuid()).pw_name


class ProxyStore:
    def __init__(self, test, settings=None, sections=""):
        self.root = tempfile.mkdtemp(prefix="tolvane-proxy-")
        test.addCleanup(shutil.rmtree, self.root, True)
        test.addCleanup(self.stop_quietly)
        os.chmod(self.root, 0o755)
        self.db = os.path.join(self.root, "db")
        os.mkdir(self.db)
        self.port = free_port()
        values = {"port": self.port, "public_ip": "127.0.0.1", "db_path": self.db, "user": proxy_user(),
                  "timeout": 10, "enable_rbl": 0, "enable_dul": 0, "enable_rss": 0, "max_conn": 0,
                  "hostname": "proxy.test",
                  # One process, as the tests of single sessions expect (one
                  # pid in the log); tests/e2e/test_proxy_workers.py runs more.
                  "workers": 1}
        values.update(settings or {})
        # Settings the import does not know go straight into the config table.
        known = {"port", "public_ip", "db_path", "user", "timeout", "policy", "transparent", "max_conn",
                 "session_alarm", "buffer_size", "max_buffer", "enable_rbl", "enable_dul", "enable_rss",
                 "deep_scan", "pattern"}
        lines = ["%s = %s" % (k, _conf_value(v)) for k, v in values.items() if k in known and v is not None]
        conf = os.path.join(self.root, "tolvane.conf")
        with open(conf, "w") as out:
            out.write("system {\n    %s\n}\n%s\n" % ("\n    ".join(lines), sections))
        result = self.launcher("-i", "-f", conf)
        if result.returncode != 0:
            raise AssertionError("import failed: %s %s" % (result.stdout, result.stderr))
        extra = [(k, str(v)) for k, v in values.items() if k not in known and v is not None]
        if extra:
            with sqlite3.connect(os.path.join(self.db, "system.db")) as db:
                db.executemany("insert into config (key, value) values (?, ?)", extra)
        self.give_to_proxy_user()

    def give_to_proxy_user(self):
        account = pwd.getpwnam(proxy_user())
        for name in os.listdir(self.db) + [""]:
            os.chown(os.path.join(self.db, name), account.pw_uid, account.pw_gid)

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONHOME", "PYTHONPATH")}
        env["PYTHONPATH"] = SCRIPTS
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env.update(extra or {})
        return env

    def launcher(self, *args, timeout=60):
        return subprocess.run([TOLVANE, "-d", self.db] + list(args), env=self.env(), capture_output=True,
                              text=True, errors="surrogateescape", timeout=timeout, cwd=self.root)

    def start(self):
        result = self.launcher("-S")
        for _ in range(3):
            # Another test may have taken the free port in the meantime.
            if result.returncode == 0 or "Address already in use" not in result.stderr:
                break
            self.port = free_port()
            self.execute("system", "update config set value = ? where key = 'port'", (str(self.port),))
            result = self.launcher("-S")
        if result.returncode != 0:
            raise AssertionError("start failed (%d): %s %s" % (result.returncode, result.stdout, result.stderr))
        return result

    def stop(self):
        return self.launcher("-H")

    def stop_quietly(self):
        pid = self.pid()
        if pid:
            self.stop()

    def status(self):
        return self.launcher("-C")

    def pid(self):
        """The pid holding the server's lock (the kernel's answer), or None."""
        return lock_holder(os.path.join(self.db, "tolvane.lock"))

    def query(self, name, sql, args=()):
        with sqlite3.connect(os.path.join(self.db, name + ".db"), timeout=5) as db:
            return db.execute(sql, args).fetchall()

    def execute(self, name, sql, args=()):
        with sqlite3.connect(os.path.join(self.db, name + ".db"), timeout=5) as db:
            db.execute(sql, args)

    def decisions(self, client=None):
        """(check, verdict) rows of `stat`, oldest first, waiting for the
        records writer to catch up."""
        time.sleep(0.6)
        sql = "select key, value from stat" + (" where client = ?" if client else "") + " order by rowid"
        return self.query("statistic", sql, (client,) if client else ())

    def query_when_written(self, sql, rows, seconds=10):
        """Runs a statistic.db query until it returns `rows` rows (the
        records writer works in batches)."""
        deadline = time.monotonic() + seconds
        while True:
            found = self.query("statistic", sql)
            if len(found) >= rows or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def send_message(self, body, client="127.0.0.2"):
        """One message through the proxy (the envelope must be accepted);
        returns the final reply to the data."""
        with self.client(client) as smtp:
            assert smtp.code() == 220
            smtp.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\n")
            smtp.reply()
            codes = [smtp.code() for _ in range(3)]
            assert codes == [250, 250, 354], codes
            smtp.send(body + b".\r\nQUIT\r\n")
            return smtp.reply()

    def client(self, source="127.0.0.1", timeout=15):
        return Client(("127.0.0.1", self.port), source, timeout)


def _conf_value(value):
    return str(value) if isinstance(value, int) else '"%s"' % value


class Client:
    """A raw SMTP client: send bytes, read whole replies."""

    def __init__(self, address, source, timeout):
        self.sock = socket.create_connection(address, timeout=timeout, source_address=(source, 0))
        self.data = b""

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """One whole reply (all its lines, with CRLFs); b"" at the close."""
        out = b""
        while True:
            while b"\n" not in self.data:
                piece = self.sock.recv(65536)
                if not piece:
                    rest, self.data = self.data, b""
                    return out + rest
                self.data += piece
            line, _, self.data = self.data.partition(b"\n")
            out += line + b"\n"
            if line[3:4] != b"-":
                return out

    def starttls(self, context, server_hostname="proxy.test"):
        """The client's side of a TLS handshake on this connection; returns
        what the server had sent in plaintext that was not read yet."""
        leftover, self.data = self.data, b""
        self.sock = context.wrap_socket(self.sock, server_hostname=server_hostname)
        return leftover

    def code(self):
        reply = self.reply()
        return int(reply[:3]) if reply[:3].isdigit() else None

    def closed(self):
        """True when the proxy closed the connection (after what was read)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Sink:
    """A real SMTP server on loopback that keeps each message it accepts
    (envelope sender, recipients, the content as received, after the
    transfer's dot-stuffing is undone). `refuse` maps a recipient to the
    exact reply line it gets; `idle_timeout` is how long it keeps a silent
    connection."""

    def __init__(self, test, refuse=None, size_limit=33554432, port=None, idle_timeout=300, tls_context=None,
                 require_starttls=False):
        from aiosmtpd.controller import Controller
        self.messages = []
        self.tls = []  # for each message: whether its session had started TLS
        self.refuse = refuse or {}
        self.ready = threading.Event()
        sink = self

        class Handler:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                if address in sink.refuse:
                    return sink.refuse[address]
                envelope.rcpt_tos.append(address)
                return "250 2.1.5 OK"

            async def handle_DATA(self, server, session, envelope):
                sink.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
                sink.tls.append(session.ssl is not None)
                return "250 2.0.0 Queued as %d" % len(sink.messages)

        for attempt in range(3):
            self.port = port or free_port()
            self.controller = Controller(Handler(), hostname="127.0.0.1", port=self.port,
                                         data_size_limit=size_limit, ready_timeout=10, timeout=idle_timeout,
                                         tls_context=tls_context, require_starttls=require_starttls)
            try:
                self.controller.start()
                break
            except OSError:  # the free port was taken in the meantime
                if port or attempt == 2:
                    raise
        test.addCleanup(self.controller.stop)

    def wait_for(self, count, seconds=10):
        deadline = time.monotonic() + seconds
        while len(self.messages) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.messages


class ScriptedDestination:
    """A destination server that answers by a script: `respond(verb, line,
    conn, stream)` returns the bytes to send for each command line (verb
    upper case, four letters), or None to close the connection there; it may
    also write to `conn` and read from `stream` itself. Serves `connections`
    connections one after the other (`serving` is the number of the one
    being served, from 0); every command line it read is in `seen`, and
    those of each connection in `seen_by`."""

    def __init__(self, test, respond, connections=1):
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        test.addCleanup(self.listener.close)
        self.seen = []
        self.seen_by = []
        self.serving = -1
        self.respond = respond
        self.connections = connections
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        for _ in range(self.connections):
            try:
                conn, _ = self.listener.accept()
            except OSError:  # closed at the test's end
                return
            self.serving += 1
            self.seen_by.append([])
            with conn:
                stream = conn.makefile("rb")
                conn.sendall(b"220 dest ESMTP\r\n")
                for line in stream:
                    self.seen.append(line)
                    self.seen_by[-1].append(line)
                    answer = self.respond(line[:4].upper(), line, conn, stream)
                    if answer is None:
                        break
                    conn.sendall(answer)


def children(pid):
    """The pids of the live processes whose parent is `pid` (a hub's
    workers)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return sorted(found)


def dyn_dst(port, clientip="*", transparent=1):
    """A dyn_dst section to 127.0.0.1:`port` for `clientip`; `transparent`
    None leaves that option out, so the proxy's setting decides for the row."""
    own = "" if transparent is None else " transparent = %d" % transparent
    return 'dyn_dst "%s" { clientip = "%s" serverip = "127.0.0.1" serverport = %d%s }\n' % (
        clientip, clientip, port, own)


class ProxyTestCase(unittest.TestCase):
    pass

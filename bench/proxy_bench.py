"""Times the mail proxy against Postfix's smtp-source and smtp-sink in one run.

Three cases, each with 20 sessions in parallel: 1 KB messages with a new
connection each, 1 KB messages on persistent sessions, 100 KB messages on
persistent sessions. Every round sends each case once straight to the sink
(the peer) and once through the proxy, in turn; the figures are the medians
of the rounds after one warm-up. The client is not on the white list (the
store's 127.0.0.1 row is deleted, since smtp-source cannot choose its source
address), block lists are off and a few content patterns are stored, so each
message goes through the checks a stranger's mail meets.

Besides the rates: errors (smtp-source's status and output, the sink's
message count), the daemon's CPU time per message (/proc/<pid>/stat), and
its RSS and open descriptors before and after 10,000 more sessions.

  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] [--rounds 5] [--soak 10000]
  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] --profile   # where the daemon's time goes
  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] --baseline /tmp/base/scripts
  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] --tls [--rounds 5]   # the TLS rows alone
  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] --milter [--rounds 5]   # the milter rows alone
  /usr/bin/python3 bench/proxy_bench.py [BUILD_DIR] --profile --milter-mode every   # a daemon asking a milter

With --baseline DIR (another checkout's scripts directory, e.g. from `git
worktree add /tmp/base HEAD~3`) a second daemon runs the proxy of DIR
("before") beside the one of this checkout ("after"), both delivering to the
same sink; every round runs each case direct, before and after, the order
reversed every other round. The table then shows both rates, after/before
(the median of the rounds' own ratios), both CPU times per message, and
whether every after/before is >= 0.95 (no slowdown over 5%). The soak and
memory readings are of the "after" daemon only. Before timing, each side's
launcher is run once with PYTHONVERBOSE=1 to check that it loads `tolvane`
and `tolvane_proxy` from the directory meant for it.

--workers N and --event-loop auto|asyncio|uvloop set those settings of this
checkout's proxy (1 and auto by default); the CPU time of a proxy with
workers counts its hub and every worker.

With --matrix, this checkout's proxy under five settings, each in a
daemon of its own, all delivering to the one sink: workers 1 and 2, each
with uvloop and with asyncio's own loop, and workers 2 with uvloop behind a
real HAProxy (`send-proxy-v2`, `proxy_protocol_from = 127.0.0.1`); with
--baseline the proxy of DIR runs beside them. Every round runs each case
direct and through every daemon, the order reversed every other round. One
row per daemon: each case's rate, its share of the direct rate, the CPU
per message and its change against the baseline; then the goals
(workers=2 / workers=1 >= 1.7 on 1 KB persistent, the median of the
rounds' own ratios; the best 1 KB persistent rate >= 0.25x direct; CPU per
message at least 30% below the baseline's in every case) and how the CPU
divided between the workers of each daemon with two. About three minutes
with --rounds 3 on a machine with spare cores:

  /usr/bin/python3 bench/proxy_bench.py build --matrix --baseline /tmp/base/scripts --rounds 3

--cases new,persistent,100k picks cases (all three by default), for any
of the modes but --tls.

Goals on a 2-core machine: >= 300 connections/s, >= 500 msg/s persistent,
>= 200 msg/s at 100 KB, no errors, memory and descriptors flat, and at most
4x slower than direct in every case.

With --tls, the TLS rows alone: what STARTTLS on both legs costs the
daemon. smtp-source and smtp-sink speak no TLS, so the client is this
benchmark's own (asyncio and ssl, 20 sessions, 1 KB messages, every reply
checked) and the destinations are aiosmtpd, each in a process of its own.
Two cases: persistent sessions (STARTTLS once a session) and a new
connection for each message (a handshake on both legs for each). Every
round sends each case through two daemons in turn, the order reversed every
other round: plaintext on both legs (the client says no STARTTLS,
tls_upstream = none, a destination without TLS) and TLS on both legs (the
client's STARTTLS, tls_upstream = encrypt, a destination that requires
STARTTLS). Both daemons hold the same certificate, so their settings differ
in tls_upstream alone. The table shows both rates, the client's handshakes
per second, both daemons' CPU per message, and TLS/plaintext of the rates
and of the CPU (the medians of the rounds' own ratios). Goal: TLS on both
legs costs at most 2x the plaintext CPU per message on persistent sessions.

With --milter, the milter rows alone: the three cases above through four
daemons in turn, to the same smtp-sink: one without milters, two asking
the libmilter test milter (tests/e2e/milter_peer.py), each accepting every
message at its end: in its quiet mode (it gets every step and asks for no
reply before the end of a message through the negotiation's no-reply
flags) and in its every-step mode (it replies to every step: connect,
HELO, MAIL, RCPT, DATA, each header, end of headers, each body chunk), and
one asking OpenDKIM signing each message with a key made for the run. The CPU per message is the proxy
daemon's alone (the milters run in processes of their own). Goal: one
accepting milter (either of the two) costs at most 1.5x the CPU per
message of no milter.
"""

import argparse
import asyncio
import os
import pstats
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMTP_SOURCE = "/usr/sbin/smtp-source"
SMTP_SINK = "/usr/sbin/smtp-sink"
SESSIONS = 20
PROXY_NAME = "proxy.bench"


class Case:
    def __init__(self, name, size_bytes, messages, persistent, goal_per_s, unit):
        self.name = name
        self.size_bytes = size_bytes
        self.messages = messages      # per round and side
        self.persistent = persistent  # many messages per session (-d)
        self.goal_per_s = goal_per_s
        self.unit = unit              # what the rate counts

    def source_commands(self, port):
        """The smtp-source runs of one side, run at once: MATCHED_SESSIONS
        of the sessions send a subject a stored pattern matches, the others
        none; the messages are split between them in proportion."""
        matched = self.messages * MATCHED_SESSIONS // SESSIONS
        return [self._source_args(port, MATCHED_SESSIONS, matched, MATCHED_SUBJECT),
                self._source_args(port, SESSIONS - MATCHED_SESSIONS, self.messages - matched, None)]

    def _source_args(self, port, sessions, messages, subject):
        args = [SMTP_SOURCE, "-s", str(sessions), "-m", str(messages), "-l", str(self.size_bytes), "-N",
                "-M", "bench.test", "-f", "sender@bench.test", "-t", "rcpt@bench.test"]
        if subject:
            args += ["-S", subject]
        if self.persistent:
            args.append("-d")
        return args + ["127.0.0.1:%d" % port]


CASES = [
    Case("1 KB, new connection each", 1024, 2000, False, 300, "connections/s"),
    Case("1 KB, persistent sessions", 1024, 5000, True, 500, "msg/s"),
    Case("100 KB, persistent sessions", 102400, 1000, True, 200, "msg/s"),
]
# The names --cases takes, in the order of CASES.
CASE_NAMES = ("new", "persistent", "100k")

# Content patterns in the pattern language, each searched in every line of
# every message. The messages of MATCHED_SESSIONS sessions carry a subject
# that the tagging pattern matches (delivered with a tag header); the others
# match nothing and go through every search. None refuses a message, so the
# sink's count stays the number sent.
PATTERNS = "".join(
    'pattern "bench-%s" { clientip = "*" pattern = "%s" operation = %d }\n' % (name, text, op)
    for name, text, op in [("casino", "ARB <casino>", 2), ("watches", "ARB <cheap> ARB <watches>", 1),
                           ("lottery", "ARB <lottery>", 0), ("transfer", "ARB <wire> ARB <transfer>", 1)])
MATCHED_SUBJECT = "casino night"
MATCHED_SESSIONS = 4   # of SESSIONS

# With --profile, a script module `tolvane` put before the shipped one runs
# the shipped module and wraps the daemon's event loop in cProfile; the
# profile is written when the server stops. Only this benchmark loads it.
PROFILE_HOOK = '''
import importlib.util as _util
import os as _os

_spec = _util.spec_from_file_location("_tolvane_shipped", _os.environ["TOLVANE_BENCH_SHIPPED"])
_shipped = _util.module_from_spec(_spec)
_spec.loader.exec_module(_shipped)
globals().update({k: v for k, v in vars(_shipped).items() if not k.startswith("__")})

from tolvane_proxy import server as _server

_serve = _server.Server.serve


async def _profiled_serve(self, ready):
    import cProfile
    import time
    # CPU time of the event loop's thread: on a busy machine wall time would
    # charge every wait for a core to the system call that happened to wait.
    profile = cProfile.Profile(time.thread_time)
    profile.enable()
    try:
        await _serve(self, ready)
    finally:
        profile.disable()
        profile.dump_stats(_os.environ["TOLVANE_BENCH_PROFILE"])


_server.Server.serve = _profiled_serve
'''


class Cleanups:
    """Stands in for a test case towards the e2e harness's ProxyStore."""

    def __init__(self):
        self._calls = []

    def addCleanup(self, function, *args):
        self._calls.append((function, args))

    def run(self):
        while self._calls:
            function, args = self._calls.pop()
            try:
                function(*args)
            except Exception as failure:  # a failed cleanup must not hide the figures
                print("cleanup failed: %r" % failure, file=sys.stderr)


class SinkCounters:
    """A running smtp-sink and its counters (sess, quit, mesg), which it
    writes to standard output after every session, QUIT and message."""

    def __init__(self, cleanups, root, port):
        self.port = port
        self.path = os.path.join(root, "sink.out")
        args = [SMTP_SINK, "-c"]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]
        serve(cleanups, args + ["127.0.0.1:%d" % port, "1000"], self.path, port)

    def read(self):
        with open(self.path, "rb") as text:
            records = text.read().split(b"\r")
        # The last record may be half written; the one before it is whole.
        for record in reversed(records[:-1] or records):
            fields = dict(word.split(b"=", 1) for word in record.split() if b"=" in word)
            if b"mesg" in fields:
                return {k.decode(): int(v) for k, v in fields.items()}
        return {"sess": 0, "quit": 0, "mesg": 0}

    def messages_after(self, start, expected, seconds=5.0):
        """Messages the sink took since `start`, waiting up to `seconds`
        for `expected`."""
        deadline = time.monotonic() + seconds
        while True:
            got = self.read()["mesg"] - start
            if got >= expected or time.monotonic() > deadline:
                return got
            time.sleep(0.05)


class DevLogSink:
    """A system log that takes the daemons' lines and drops them, at
    /dev/log while the run lasts, when the machine has none: each proxy then
    logs as it would on a real system (through syslog, not to a fallback
    file, nor nowhere). Holds the lock the tests' log capture takes, so no
    test shares the socket."""

    LOCK = "/tmp/tolvane-test-devlog.lock"
    PATH = "/dev/log"

    def __init__(self, cleanups):
        import fcntl
        import socket
        import threading
        self.bound = False
        if os.path.lexists(self.PATH):
            return
        self._lock = open(self.LOCK, "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            self._sock.bind(self.PATH)
        except OSError:
            self._sock.close()
            self._lock.close()
            return
        os.chmod(self.PATH, 0o666)  # the daemons run as another user
        self.bound = True
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._drop, daemon=True)
        self._reader.start()
        cleanups.addCleanup(self._close)

    def _drop(self):
        self._sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                self._sock.recv(65536)
            except OSError:
                pass

    def _close(self):
        self._stop.set()
        self._reader.join(2)
        self._sock.close()
        os.unlink(self.PATH)
        self._lock.close()


def serve(cleanups, args, output, port):
    """Starts a server process, its output written to the file `output`
    and stopped by the cleanups; returns once `port` takes connections."""
    with open(output, "wb") as out:
        process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)

    def stop():
        process.terminate()
        process.wait(10)
    cleanups.addCleanup(stop)
    wait_for_port(port)


def wait_for_port(port, seconds=10.0):
    import socket
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def cpu_ticks(pid, thread=None):
    """utime + stime in clock ticks: of the process and all its threads
    (and of its worker processes, when it is a hub), or of one thread."""
    path = "/proc/%d/stat" % pid if thread is None else "/proc/%d/task/%d/stat" % (pid, thread)
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if thread is None:
        from proxy_harness import children
        ticks += sum(cpu_ticks(child) for child in children(pid))
    return ticks


def memory(pid):
    """(VmRSS in KB, open descriptors) of the process."""
    rss = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class DaemonClock:
    """Wall time and the daemon's CPU time from its making to read():
    (elapsed s, CPU s of the whole process, CPU s of its main thread). The
    daemon's main thread runs the event loop; the others write the records
    and run blocking look-ups. Without a pid, only the wall time."""

    def __init__(self, pid=None):
        self.pid = pid
        self.ticks = (cpu_ticks(pid), cpu_ticks(pid, pid)) if pid else (0, 0)
        self.started = time.perf_counter()

    def read(self):
        elapsed = time.perf_counter() - self.started
        if not self.pid:
            return elapsed, 0.0, 0.0
        hz = os.sysconf("SC_CLK_TCK")
        return (elapsed, (cpu_ticks(self.pid) - self.ticks[0]) / hz,
                (cpu_ticks(self.pid, self.pid) - self.ticks[1]) / hz)


class Run:
    """One smtp-source run: elapsed seconds, status, output, sink count."""

    def __init__(self, case, port, sink, pid=None):
        before = sink.read()["mesg"]
        clock = DaemonClock(pid)
        sources = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                   for args in case.source_commands(port)]
        outputs = [source.communicate(timeout=600)[0] for source in sources]
        self.elapsed, self.cpu_s, self.loop_cpu_s = clock.read()
        self.status = max(source.returncode for source in sources)
        self.output = b"".join(outputs).decode("utf-8", "replace").strip()
        self.sunk = sink.messages_after(before, case.messages)
        self.rate = case.messages / self.elapsed

    def errors(self, case):
        """What went wrong, as text ('' when nothing did)."""
        problems = []
        if self.status != 0 or self.output:
            problems.append("smtp-source status %d: %s" % (self.status, self.output[:200]))
        if self.sunk != case.messages:
            problems.append("sink took %d of %d" % (self.sunk, case.messages))
        return "; ".join(problems)


def make_store(cleanups, sink_port, env_extra=None, settings=None):
    from proxy_harness import ProxyStore, dyn_dst

    class BenchStore(ProxyStore):
        def env(self, extra=None):
            return super().env(dict(env_extra or {}, **(extra or {})))

    store = BenchStore(cleanups, dict({"hostname": PROXY_NAME}, **(settings or {})), dyn_dst(sink_port) + PATTERNS)
    # smtp-source always connects from 127.0.0.1: take it off the white list
    # so the client meets every check.
    store.execute("whitelist", "delete from iplist where ip = ?", ("127.0.0.1",))
    return store


def own_settings(args):
    """The settings --workers and --event-loop give this checkout's proxy."""
    return {"workers": args.workers, "event_loop": args.event_loop}


def list_verdicts(store):
    return dict(store.query_when_written("select value, count(*) from stat where key = 'list' group by value", 1))


def content_verdicts(store):
    """Content decisions of the messages (clean, or the action of a pattern
    that matched), and the share of messages a pattern matched."""
    found = dict(store.query_when_written("select value, count(*) from stat where key = 'content' group by value", 1))
    total = sum(found.values())
    matched = total - found.get("clean", 0)
    return "%s (patterns matched %.1f%% of %d messages)" % (
        ", ".join("%s=%d" % item for item in sorted(found.items())), 100.0 * matched / max(total, 1), total)


def script_files(store):
    """The source files the launcher loads the script module `tolvane` and
    the package tolvane_proxy from with this store's environment, as the
    interpreter's verbose import lines name them."""
    from proxy_harness import TOLVANE
    result = subprocess.run([TOLVANE, "-d", store.db, "-C"], env=store.env({"PYTHONVERBOSE": "1"}),
                            capture_output=True, text=True, errors="surrogateescape", timeout=60, cwd=store.root)
    files = set()
    for line in result.stderr.splitlines():
        if not line.startswith("# code object from "):
            continue
        path = line[len("# code object from "):].strip("'")
        folder, name = os.path.split(path)
        if os.path.basename(folder) == "__pycache__":  # tolvane.cpython-311.pyc stands for tolvane.py
            folder, name = os.path.dirname(folder), name.split(".")[0] + ".py"
        if name == "tolvane.py" or os.path.basename(folder) == "tolvane_proxy":
            files.add(os.path.realpath(os.path.join(folder, name)))
    return files


def check_scripts(store, scripts):
    """Ends the run unless the store's launcher loads `tolvane` and
    tolvane_proxy from `scripts` and nowhere else: a directory without them
    would silently fall back to an installed copy."""
    scripts = os.path.realpath(scripts)
    files = script_files(store)
    wanted = {os.path.join(scripts, "tolvane.py"), os.path.join(scripts, "tolvane_proxy", "__init__.py")}
    strays = sorted(path for path in files if not path.startswith(scripts + os.sep))
    if strays or not wanted <= files:
        sys.exit("the proxy meant to run from %s loads %s" % (scripts, ", ".join(sorted(files)) or "nothing"))
    return len(files)


def run_rounds(rounds, sides, sink, ports, pids):
    """One warm-up round and `rounds` more, each running every case on
    every side ("direct": straight to the sink; the others: to ports[side],
    timing pids[side]); returns the runs of the timed rounds by (case name,
    side) and the errors of all."""
    runs = {(case.name, side): [] for case in CASES for side in sides}
    errors = []
    for round_number in range(rounds + 1):
        for case in CASES:
            # The order turns round every other round, so a machine that gets
            # slower or faster during a round favours no side.
            for side in (sides if round_number % 2 else reversed(sides)):
                if side == "direct":
                    run = Run(case, sink.port, sink)
                else:
                    run = Run(case, ports[side], sink, pids[side])
                problem = run.errors(case)
                if problem:
                    errors.append("%s, %s, round %d: %s" % (case.name, side, round_number, problem))
                if round_number:
                    runs[(case.name, side)].append(run)
        print("round %d of %d done" % (round_number, rounds), file=sys.stderr, flush=True)
    return runs, errors


def measure(args, cleanups, root):
    from proxy_harness import SCRIPTS, free_port
    sink = SinkCounters(cleanups, root, free_port())
    # Both proxies deliver to the one sink: the runs take turns, so its count
    # tells each run's messages apart, and a difference between the two
    # proxies cannot come from a difference between their peers.
    stores = {}
    if args.baseline:
        stores["before"] = make_store(cleanups, sink.port, {"PYTHONPATH": args.baseline})
        stores["after"] = make_store(cleanups, sink.port, settings=own_settings(args))
    else:
        stores["proxy"] = make_store(cleanups, sink.port, settings=own_settings(args))
    pids = {}
    for side, store in stores.items():
        store.start()
        pids[side] = store.pid()
    if args.baseline:
        # With the daemons up, so the status run finds the store as the
        # daemon made it.
        for side, scripts in (("before", args.baseline), ("after", SCRIPTS)):
            count = check_scripts(stores[side], scripts)
            print("%s: %d files of tolvane and tolvane_proxy, all from %s" % (side, count, scripts),
                  file=sys.stderr, flush=True)
    sides = ("direct",) + tuple(stores)
    runs, errors = run_rounds(args.rounds, sides, sink, {side: store.port for side, store in stores.items()}, pids)
    time.sleep(1.5)  # the records writers' batches and the heartbeat settle
    verdicts = {side: list_verdicts(store) for side, store in stores.items()}
    contents = {side: content_verdicts(store) for side, store in stores.items()}

    soaked = sides[-1]  # the proxy of this checkout
    store, pid = stores[soaked], pids[soaked]
    soak_case = Case("soak", 1024, args.soak, False, 0, "sessions")
    before = memory(pid)
    soak = Run(soak_case, store.port, sink, pid)
    time.sleep(1.5)
    after = memory(pid)
    soak_problem = soak.errors(soak_case)
    if soak_problem:
        errors.append("soak of %d sessions: %s" % (args.soak, soak_problem))
    still_running = store.pid() == pid
    for side, store in stores.items():
        stop = store.stop()
        if stop.returncode != 0:
            errors.append("%sstop failed (%d): %s %s" % ("%s: " % side if args.baseline else "", stop.returncode,
                                                         stop.stdout, stop.stderr))
    if args.baseline:
        report_baseline(runs, errors, verdicts, soak, soak_problem, before, after, still_running)
    else:
        report(runs, errors, verdicts["proxy"], soak, soak_problem, before, after, still_running)
    for side, text in contents.items():
        print("Content decisions of the %sproxy's messages: %s" % ("" if side == "proxy" else side + " ", text))


# With --matrix: this checkout's proxy under each of these settings, as
# (label, workers, event_loop, behind HAProxy with send-proxy-v2).
MATRIX_SIDES = [
    ("workers=1, uvloop", 1, "uvloop", False),
    ("workers=1, asyncio", 1, "asyncio", False),
    ("workers=2, uvloop", 2, "uvloop", False),
    ("workers=2, asyncio", 2, "asyncio", False),
    ("workers=2, uvloop, through HAProxy (PROXY v2)", 2, "uvloop", True),
]
MATRIX_PERSISTENT = "1 KB, persistent sessions"  # the case of the scaling and direct goals
WORKERS_GOAL = 1.7       # workers=2 / workers=1 on 1 KB persistent
CPU_GOAL = 0.70          # after / before CPU per message, every case
DIRECT_GOAL = 0.25       # proxy / direct on 1 KB persistent


def measure_matrix(args, cleanups, root):
    """Every round runs each case straight to the sink, through the
    --baseline proxy (if any) and through this checkout's proxy under each
    of MATRIX_SIDES, the order reversed every other round."""
    from proxy_harness import free_port
    from test_proxy_protocol import HAPROXY, Haproxy
    if not os.access(HAPROXY, os.X_OK):
        sys.exit("%s missing: install haproxy (scripts/install-deps)" % HAPROXY)
    sink = SinkCounters(cleanups, root, free_port())
    stores, ports, labels = {}, {}, []
    if args.baseline:
        stores["before"] = make_store(cleanups, sink.port, {"PYTHONPATH": args.baseline})
        labels.append("before")
    for label, workers, loop, balanced in MATRIX_SIDES:
        settings = {"workers": workers, "event_loop": loop}
        if balanced:
            settings["proxy_protocol_from"] = "127.0.0.1"
        stores[label] = make_store(cleanups, sink.port, settings=settings)
        labels.append(label)
    pids = {}
    for label, store in stores.items():
        store.start()
        pids[label] = store.pid()
        ports[label] = store.port
    for label, _, _, balanced in MATRIX_SIDES:
        if balanced:
            haproxy = Haproxy(cleanups, [stores[label].port], {"smtp": "send-proxy-v2"})
            ports[label] = haproxy.ports["smtp"]
    if args.baseline:
        check_scripts(stores["before"], args.baseline)
    sides = ["direct"] + labels
    runs, errors = run_rounds(args.rounds, sides, sink, ports, pids)
    shares = {}
    from proxy_harness import children
    hz = os.sysconf("SC_CLK_TCK")
    for label, pid in pids.items():
        workers = children(pid)
        if len(workers) > 1:
            shares[label] = [cpu_ticks(worker, worker) / hz for worker in workers]
    for label, store in stores.items():
        stop = store.stop()
        if stop.returncode != 0:
            errors.append("%s: stop failed (%d): %s %s" % (label, stop.returncode, stop.stdout, stop.stderr))
    report_matrix(runs, sides, errors, shares, bool(args.baseline))


def report_matrix(runs, sides, errors, shares, baseline):
    """One row per side: each case's rate, its share of the direct rate
    and the CPU per message (after/before with a baseline), then the goals."""
    rate = {key: statistics.median(r.rate for r in side_runs) for key, side_runs in runs.items()}
    cpu = {key: statistics.median(r.cpu_s / case.messages for r in runs[key])
           for case in CASES for key in [(case.name, side) for side in sides] if key[1] != "direct"}
    print("| side | " + " | ".join("%s, %s: rate, x direct, CPU/msg%s" % (
        case.name, case.unit, ", vs before" if baseline else "") for case in CASES) + " |")
    print("|---|" + "---|" * len(CASES))
    for side in sides:
        cells = []
        for case in CASES:
            key = (case.name, side)
            if side == "direct":
                cells.append("%.0f" % rate[key])
                continue
            text = "%.0f, %.3f, %.3f ms" % (rate[key], rate[key] / rate[(case.name, "direct")], cpu[key] * 1000)
            if baseline and side != "before":
                text += ", %+.0f%%" % (100 * (cpu[key] / cpu[(case.name, "before")] - 1))
            cells.append(text)
        print("| %s | %s |" % (side, " | ".join(cells)))
    print()
    names = [case.name for case in CASES]
    met_all = not errors
    if MATRIX_PERSISTENT in names:
        for loop in ("uvloop", "asyncio"):
            one, two = ("workers=%d, %s" % (n, loop) for n in (1, 2))
            # The rounds' own ratios: both sides of one round met the same machine.
            ratio = statistics.median(b.rate / a.rate for a, b in zip(runs[(MATRIX_PERSISTENT, one)],
                                                                        runs[(MATRIX_PERSISTENT, two)]))
            met_all &= ratio >= WORKERS_GOAL
            print("workers=2 / workers=1 (%s), 1 KB persistent: %.2f (goal >= %.1f: %s)"
                  % (loop, ratio, WORKERS_GOAL, yes(ratio >= WORKERS_GOAL)))
        best = max((side for side in sides if side not in ("direct", "before")),
                   key=lambda side: rate[(MATRIX_PERSISTENT, side)])
        to_direct = rate[(MATRIX_PERSISTENT, best)] / rate[(MATRIX_PERSISTENT, "direct")]
        met_all &= to_direct >= DIRECT_GOAL
        print("1 KB persistent / direct, best side (%s): %.3f (goal >= %.2f: %s)"
              % (best, to_direct, DIRECT_GOAL, yes(to_direct >= DIRECT_GOAL)))
    if baseline:
        for side in sides:
            if side in ("direct", "before"):
                continue
            worst = max(cpu[(name, side)] / cpu[(name, "before")] for name in names)
            met_all &= worst <= CPU_GOAL
            print("CPU per message vs before, %s: at most %+.0f%% over the cases (goal <= %+.0f%%: %s)"
                  % (side, 100 * (worst - 1), 100 * (CPU_GOAL - 1), yes(worst <= CPU_GOAL)))
    for label, seconds in shares.items():
        print("CPU of each worker over the whole run, %s: %s" % (label, ", ".join("%.1f s" % s for s in seconds)))
    print("errors (all runs): %d" % len(errors))
    for error in errors:
        print("error: " + error)
    print("all goals met" if met_all else "goals missed")


def yes(met):
    return "yes" if met else "NO"


def is_flat(before, after):
    """Flat: the same descriptors, and RSS within 2 MB or 5% (allocator
    arenas settle in steps, a leak grows with the sessions)."""
    return after[1] == before[1] and after[0] - before[0] <= max(2048, before[0] // 20)


def report(runs, errors, verdicts, soak, soak_problem, before, after, still_running):
    print("| case | direct | proxy | proxy/direct | proxy CPU per message (event loop) | goal | met | "
          "goal proxy/direct | met |")
    print("|---|---|---|---|---|---|---|---|---|")
    met_all = True
    for case in CASES:
        direct = statistics.median(r.rate for r in runs[(case.name, "direct")])
        proxy_runs = runs[(case.name, "proxy")]
        proxy = statistics.median(r.rate for r in proxy_runs)
        cpu_ms = statistics.median(r.cpu_s / case.messages for r in proxy_runs) * 1000
        loop_ms = statistics.median(r.loop_cpu_s / case.messages for r in proxy_runs) * 1000
        ratio = proxy / direct
        met_all &= proxy >= case.goal_per_s and ratio >= 0.25
        print("| %s, %s | %.0f | %.0f | %.3f | %.2f ms (%.2f ms) | >= %d | %s | >= 0.25 | %s |"
              % (case.name, case.unit, direct, proxy, ratio, cpu_ms, loop_ms, case.goal_per_s,
                 yes(proxy >= case.goal_per_s), yes(ratio >= 0.25)))
    flat = is_flat(before, after)
    met_all &= flat and still_running
    print("| proxy RSS, descriptors before/after %d sessions | | %d KB, %d fd -> %d KB, %d fd | | | flat | %s | | |"
          % (soak.sunk, before[0], before[1], after[0], after[1], yes(flat)))
    print("| soak: %d sessions through the proxy | | %.0f sessions/s | | %.2f ms | no errors | %s | | |"
          % (soak.sunk, soak.rate, soak.cpu_s / max(soak.sunk, 1) * 1000,
             yes(not soak_problem)))
    met_all &= not errors
    print("| errors (all runs) | | %d | | | 0 | %s | | |" % (len(errors), yes(not errors)))
    print()
    print("List verdicts of the proxied sessions (none = not white-listed): %s"
          % ", ".join("%s=%d" % item for item in sorted(verdicts.items())))
    for error in errors:
        print("error: " + error)
    if not still_running:
        print("error: the proxy's pid changed or it ended during the soak")
    print("all goals met" if met_all else "goals missed")


def report_baseline(runs, errors, verdicts, soak, soak_problem, before, after, still_running):
    print("| case | direct | before | after | after/before | before CPU per message (event loop) | "
          "after CPU per message (event loop) | after/direct | goal | met | goal after/direct | met |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    met_all = True
    slower = []
    for case in CASES:
        rates = {side: statistics.median(r.rate for r in runs[(case.name, side)])
                 for side in ("direct", "before", "after")}
        cpu = {}
        for side in ("before", "after"):
            side_runs = runs[(case.name, side)]
            cpu[side] = "%.2f ms (%.2f ms)" % (
                statistics.median(r.cpu_s / case.messages for r in side_runs) * 1000,
                statistics.median(r.loop_cpu_s / case.messages for r in side_runs) * 1000)
        # Each round's before and after ran back to back: the ratio within a
        # round leaves out what moved both, such as a busier machine.
        ratio = statistics.median(a.rate / b.rate for b, a in zip(runs[(case.name, "before")],
                                                                   runs[(case.name, "after")]))
        if ratio < 0.95:
            slower.append("%s (%.3f)" % (case.name, ratio))
        to_direct = rates["after"] / rates["direct"]
        met_all &= rates["after"] >= case.goal_per_s and to_direct >= 0.25
        print("| %s, %s | %.0f | %.0f | %.0f | %.3f | %s | %s | %.3f | >= %d | %s | >= 0.25 | %s |"
              % (case.name, case.unit, rates["direct"], rates["before"], rates["after"], ratio, cpu["before"],
                 cpu["after"], to_direct, case.goal_per_s, yes(rates["after"] >= case.goal_per_s),
                 yes(to_direct >= 0.25)))
    flat = is_flat(before, after)
    met_all &= flat and still_running
    print("| after RSS, descriptors before/after %d sessions | | | %d KB, %d fd -> %d KB, %d fd | | | | | flat | %s "
          "| | |" % (soak.sunk, before[0], before[1], after[0], after[1], yes(flat)))
    print("| soak: %d sessions through the after proxy | | | %.0f sessions/s | | | %.2f ms | | no errors | %s | | |"
          % (soak.sunk, soak.rate, soak.cpu_s / max(soak.sunk, 1) * 1000, yes(not soak_problem)))
    met_all &= not errors
    print("| errors (all runs) | | | %d | | | | | 0 | %s | | |" % (len(errors), yes(not errors)))
    print()
    for side in ("before", "after"):
        print("List verdicts of the %s proxy's sessions (none = not white-listed): %s"
              % (side, ", ".join("%s=%d" % item for item in sorted(verdicts[side].items()))))
    for error in errors:
        print("error: " + error)
    if not still_running:
        print("error: the after proxy's pid changed or it ended during the soak")
    print("no slowdown over 5% (every after/before >= 0.95)" if not slower
          else "slowdown over 5%: " + ", ".join(slower))
    print("all goals met" if met_all else "goals missed")


def profile(args, cleanups, root):
    """One proxied run of each case under cProfile; prints the daemon's
    busiest functions."""
    from proxy_harness import free_port
    hook = os.path.join(root, "hook")
    os.mkdir(hook)
    with open(os.path.join(hook, "tolvane.py"), "w") as out:
        out.write(PROFILE_HOOK)
    sink = SinkCounters(cleanups, root, free_port())
    settings = None
    if args.milter_mode:
        # The daemon asking the libmilter test milter in that mode.
        from milter_fixtures import TestMilter
        settings = {"milters": TestMilter(cleanups, mode=args.milter_mode).address}
    store = make_store(cleanups, sink.port, settings=settings)
    output = os.path.join(store.db, "bench.prof")
    store_env = {"PYTHONPATH": hook + os.pathsep + os.path.join(SOURCE_DIR, "scripts"),
                 "TOLVANE_BENCH_SHIPPED": os.path.join(SOURCE_DIR, "scripts", "tolvane.py"),
                 "TOLVANE_BENCH_PROFILE": output}
    store.env = lambda extra=None, base=store.env: base(dict(store_env, **(extra or {})))
    store.start()
    for case in CASES:
        run = Run(case, store.port, sink)
        print("%s: %.0f %s under the profiler %s" % (case.name, run.rate, case.unit, run.errors(case)))
    store.stop()
    deadline = time.monotonic() + 10
    while not os.path.exists(output) and time.monotonic() < deadline:
        time.sleep(0.1)
    stats = pstats.Stats(output)
    stats.sort_stats("tottime").print_stats(30)
    stats.sort_stats("cumulative").print_stats(40)


# With --tls (see the module's docstring). smtp-source and smtp-sink speak no
# TLS: the client is the benchmark's own, and the destinations are aiosmtpd on
# both sides of the comparison, each in a process of its own so that neither
# shares an interpreter with the client.
TLS_CASES = [
    Case("1 KB, persistent sessions", 1024, 3000, True, 0, "msg/s"),
    Case("1 KB, new connection each", 1024, 600, False, 0, "msg/s"),
]
TLS_SIDES = ("plaintext", "TLS")
TLS_CPU_GOAL = 2.0  # the most TLS/plaintext CPU per message on persistent sessions


def wire_message(size_bytes, subject):
    """A message of about `size_bytes` (lines of 72) and its end line."""
    head = b"From: <sender@bench.test>\r\nTo: <rcpt@bench.test>\r\nSubject: %s\r\n\r\n" % (
        (subject or "bench").encode())
    fill = size_bytes - len(head)
    lines = [b"x" * 70] * (fill // 72) + [b"x" * max(fill % 72 - 2, 1)]
    return head + b"\r\n".join(lines) + b"\r\n.\r\n"


class SmtpError(Exception):
    pass


class Dialogue:
    """One connection of the client: sends a line, reads the whole reply and
    checks its code."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    async def say(self, line, code):
        if line:
            self.writer.write(line)
        reply = b""
        while reply[3:4] in (b"", b"-"):
            got = await self.reader.readline()
            if not got:
                raise SmtpError("closed after %r" % line)
            reply = got
        if not reply.startswith(code):
            raise SmtpError("%r answered %r" % (line, reply))


class TlsClient:
    """SESSIONS sessions at once sending `case.messages` messages between
    them, over STARTTLS when `context` is given (EHLO, STARTTLS, EHLO
    again). Counts the messages the proxy took, the TLS handshakes, and
    what went wrong."""

    def __init__(self, case, port, context):
        self.case, self.port, self.context = case, port, context
        self.remaining = case.messages
        self.delivered = self.handshakes = 0
        self.failures = []
        self.tls = None  # the protocol and cipher of the last handshake

    def take(self):
        if self.remaining <= 0:
            return False
        self.remaining -= 1
        return True

    async def run(self):
        subjects = [MATCHED_SUBJECT] * MATCHED_SESSIONS + [None] * (SESSIONS - MATCHED_SESSIONS)
        await asyncio.wait_for(asyncio.gather(*(self._worker(subject) for subject in subjects)), 600)

    async def _worker(self, subject):
        message = wire_message(self.case.size_bytes, subject)
        try:
            while self.take():
                await self._session(message)
        except (OSError, SmtpError, ssl.SSLError) as failure:
            self.failures.append(str(failure))

    async def _session(self, message):
        """One connection with a message already taken; on a persistent
        session more while any are left."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        dialogue = Dialogue(reader, writer)
        try:
            await dialogue.say(None, b"220")
            await dialogue.say(b"EHLO client.bench.test\r\n", b"250")
            if self.context:
                await dialogue.say(b"STARTTLS\r\n", b"220")
                await writer.start_tls(self.context, server_hostname=PROXY_NAME)
                self.handshakes += 1
                tls = writer.get_extra_info("ssl_object")
                self.tls = "%s/%s" % (tls.version(), tls.cipher()[0])
                await dialogue.say(b"EHLO client.bench.test\r\n", b"250")
            while True:
                await dialogue.say(b"MAIL FROM:<sender@bench.test>\r\n", b"250")
                await dialogue.say(b"RCPT TO:<rcpt@bench.test>\r\n", b"250")
                await dialogue.say(b"DATA\r\n", b"354")
                await dialogue.say(message, b"250")
                self.delivered += 1
                if not (self.case.persistent and self.take()):
                    break
            await dialogue.say(b"QUIT\r\n", b"221")
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except (OSError, ssl.SSLError):
                pass


class TlsRun:
    """One run of the client through a proxy: rates, the daemon's CPU,
    what went wrong."""

    def __init__(self, case, port, pid, context):
        client = TlsClient(case, port, context)
        clock = DaemonClock(pid)
        asyncio.run(client.run())
        self.elapsed, self.cpu_s, self.loop_cpu_s = clock.read()
        self.rate = client.delivered / self.elapsed
        self.handshake_rate = client.handshakes / self.elapsed
        self.cpu_per_message = self.cpu_s / max(client.delivered, 1)
        self.loop_per_message = self.loop_cpu_s / max(client.delivered, 1)
        self.tls = client.tls
        problems = sorted(set(client.failures))
        if client.delivered != case.messages:
            problems.insert(0, "%d of %d messages taken" % (client.delivered, case.messages))
        self.problem = "; ".join(problems)[:300]


def measure_tls(args, cleanups, root):
    """Each TLS case through two proxies, in turn: plaintext on both legs,
    and TLS on both legs."""
    from proxy_harness import free_port
    from test_proxy_tls import Authority
    authority = Authority("Tolvane Bench CA")
    cleanups.addCleanup(shutil.rmtree, authority.dir, True)
    cert, key = authority.issue("proxy", 1, names=(PROXY_NAME, "IP:127.0.0.1"))
    dest_cert, dest_key = authority.issue("dest", 2)
    # Both proxies hold the certificate and offer STARTTLS: their settings
    # differ only in what they do towards the destination.
    settings = {"plaintext": {"tls_cert_file": cert, "tls_key_file": key, "tls_upstream": "none"},
                "TLS": {"tls_cert_file": cert, "tls_key_file": key, "tls_upstream": "encrypt"}}
    # The TLS destination requires STARTTLS (aiosmtpd's default with a
    # certificate), so a message that reached it unencrypted would fail.
    sink_tls = {"plaintext": [], "TLS": ["--tlscert", dest_cert, "--tlskey", dest_key]}
    contexts = {"plaintext": None, "TLS": authority.client_context()}
    stores, pids = {}, {}
    for side in TLS_SIDES:
        port = free_port()
        serve(cleanups, [sys.executable, "-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Sink",
                         "-l", "127.0.0.1:%d" % port] + sink_tls[side], os.path.join(root, side + "-sink.out"), port)
        stores[side] = make_store(cleanups, port, settings=settings[side])
        stores[side].start()
        pids[side] = stores[side].pid()
    runs = {(case.name, side): [] for case in TLS_CASES for side in TLS_SIDES}
    errors = []
    negotiated = set()
    for round_number in range(args.rounds + 1):
        for case in TLS_CASES:
            for side in (TLS_SIDES if round_number % 2 else reversed(TLS_SIDES)):
                run = TlsRun(case, stores[side].port, pids[side], contexts[side])
                if run.problem:
                    errors.append("%s, %s, round %d: %s" % (case.name, side, round_number, run.problem))
                if run.tls:
                    negotiated.add(run.tls)
                if round_number:
                    runs[(case.name, side)].append(run)
        print("round %d of %d done" % (round_number, args.rounds), file=sys.stderr, flush=True)
    for side, store in stores.items():
        stop = store.stop()
        if stop.returncode != 0:
            errors.append("%s: stop failed (%d): %s %s" % (side, stop.returncode, stop.stdout, stop.stderr))
    report_tls(runs, errors, negotiated)


def report_tls(runs, errors, negotiated):
    print("| case | plaintext | TLS | TLS/plaintext | TLS handshakes/s (client side) | plaintext CPU per message "
          "(event loop) | TLS CPU per message (event loop) | TLS/plaintext CPU per message | goal | met |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    met_all = not errors
    for case in TLS_CASES:
        plain, tls = runs[(case.name, "plaintext")], runs[(case.name, "TLS")]
        # Each round ran both sides back to back: the ratios are the medians
        # of the rounds' own ratios, which leave out what moved both.
        rate_ratio = statistics.median(t.rate / max(p.rate, 1e-9) for p, t in zip(plain, tls))
        cpu_ratio = statistics.median(t.cpu_per_message / max(p.cpu_per_message, 1e-9) for p, t in zip(plain, tls))
        cpu = {side: "%.2f ms (%.2f ms)" % (statistics.median(r.cpu_per_message for r in side_runs) * 1000,
                                           statistics.median(r.loop_per_message for r in side_runs) * 1000)
               for side, side_runs in (("plaintext", plain), ("TLS", tls))}
        goal = met = ""
        if case.persistent:
            goal, met = "<= %gx" % TLS_CPU_GOAL, yes(cpu_ratio <= TLS_CPU_GOAL)
            met_all &= cpu_ratio <= TLS_CPU_GOAL
        print("| %s, %s | %.0f | %.0f | %.3f | %.1f | %s | %s | %.2f | %s | %s |"
              % (case.name, case.unit, statistics.median(r.rate for r in plain), statistics.median(r.rate for r in tls),
                 rate_ratio, statistics.median(r.handshake_rate for r in tls), cpu["plaintext"], cpu["TLS"],
                 cpu_ratio, goal, met))
    print("| errors (all runs) | | %d | | | | | | 0 | %s |" % (len(errors), yes(not errors)))
    print()
    print("Client: this benchmark's own (asyncio and ssl), %d sessions. Destination: aiosmtpd on both sides "
          "(smtp-sink has no STARTTLS), plaintext and requiring STARTTLS." % SESSIONS)
    print("Client leg negotiated: %s" % (", ".join(sorted(negotiated)) or "nothing"))
    for error in errors:
        print("error: " + error)
    print("all goals met" if met_all else "goals missed")


# With --milter (see the module's docstring).
ACCEPTING = ("quiet milter", "every-step milter")
MILTER_SIDES = ("no milter",) + ACCEPTING + ("OpenDKIM",)


def measure_milter(args, cleanups, root):
    from milter_fixtures import OpenDkim, TestMilter
    from proxy_harness import free_port
    sink = SinkCounters(cleanups, root, free_port())
    quiet = TestMilter(cleanups, mode="quiet")
    every = TestMilter(cleanups, mode="every")
    dkim = OpenDkim(cleanups, domain="bench.test")
    milters = {"no milter": None, "quiet milter": quiet.address, "every-step milter": every.address,
               "OpenDKIM": dkim.address}
    stores, pids = {}, {}
    for side, address in milters.items():
        settings = dict(own_settings(args), **({"milters": address} if address else {}))
        stores[side] = make_store(cleanups, sink.port, settings=settings)
        stores[side].start()
        pids[side] = stores[side].pid()
    runs = {(case.name, side): [] for case in CASES for side in MILTER_SIDES}
    errors = []
    for round_number in range(args.rounds + 1):
        for case in CASES:
            for side in (MILTER_SIDES if round_number % 2 else reversed(MILTER_SIDES)):
                run = Run(case, stores[side].port, sink, pids[side])
                problem = run.errors(case)
                if problem:
                    errors.append("%s, %s, round %d: %s" % (case.name, side, round_number, problem))
                if round_number:
                    runs[(case.name, side)].append(run)
        print("round %d of %d done" % (round_number, args.rounds), file=sys.stderr, flush=True)
    signed = dict(stores["OpenDKIM"].query_when_written(
        "select value, count(*) from stat where key = 'milter' group by value", 1))
    for side, store in stores.items():
        stop = store.stop()
        if stop.returncode != 0:
            errors.append("%s: stop failed (%d): %s %s" % (side, stop.returncode, stop.stdout, stop.stderr))
    print("| case | proxy, no milter | quiet accepting milter | every-step accepting milter | OpenDKIM signing "
          "| CPU per message: no milter | quiet milter | every-step milter | OpenDKIM "
          "| quiet / no milter (CPU) | every-step / no milter (CPU) | goal | met |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    met_all = not errors
    for case in CASES:
        rates = [statistics.median(r.rate for r in runs[(case.name, side)]) for side in MILTER_SIDES]
        cpu = [statistics.median(r.cpu_s / case.messages for r in runs[(case.name, side)]) * 1000
               for side in MILTER_SIDES]
        # The median of each round's own ratio to the no-milter run beside it.
        ratios = [statistics.median(m.cpu_s / max(n.cpu_s, 1e-9) for n, m in
                                    zip(runs[(case.name, "no milter")], runs[(case.name, side)]))
                  for side in ACCEPTING]
        met = all(ratio <= 1.5 for ratio in ratios)
        met_all = met_all and met
        print("| %s | %.0f %s | %.0f | %.0f | %.0f | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f | %.2f "
              "| <= 1.5 | %s |" % ((case.name, rates[0], case.unit) + tuple(rates[1:]) + tuple(cpu)
                                   + tuple(ratios) + (yes(met),)))
    print("| errors (all runs) | %d | | | | | | | | | | 0 | %s |" % (len(errors), yes(not errors)))
    print()
    print("Milter decisions of the OpenDKIM proxy: %s"
          % ", ".join("%s=%d" % item for item in sorted(signed.items())))
    for error in errors:
        print("error: " + error)
    print("all goals met" if met_all else "goals missed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir", nargs="?", default=os.environ.get("TOLVANE_BUILD_DIR",
                                                                       os.path.join(SOURCE_DIR, "build")))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--soak", type=int, default=10000, help="sessions between the memory readings")
    parser.add_argument("--profile", action="store_true", help="profile the daemon instead of timing it")
    parser.add_argument("--milter-mode", choices=("quiet", "every"),
                        help="with --profile: the daemon asks the libmilter test milter in this mode")
    parser.add_argument("--baseline", metavar="DIR",
                        help="another checkout's scripts directory: time its proxy beside this one's")
    parser.add_argument("--tls", action="store_true", help="the TLS rows only: plaintext and TLS on both legs")
    parser.add_argument("--milter", action="store_true",
                        help="the milter rows only: no milter, two accepting milters (quiet, every step), "
                             "OpenDKIM signing")
    parser.add_argument("--workers", type=int, default=1, help="the setting workers of this checkout's proxy")
    parser.add_argument("--event-loop", default="auto", choices=("auto", "asyncio", "uvloop"),
                        help="the setting event_loop of this checkout's proxy")
    parser.add_argument("--matrix", action="store_true",
                        help="this checkout's proxy with workers 1 and 2, uvloop and asyncio, and behind HAProxy")
    parser.add_argument("--cases", default=",".join(CASE_NAMES),
                        help="the cases to run, of %s (comma-separated)" % ", ".join(CASE_NAMES))
    args = parser.parse_args()
    wanted = args.cases.split(",")
    unknown = [name for name in wanted if name not in CASE_NAMES]
    if unknown or not wanted:
        parser.error("--cases takes %s, not %s" % (", ".join(CASE_NAMES), args.cases))
    CASES[:] = [case for name, case in zip(CASE_NAMES, list(CASES)) if name in wanted]
    if args.matrix and (args.tls or args.profile):
        parser.error("--matrix times the plaintext cases, without --tls or --profile")
    if args.tls and (args.baseline or args.profile):
        parser.error("--tls times this checkout's proxy alone, without --baseline or --profile")
    if args.baseline:
        if args.profile:
            parser.error("--baseline times two proxies; --profile profiles this checkout's alone")
        # The launcher runs in the store's directory: a relative path would
        # not find the scripts there.
        args.baseline = os.path.abspath(args.baseline)
        for name in ("tolvane.py", os.path.join("tolvane_proxy", "__init__.py")):
            if not os.path.isfile(os.path.join(args.baseline, name)):
                parser.error("%s has no %s: --baseline wants a checkout's scripts directory" % (args.baseline, name))
    if args.tls:
        import importlib.util
        if not importlib.util.find_spec("aiosmtpd"):
            sys.exit("%s has no aiosmtpd: run it with the interpreter the tests use (/usr/bin/python3)"
                     % sys.executable)
    else:
        missing = [path for path in (SMTP_SOURCE, SMTP_SINK) if not os.access(path, os.X_OK)]
        if missing:
            sys.exit("%s missing: install them with scripts/install-deps --bench (package postfix)"
                     % " and ".join(missing))
    if not os.access(os.path.join(args.build_dir, "tolvane"), os.X_OK):
        sys.exit("no launcher in %s: build the target tolvane first" % args.build_dir)
    # The e2e harness finds the launcher through this variable when imported.
    os.environ["TOLVANE_BUILD_DIR"] = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    cleanups = Cleanups()
    root = tempfile.mkdtemp(prefix="tolvane-proxy-bench-")
    cleanups.addCleanup(shutil.rmtree, root, True)
    try:
        DevLogSink(cleanups)
        (profile if args.profile else measure_tls if args.tls else measure_milter if args.milter
         else measure_matrix if args.matrix
         else measure)(args, cleanups, root)
    finally:
        cleanups.run()


if __name__ == "__main__":
    main()

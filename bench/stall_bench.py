"""Times how long the mail proxy keeps its sessions waiting while its black
list changes: this checkout's proxy and, with --baseline, another checkout's
(its build's launcher and its scripts) in the same run, round by round in
turn.

  rebuild  a black list of ROWS rows gets one more row, committed while new
           clients keep arriving: the list is read again
  locked   the same list, in rollback-journal mode as the files of a store
           made before the write-ahead log are, is changed by a large write
           that keeps it locked for HOLD seconds, while new clients keep
           arriving

During each case a session in progress sends a NOOP every 20 ms and a new
client connects every 20 ms (not on either list, so its connection asks the
lists). For each case: the longest and the 99th percentile of the NOOPs'
replies, the longest greeting of a new client, and how many new clients were
answered 421 (the lists could not be read) instead of 220. Figures from all
rounds together.

  /usr/bin/python3 bench/stall_bench.py BUILD_DIR [--baseline CHECKOUT]
                                        [--rows 1000000] [--hold 5] [--runs 3]

CHECKOUT is another checkout whose launcher is built in CHECKOUT/build.
"""

import argparse
import contextlib
import os
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK_S = 0.02
SETTLE_S = 1.0   # before the change: the idle figures are part of every case
AFTER_S = 4.0    # after the change has committed

# Holds a large write on a database file through SQLite's own connection,
# its cache spilled so the file itself is written under the exclusive lock,
# until a line comes on standard input; then commits.
HOLDER = '''
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("pragma cache_size = 2")
db.execute("begin")
db.execute("with recursive n(i) as (select 0 union all select i + 1 from n where i < 4999) "
           "insert into iplist (ip) select printf('172.16.%d.%d', i / 250, i % 250) from n")
print("holding", flush=True)
sys.stdin.readline()
db.execute("commit")
'''


class Side:
    """One proxy: a store with a large black list and the daemon serving it."""

    def __init__(self, name, cleanups, build_dir, scripts, sink_port, rows):
        from proxy_harness import ProxyStore, dyn_dst

        launcher = os.path.join(build_dir, "tolvane")

        class SideStore(ProxyStore):
            def env(self, extra=None):
                return super().env(dict({"PYTHONPATH": scripts}, **(extra or {})))

            def launcher(self, *args, timeout=60):
                return subprocess.run([launcher, "-d", self.db] + list(args), env=self.env(), capture_output=True,
                                      text=True, errors="surrogateescape", timeout=timeout, cwd=self.root)

        self.name = name
        self.store = SideStore(cleanups, {"hostname": "proxy.bench", "timeout": 30}, dyn_dst(sink_port))
        self.black = os.path.join(self.store.db, "blacklist.db")
        with contextlib.closing(sqlite3.connect(self.black)) as db:
            db.executemany("insert into iplist (ip) values (?)",
                           (("10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255),) for i in range(rows)))
            db.commit()
        self.store.give_to_proxy_user()
        self.store.start()

    def older(self):
        """The black list back in rollback-journal mode, once no reader of
        the daemon holds it (the launcher's start switched it)."""
        for _ in range(200):
            with contextlib.suppress(sqlite3.OperationalError):
                with contextlib.closing(sqlite3.connect(self.black, isolation_level=None)) as db:
                    if db.execute("pragma journal_mode = delete").fetchone() == ("delete",):
                        return
            time.sleep(0.05)
        sys.exit("%s: the black list could not be put back in rollback-journal mode" % self.name)


class Watch:
    """A session sending NOOPs and new clients arriving, each every tick,
    until stopped."""

    def __init__(self, store):
        self.store = store
        self.noops, self.greetings, self.refused, self.other = [], [], 0, []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._session), threading.Thread(target=self._arrivals)]

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join()

    def _session(self):
        with self.store.client("127.0.0.3", timeout=60) as client:
            client.reply()
            client.send(b"EHLO bench.test\r\n")
            client.reply()
            while not self._stop.is_set():
                began = time.monotonic()
                client.send(b"NOOP\r\n")
                reply = client.reply()
                self.noops.append(time.monotonic() - began)
                if not reply.startswith(b"250"):
                    self.other.append(reply)
                    return
                self._stop.wait(TICK_S)

    def _arrivals(self):
        while not self._stop.is_set():
            began = time.monotonic()
            with self.store.client("127.0.0.2", timeout=60) as client:
                reply = client.reply()
                client.send(b"QUIT\r\n")
            self.greetings.append(time.monotonic() - began)
            if reply.startswith(b"421"):
                self.refused += 1
            elif not reply.startswith(b"220"):
                self.other.append(reply)
            self._stop.wait(TICK_S)


def rebuild(side, row):
    with Watch(side.store) as watch:
        time.sleep(SETTLE_S)
        with contextlib.closing(sqlite3.connect(side.black, timeout=30)) as db:
            db.execute("insert into iplist (ip) values (?)", ("192.0.2.%d" % row,))
            db.commit()
        time.sleep(AFTER_S)
    return watch


def locked(side, hold_s):
    side.older()
    with Watch(side.store) as watch:
        time.sleep(SETTLE_S)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, side.black], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "holding":
            sys.exit("%s: the writer did not take the list" % side.name)
        time.sleep(hold_s)
        holder.stdin.close()
        holder.wait()
        holder.stdout.close()
        time.sleep(AFTER_S)
    with contextlib.closing(sqlite3.connect(side.black, timeout=30)) as db:
        db.execute("delete from iplist where ip like '172.16.%'")
        db.commit()
    return watch


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--baseline", help="another checkout, its launcher built in CHECKOUT/build")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--hold", type=float, default=5.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.environ["TOLVANE_BUILD_DIR"] = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
    from proxy_harness import Sink
    from proxy_bench import Cleanups

    cleanups = Cleanups()
    try:
        sink = Sink(cleanups)
        sides = [Side("after", cleanups, os.path.abspath(args.build_dir), os.path.join(SOURCE_DIR, "scripts"),
                      sink.port, args.rows)]
        if args.baseline:
            base = os.path.abspath(args.baseline)
            sides.insert(0, Side("before", cleanups, os.path.join(base, "build"), os.path.join(base, "scripts"),
                                 sink.port, args.rows))
        results = {(side.name, case): [] for side in sides for case in ("rebuild", "locked")}
        for run in range(args.runs):
            for side in sides if run % 2 == 0 else reversed(sides):
                results[(side.name, "rebuild")].append(rebuild(side, run))
        for run in range(args.runs):
            for side in sides if run % 2 == 0 else reversed(sides):
                results[(side.name, "locked")].append(locked(side, args.hold))
        print("%d-row black list, %d runs, a NOOP and a new client every %d ms" % (
            args.rows, args.runs, TICK_S * 1000))
        print("%-8s %-7s %10s %10s %10s %13s %9s %7s" % ("case", "side", "NOOPs", "NOOP p99", "NOOP max",
                                                         "greeting max", "clients", "421"))
        for (name, case), watches in sorted(results.items(), key=lambda item: (item[0][1] != "rebuild", item[0])):
            noops = [s for w in watches for s in w.noops]
            greetings = [s for w in watches for s in w.greetings]
            refused = sum(w.refused for w in watches)
            other = [r for w in watches for r in w.other]
            print("%-8s %-7s %10d %8.1f ms %8.1f ms %11.1f ms %9d %7d%s" % (
                case, name, len(noops), percentile(noops, 0.99) * 1000, max(noops, default=0) * 1000,
                max(greetings, default=0) * 1000, len(greetings), refused,
                "  other replies: %r" % other[:3] if other else ""))
        print("median greeting, all cases: %s" % ", ".join(
            "%s %.1f ms" % (side.name, statistics.median(
                [s for (n, _), ws in results.items() if n == side.name for w in ws for s in w.greetings]) * 1000)
            for side in sides))
    finally:
        cleanups.run()


if __name__ == "__main__":
    main()

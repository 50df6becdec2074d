"""Times `tolvane -F -I` on black lists of 10^3, 10^5 and 10^6 rows against
the same run on empty lists (the start-up floor) and against the plain scan
of the same rows (verify_floor: every row through fnmatch in a loop, which
is what -F added to its start-up before the list index; the last column sets
the new -F's own share beside it), all in the same run and interleaved round
by round; then,
inside the launcher's interpreter, the cost of one `_tolvanelist` check on
the largest list beside a call of a no-op method of the same shape.

Mixes: "mixed" is 40% exact addresses, 30% prefixes, 20% networks and 10%
other globs; "globs" is other globs only. The address checked is on neither
list, so nothing ends a scan early.

  /usr/bin/python3 bench/lists_bench.py BUILD_DIR [--sizes 1000,100000,1000000] [--runs 5]
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = "192.0.2.1"


def mixed_row(i):
    a, b, c = i % 250, (i // 250) % 250, i // 62500
    kind = i % 10
    if kind < 4:
        return "10.%d.%d.%d" % (c, b, a)
    if kind < 7:
        return "11.%d.%d.*" % (c, b)
    if kind < 9:
        return "12.%d.%d.0/24" % (c, b)
    return "13.%d.?%d.*" % (c, b % 10)


def glob_row(i):
    return "10.%d.%d.?%d" % (i // 62500, (i // 250) % 250, i % 250)


MIXES = {"mixed": mixed_row, "globs": glob_row}

MODULE = '''
import time, _tolvanelist

def display_config(**settings):
    lists = _tolvanelist.open(settings["bench_db"])
    lists.check("192.0.2.1")
    time.sleep(1.5)   # file events of the store's creation settle
    n = 200000
    addresses = ["10.%d.%d.%d" % (i % 7, i % 250, i % 256) for i in range(1000)]
    start = time.perf_counter()
    for i in range(n):
        lists.check(addresses[i % 1000])
    check = (time.perf_counter() - start) / n
    empty = [].count
    start = time.perf_counter()
    for i in range(n):
        empty(addresses[i % 1000])
    call = (time.perf_counter() - start) / n
    print("check %.3f us per call; a no-op method call %.3f us" % (check * 1e6, call * 1e6))
'''


def timed(argv, env=None):
    start = time.perf_counter()
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), result.stderr.decode(errors="replace")))
    return elapsed, result


def interleaved_medians(commands, runs, answer=None):
    """Runs each command of `commands` (name -> argv) once per round, the
    names in turn, for one warm-up round and `runs` counted ones, so a
    drifting machine moves all of them alike; returns name -> median wall
    seconds. `answer`, when given, maps a name to the standard error that
    command must give."""
    times = {name: [] for name in commands}
    for round_number in range(runs + 1):
        for name, argv in commands.items():
            elapsed, result = timed(argv)
            if answer and name in answer and result.stderr != answer[name]:
                sys.exit("unexpected answer %r from %s" % (result.stderr, name))
            if round_number:
                times[name].append(elapsed)
    return {name: statistics.median(values) for name, values in times.items()}


def make_store(tolvane, root, name, rows, row):
    db = os.path.join(root, name)
    os.mkdir(db)
    subprocess.run([tolvane, "-d", db, "-i"], check=True, stderr=subprocess.DEVNULL)
    with sqlite3.connect(os.path.join(db, "blacklist.db")) as con:
        con.executemany("insert into iplist (ip) values (?)", ((row(i),) for i in range(rows)))
    return db


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    tolvane = os.path.join(args.build_dir, "tolvane")
    floor = os.path.join(args.build_dir, "bench", "verify_floor")
    sizes = [int(s) for s in args.sizes.split(",")]
    root = tempfile.mkdtemp(prefix="tolvane-lists-bench-")
    try:
        empty = make_store(tolvane, root, "empty", 0, mixed_row)
        print("address %s on neither list; %d runs after one warm-up, medians in seconds" % (ADDRESS, args.runs))
        print("%-6s %8s %9s %9s %9s %9s %14s" % ("mix", "rows", "-F", "empty -F", "old scan",
                                                 "-F/empty", "(-F-empty)/scan"))
        largest = None
        for mix, row in MIXES.items():
            for rows in sizes:
                db = make_store(tolvane, root, "%s-%d" % (mix, rows), rows, row)
                commands = {
                    "verify": [tolvane, "-d", db, "-F", "-I", ADDRESS],
                    "empty": [tolvane, "-d", empty, "-F", "-I", ADDRESS],
                    "scan": [floor, os.path.join(db, "blacklist.db"), "glob", ADDRESS],
                }
                medians = interleaved_medians(commands, args.runs, {"verify": b"NONE\n", "empty": b"NONE\n"})
                v, e, s = (medians[n] for n in ("verify", "empty", "scan"))
                print("%-6s %8d %9.4f %9.4f %9.4f %9.2f %14.2f" % (mix, rows, v, e, s, v / e, (v - e) / s),
                      flush=True)
                if mix == "mixed" and rows == max(sizes):
                    largest = db
                else:
                    shutil.rmtree(db)
        scripts = os.path.join(root, "scripts")
        os.mkdir(scripts)
        with open(os.path.join(scripts, "tolvane.py"), "w") as out:
            out.write(MODULE)
        with sqlite3.connect(os.path.join(largest, "system.db")) as con:
            con.execute("insert into config (key, value) values ('bench_db', ?)", (largest,))
        env = dict(os.environ, PYTHONPATH=scripts)
        _, result = timed([tolvane, "-d", largest, "-c"], env)
        print("_tolvanelist on %d mixed rows: %s" % (max(sizes), result.stdout.decode().strip()))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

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

Then, per search type (the `pattern` setting: 0 glob, 1 expression, 2 wide
expression, 3 pattern language), the cost of one `_tolvanelist.check` on
black lists of each size in --type-sizes: the mixed rows read under every
type ("same rows"), and the same entries written in each type's own syntax
("typed": "^10\\.1\\.2\\.3$", '"10.1.2.3" END', ...). Each cell gives the
rows the list holds (the list keeps each text once), the first check (which
builds the index) and the cost per check over addresses of which some are
listed. With --baseline BUILD_DIR another checkout's launcher runs the same
cells in the same rounds, interleaved, and the answers of both are compared
address by address; "before/after" is its cost per check over this one's.

  /usr/bin/python3 bench/lists_bench.py BUILD_DIR [--sizes 1000,100000,1000000] [--runs 5]
      [--tables all|launcher|types] [--types 0,1,2,3] [--type-sizes 1000,100000,1000000]
      [--type-runs 2] [--baseline OTHER_BUILD_DIR]
"""

import argparse
import json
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


def typed_row(search_type):
    """The mixed row for number i written in the syntax of `search_type`:
    the same exact addresses, prefixes, /24 networks and one-character
    wildcards, as expressions (1, 2) or patterns (3)."""
    def expression(i):
        a, b, c = i % 250, (i // 250) % 250, i // 62500
        kind = i % 10
        if kind < 4:
            return "^10\\.%d\\.%d\\.%d$" % (c, b, a)
        if kind < 7:
            return "^11\\.%d\\.%d\\." % (c, b)
        if kind < 9:
            return "^12\\.%d\\.%d\\.[0-9]+$" % (c, b)
        return "^13\\.%d\\..%d\\." % (c, b % 10)

    def pattern(i):
        a, b, c = i % 250, (i // 250) % 250, i // 62500
        kind = i % 10
        if kind < 4:
            return '"10.%d.%d.%d" END' % (c, b, a)
        if kind < 7:
            return '"11.%d.%d."' % (c, b)
        if kind < 9:
            return '"12.%d.%d." DIGIT $DIGIT END' % (c, b)
        return '"13.%d." ANY "%d."' % (c, b % 10)

    return pattern if search_type == 3 else expression


# Runs inside the launcher's interpreter (display_config): the first check
# builds the index; then checks over the addresses, in batches sized so the
# clock is read about every 10 ms, until `seconds` have passed (at least three
# checks, at most `calls`). Writes the figures and the verdicts of the
# addresses it checked first (in order) as JSON.
TYPES_MODULE = '''
import json, os, time, _tolvanelist

def display_config(**settings):
    with open(os.environ["LISTS_BENCH_JOB"]) as job_file:
        job = json.load(job_file)
    addresses = job["addresses"]
    start = time.perf_counter()
    lists = _tolvanelist.open(job["db"])
    lists.check("192.0.2.1")
    first = time.perf_counter() - start
    time.sleep(1.5)   # file events of the store's creation settle
    lists.check("192.0.2.1")
    verdicts = []
    start = time.perf_counter()
    verdicts.append(lists.check(addresses[0]))
    one = max(time.perf_counter() - start, 1e-7)
    batch = max(1, int(0.01 / one))
    calls, at = 0, 1
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            verdict = lists.check(addresses[at % len(addresses)])
            if at < len(addresses):
                verdicts.append(verdict)
            at += 1
        calls += batch
        elapsed = time.perf_counter() - start
        if calls >= job["calls"] or (elapsed >= job["seconds"] and calls >= 3):
            break
    with open(os.environ["LISTS_BENCH_OUT"], "w") as out:
        json.dump({"first": first, "check": elapsed / calls, "calls": calls, "verdicts": verdicts}, out)
'''

TYPE_ADDRESSES = ["%d.%d.%d.%d" % (10 + i % 4, i % 7, i % 250, i % 256) for i in range(1000)]


def type_cell(tolvane, db, scripts, seconds, calls):
    """One run of TYPES_MODULE by `tolvane` on the store `db`."""
    job = os.path.join(scripts, "job.json")
    out = os.path.join(scripts, "out.json")
    with open(job, "w") as f:
        json.dump({"db": db, "addresses": TYPE_ADDRESSES, "seconds": seconds, "calls": calls}, f)
    env = dict(os.environ, PYTHONPATH=scripts, LISTS_BENCH_JOB=job, LISTS_BENCH_OUT=out)
    timed([tolvane, "-d", db, "-c"], env)
    with open(out) as f:
        return json.load(f)


def list_rows(db):
    with sqlite3.connect(os.path.join(db, "blacklist.db")) as con:
        return con.execute("select count(*) from iplist").fetchone()[0]


def set_search_type(db, search_type):
    with sqlite3.connect(os.path.join(db, "system.db")) as con:
        con.execute("delete from config where key = 'pattern'")
        con.execute("insert into config (key, value) values ('pattern', ?)", (str(search_type),))


def run_types(args, tolvane, root):
    """The per-type table (see the module's text)."""
    builds = {"after": tolvane}
    if args.baseline:
        builds["before"] = os.path.join(args.baseline, "tolvane")
    scripts = os.path.join(root, "type-scripts")
    os.mkdir(scripts)
    with open(os.path.join(scripts, "tolvane.py"), "w") as out:
        out.write(TYPES_MODULE)
    types = [int(t) for t in args.types.split(",")]
    print()
    print("_tolvanelist.check per search type; medians of %d runs; addresses %s ... (%d, some listed)"
          % (args.type_runs, TYPE_ADDRESSES[0], len(TYPE_ADDRESSES)))
    header = "%-5s %4s %8s %10s %11s %9s" % ("rows", "type", "in list", "build s", "check us", "/type 0")
    if args.baseline:
        header += " %11s %11s %10s" % ("build s bef", "check us bef", "bef/after")
    print(header)
    for size in [int(s) for s in args.type_sizes.split(",")]:
        glob_check = None
        for rowset in ("same", "typed"):
            for search_type in types:
                if rowset == "typed" and search_type == 0:
                    continue
                row = mixed_row if rowset == "same" else typed_row(search_type)
                db = make_store(tolvane, root, "types-%s-%d-%d" % (rowset, search_type, size), size, row)
                set_search_type(db, search_type)
                results = {name: [] for name in builds}
                for _ in range(args.type_runs):
                    for name, program in builds.items():
                        results[name].append(type_cell(program, db, scripts, args.type_seconds,
                                                       args.type_calls))
                medians = {name: (statistics.median(r["first"] for r in rs), statistics.median(r["check"] for r in rs))
                           for name, rs in results.items()}
                if args.baseline:
                    after, before = results["after"][0]["verdicts"], results["before"][0]["verdicts"]
                    common = min(len(after), len(before))
                    if after[:common] != before[:common]:
                        sys.exit("answers differ: type %d rows %s size %d" % (search_type, rowset, size))
                build_s, check_s = medians["after"]
                if search_type == 0 and rowset == "same":
                    glob_check = check_s
                line = "%-5s %4d %8d %10.3f %11.2f %9s" % (
                    rowset, search_type, list_rows(db), build_s, check_s * 1e6,
                    "%.1f" % (check_s / glob_check) if glob_check else "-")
                if args.baseline:
                    before_build, before_check = medians["before"]
                    line += " %11.3f %11.2f %10.0f" % (before_build, before_check * 1e6, before_check / check_s)
                print("%s   (%d rows requested)" % (line, size), flush=True)
                shutil.rmtree(db)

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
    parser.add_argument("--tables", choices=["all", "launcher", "types"], default="all")
    parser.add_argument("--types", default="0,1,2,3")
    parser.add_argument("--type-sizes", default="1000,100000,1000000")
    parser.add_argument("--type-runs", type=int, default=2)
    parser.add_argument("--type-seconds", type=float, default=1.0, help="time checks for this long per cell")
    parser.add_argument("--type-calls", type=int, default=1000000, help="at most this many checks per cell")
    parser.add_argument("--baseline", help="another checkout's build directory, run beside this one")
    args = parser.parse_args()
    tolvane = os.path.join(args.build_dir, "tolvane")
    floor = os.path.join(args.build_dir, "bench", "verify_floor")
    sizes = [int(s) for s in args.sizes.split(",")]
    root = tempfile.mkdtemp(prefix="tolvane-lists-bench-")
    try:
        if args.tables != "types":
            run_launcher(args, tolvane, floor, sizes, root)
        if args.tables != "launcher":
            run_types(args, tolvane, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def run_launcher(args, tolvane, floor, sizes, root):
    """The -F table and the module's check on the largest mixed list."""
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


if __name__ == "__main__":
    main()

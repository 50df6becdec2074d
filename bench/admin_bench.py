"""Times tolvane-admin in one run, each figure the median of several rounds
taken in turn after one warm-up:

- `list load --black --replace` of 10^6 lines (distinct: 40% addresses,
  30% prefixes, 20% networks, 10% other globs) against admin_load_floor, the
  same lines inserted by a plain loop with one prepared statement in one
  transaction, each into a fresh copy of an empty store. Goal: at most 2x.
- `explain` of an address on neither list of 10^6 rows against
  `tolvane -F -I` on the same store and the plain scan (verify_floor).

  /usr/bin/python3 bench/admin_bench.py BUILD_DIR [--rows 1000000] [--runs 5]
"""

import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lists_bench import ADDRESS, interleaved_medians, timed  # noqa: E402


def unique_row(i):
    """Distinct entries of every kind: 40% addresses, 30% prefixes, 20%
    networks, 10% other globs; none matches ADDRESS."""
    a, b, c = i & 255, (i >> 8) & 255, (i >> 16) & 255
    kind = i % 10
    if kind < 4:
        return "10.%d.%d.%d" % (c, b, a)
    if kind < 7:
        return "11.%d.%d.%d*" % (c, b, a)
    if kind < 9:
        return "12.%d.%d.%d/32" % (c, b, a)
    return "13.%d.%d.?%d" % (c, b, a)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    tolvane = os.path.join(args.build_dir, "tolvane")
    admin = os.path.join(args.build_dir, "tolvane-admin")
    load_floor = os.path.join(args.build_dir, "bench", "admin_load_floor")
    scan_floor = os.path.join(args.build_dir, "bench", "verify_floor")
    root = tempfile.mkdtemp(prefix="tolvane-admin-bench-")
    try:
        empty = os.path.join(root, "empty")
        os.mkdir(empty)
        subprocess.run([tolvane, "-d", empty, "-i"], check=True, stderr=subprocess.DEVNULL)
        entries = os.path.join(root, "entries.txt")
        with open(entries, "w") as out:
            out.writelines(unique_row(i) + "\n" for i in range(args.rows))

        def fresh(name):
            db = os.path.join(root, name)
            shutil.rmtree(db, ignore_errors=True)
            shutil.copytree(empty, db)
            return db

        loads = {"admin": [], "floor": []}
        for round_number in range(args.runs + 1):
            db = fresh("load-admin")
            elapsed, _ = timed([admin, "-d", db, "list", "load", "--black", "--replace", entries])
            if round_number:
                loads["admin"].append(elapsed)
            db = fresh("load-floor")
            elapsed, _ = timed([load_floor, os.path.join(db, "blacklist.db"), entries])
            if round_number:
                loads["floor"].append(elapsed)
        counts = []
        for name in ("load-admin", "load-floor"):
            with sqlite3.connect(os.path.join(root, name, "blacklist.db")) as con:
                counts.append(con.execute("select count(*) from iplist").fetchone()[0])
        if counts[0] != counts[1]:
            sys.exit("the load stored %d rows, the plain loop %d" % tuple(counts))
        a, f = statistics.median(loads["admin"]), statistics.median(loads["floor"])
        print("list load of %d entries: admin %.3f s, plain loop %.3f s, ratio %.2f (goal <= 2)"
              % (args.rows, a, f, a / f), flush=True)

        store = os.path.join(root, "load-admin")
        commands = {
            "explain": [admin, "-d", store, "explain", ADDRESS],
            "-F": [tolvane, "-d", store, "-F", "-I", ADDRESS],
            "scan": [scan_floor, os.path.join(store, "blacklist.db"), "glob", ADDRESS],
        }
        medians = interleaved_medians(commands, args.runs, {"-F": b"NONE\n"})
        e, v, s = (medians[n] for n in ("explain", "-F", "scan"))
        print("explain on %d rows: %.4f s; tolvane -F %.4f s (explain/-F %.2f); plain scan %.4f s (explain/scan %.2f)"
              % (args.rows, e, v, e / v, s, e / s))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

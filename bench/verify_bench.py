"""Times `tolvane -F -I` against black lists of growing length beside its two
floors, measured in the same run and interleaved round by round so that a
drifting machine moves all three alike:

  verify    tolvane -d DIR -F -I ADDRESS  (start-up, every row searched, answer)
  start-up  tolvane -d DIR                 (the interpreter and the store, no action)
  loop      verify_floor LIST glob|regex ADDRESS  (the same rows, the same
            library call, in a plain loop)

The address is on neither list, so every row of both lists is tested. Each
figure is the median wall time of the counted runs after one warm-up. Beside
them stand the largest peak resident sizes of the verification and of the
start-up alone: a list scanned in constant memory keeps the two close
whatever its length. (A child's peak also counts the pages it shared with
this script before its exec, so only the difference says something.)

  /usr/bin/python3 bench/verify_bench.py BUILD_DIR [--sizes 1000,100000,1000000]
                                                   [--kinds glob,regex] [--runs 5]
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
ROW_FORMATS = {
    # search type code, one black-list row per number i
    "glob": (0, lambda i: "10.%d.%d.*" % (i // 250, i % 250)),
    "regex": (1, lambda i: "^10\\.%d\\.%d\\." % (i // 250, i % 250)),
}
WHITE_ROWS = ["127.0.0.1", "192.168.*", "172.16.0.*"]


def timed(argv):
    """Wall seconds and peak resident KiB of one run; its output is dropped."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), err.decode(errors="replace")))
    return elapsed, usage.ru_maxrss, err.decode(errors="replace")


def make_store(tolvane, root, kind, rows):
    db = os.path.join(root, "%s-%d" % (kind, rows))
    os.mkdir(db)
    subprocess.run([tolvane, "-d", db, "-i"], check=True, stderr=subprocess.DEVNULL)
    code, row = ROW_FORMATS[kind]
    with sqlite3.connect(os.path.join(db, "blacklist.db")) as con:
        con.executemany("insert into iplist (ip) values (?)", ((row(i),) for i in range(rows)))
    with sqlite3.connect(os.path.join(db, "whitelist.db")) as con:
        con.executemany("insert into iplist (ip) values (?)", ((r,) for r in WHITE_ROWS))
    with sqlite3.connect(os.path.join(db, "system.db")) as con:
        con.execute("insert into config (key, value) values ('pattern', ?)", (str(code),))
    return db


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--kinds", default="glob,regex")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    tolvane = os.path.join(args.build_dir, "tolvane")
    floor = os.path.join(args.build_dir, "bench", "verify_floor")
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    root = tempfile.mkdtemp(prefix="tolvane-bench-")
    print("address %s on neither list; %d runs after one warm-up, medians in seconds" % (ADDRESS, args.runs))
    print("%-6s %9s %9s %9s %9s %11s %11s %12s" % (
        "kind", "rows", "verify", "start-up", "loop", "verify/loop", "(v-s)/loop", "peak MiB v/s"))
    try:
        for kind in kinds:
            for rows in sizes:
                db = make_store(tolvane, root, kind, rows)
                commands = {
                    "verify": [tolvane, "-d", db, "-F", "-I", ADDRESS],
                    "start-up": [tolvane, "-d", db],
                    "loop": [floor, os.path.join(db, "blacklist.db"), kind, ADDRESS],
                }
                times = {name: [] for name in commands}
                peak = {name: 0 for name in commands}
                for round_number in range(args.runs + 1):
                    for name, argv in commands.items():
                        elapsed, kib, err = timed(argv)
                        if name == "verify" and err != "NONE\n":
                            sys.exit("unexpected answer %r" % err)
                        if round_number:
                            times[name].append(elapsed)
                            peak[name] = max(peak[name], kib)
                v, s, l = (statistics.median(times[n]) for n in ("verify", "start-up", "loop"))
                print("%-6s %9d %9.4f %9.4f %9.4f %11.2f %11.2f %6.1f/%-5.1f" % (
                    kind, rows, v, s, l, v / l, (v - s) / l,
                    peak["verify"] / 1024.0, peak["start-up"] / 1024.0), flush=True)
                shutil.rmtree(db)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

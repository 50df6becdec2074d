"""Times `tolvane -F -I` while a writer works on the black list, for this
build and, with --baseline, another build's (say main's) in the same run,
round by round in turn:

  idle     -F with no writer: the launcher's start-up and the answer
  load     -F back to back while `tolvane-admin list load --black --replace`
           swaps a list of ROWS rows for another of ROWS rows
  import   -F back to back while `tolvane -f` imports IMPORT black-list
           sections into the same list
  aside    (baseline only; its store is in rollback-journal mode) -F while a
           writer builds the new list in a table of its own with a cache large
           enough never to spill, commits it, then swaps it in with one short
           transaction (drop, rename): the way of keeping readers going that
           needs no write-ahead log

The address is on both lists, their first row in the order -F reads them, so
an answer costs no scan and what a reader spends beyond the idle figure is
waiting. For each case: the answers counted (a figure that is not BLACKLIST is
an error: a list locked past the launcher's wait), the median, 99th
percentile and largest latency of the readers that ran while the writer did,
how many took longer than the idle median plus 100 ms, and the writer's own
time. Figures from all rounds together.

  /usr/bin/python3 bench/readers_bench.py BUILD_DIR [--baseline BUILD_DIR]
                                          [--rows 1000000] [--import 20000] [--runs 3]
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

ADDRESS = "1.2.3.4"  # before every other row in text order, the unique index's order


def row(first, i):
    """Distinct rows of every kind, all after ADDRESS in text order."""
    a, b, c = i & 255, (i >> 8) & 255, (i >> 16) & 255
    kind = i % 10
    if kind < 4:
        return "%d.%d.%d.%d" % (first, c, b, a)
    if kind < 7:
        return "%d.%d.%d.%d*" % (first + 1, c, b, a)
    if kind < 9:
        return "%d.%d.%d.%d/32" % (first + 2, c, b, a)
    return "%d.%d.%d.?%d" % (first + 3, c, b, a)


def write_list(path, first, rows):
    with open(path, "w") as out:
        out.write(ADDRESS + "\n")
        out.writelines(row(first, i) + "\n" for i in range(rows))


def write_import(path, count):
    with open(path, "w") as out:
        out.writelines('blacklist "b%d" { address = "90.%d.%d.%d" }\n' % (i, i >> 16, (i >> 8) & 255, i & 255)
                       for i in range(count))


class Build:
    def __init__(self, name, build_dir):
        self.name = name
        self.tolvane = os.path.join(build_dir, "tolvane")
        self.admin = os.path.join(build_dir, "tolvane-admin")
        for program in (self.tolvane, self.admin):
            if not os.access(program, os.X_OK):
                sys.exit("missing %s" % program)

    def verify(self, db):
        """One -F: its latency and answer."""
        start = time.perf_counter()
        result = subprocess.run([self.tolvane, "-d", db, "-F", "-I", ADDRESS], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        return time.perf_counter() - start, result.stderr.strip() if result.returncode == 0 else (
            "status %d: %s" % (result.returncode, result.stderr.strip()))


# The alternative writer: the new list built beside the old one, then swapped.
ASIDE = '''
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
db.execute("pragma cache_size = -2000000")
db.execute("begin immediate")
db.execute("drop table if exists iplist_new")
db.execute("create table iplist_new (ip, stamp, reason, the_string, unique (ip) on conflict ignore)")
with open(sys.argv[2]) as f:
    db.executemany("insert into iplist_new (ip) values (?)", ((line.strip(),) for line in f))
db.execute("commit")
db.execute("begin immediate")
db.execute("drop table iplist")
db.execute("alter table iplist_new rename to iplist")
db.execute("create index if not exists stamp_index on iplist(stamp)")
db.execute("commit")
'''


def during(build, db, writer):
    """Runs -F back to back while `writer` runs; returns the latencies, the
    answers and the writer's time."""
    latencies, answers = [], {}
    start = time.perf_counter()
    proc = subprocess.Popen(writer, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while proc.poll() is None:
        elapsed, answer = build.verify(db)
        latencies.append(elapsed)
        answers[answer] = answers.get(answer, 0) + 1
    writer_time = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(writer), err))
    return latencies, answers, writer_time


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--baseline", help="another build directory, measured in the same rounds")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--import", dest="sections", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    builds = [Build("this", args.build_dir)]
    if args.baseline:
        builds.insert(0, Build("baseline", args.baseline))
    root = tempfile.mkdtemp(prefix="tolvane-readers-bench-")
    try:
        lists = [os.path.join(root, "list%d.txt" % n) for n in (0, 1)]
        write_list(lists[0], 20, args.rows)
        write_list(lists[1], 40, args.rows)
        conf = os.path.join(root, "import.conf")
        write_import(conf, args.sections)
        templates = {}
        for build in builds:
            template = os.path.join(root, "template-" + build.name)
            os.mkdir(template)
            subprocess.run([build.tolvane, "-d", template, "-i"], check=True, stderr=subprocess.DEVNULL)
            subprocess.run([build.admin, "-d", template, "list", "load", "--black", lists[0]], check=True,
                           stdout=subprocess.DEVNULL)
            templates[build.name] = template

        def fresh(build):
            db = os.path.join(root, "db-" + build.name)
            shutil.rmtree(db, ignore_errors=True)
            shutil.copytree(templates[build.name], db)
            return db

        results = {}  # (build, case) -> [latencies], {answer: count}, [writer times]

        def record(key, latencies, answers, writer_time):
            entry = results.setdefault(key, ([], {}, []))
            entry[0].extend(latencies)
            for answer, count in answers.items():
                entry[1][answer] = entry[1].get(answer, 0) + count
            if writer_time is not None:
                entry[2].append(writer_time)

        for round_number in range(args.runs):
            for build in builds:
                db = fresh(build)
                idle = [build.verify(db) for _ in range(10)]
                record((build.name, "idle"), [t for t, _ in idle], {a: 1 for _, a in idle}, None)
                cases = [("load", [build.admin, "-d", db, "list", "load", "--black", "--replace", lists[1]]),
                         ("import", [build.tolvane, "-d", db, "-f", conf])]
                if build.name == "baseline":
                    cases.append(("aside", [sys.executable, "-c", ASIDE, os.path.join(db, "blacklist.db"),
                                            lists[0]]))
                for case, writer in cases:
                    record((build.name, case), *during(build, db, writer))
            print("round %d of %d done" % (round_number + 1, args.runs), file=sys.stderr)

        print("-F -I %s while a writer works; %d rows per list, %d sections imported, %d rounds"
              % (ADDRESS, args.rows, args.sections, args.runs))
        print("%-9s %-7s %8s %7s %10s %8s %8s %9s %9s" % ("build", "case", "answers", "errors", "median ms",
                                                       "p99 ms", "max ms", "> +100ms", "writer s"))
        for (name, case), (latencies, answers, writer_times) in results.items():
            errors = sum(count for answer, count in answers.items() if answer != "BLACKLIST")
            idle = statistics.median(results[(name, "idle")][0])
            ordered = sorted(latencies)
            print("%-9s %-7s %8d %7d %10.1f %8.1f %8.1f %9d %9s" % (
                name, case, len(latencies), errors, statistics.median(latencies) * 1000,
                ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1000, ordered[-1] * 1000,
                sum(1 for t in latencies if t > idle + 0.1),
                "%.1f" % statistics.median(writer_times) if writer_times else "-"))
            for answer, count in answers.items():
                if answer != "BLACKLIST":
                    print("          %dx %s" % (count, answer[:100]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

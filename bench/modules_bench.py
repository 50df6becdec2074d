"""Times the native modules from a script in the launcher's own interpreter,
each beside Python's own way of doing the same thing, in one run:

  _tolvanec.search(0, glob, subject)     vs  fnmatch.fnmatch(subject, glob)
  _tolvanec.search(1, regex, subject)    vs  re.search(regex, subject, re.I)
  _tolvanec.search(3, pattern, subject)  (the pattern language, same check)
  _Dravik.Dravik_Integer(p)              vs  random.getrandbits(32)

Python's fnmatch and re keep compiled patterns in caches, and so does search
for its expression and pattern kinds: every figure is for a repeated pattern.
The goal is a ratio of at least 1.0 for types 0 and 1. Each figure is the best of several
rounds of timeit in processor time; calls per second and the ratio of the two rates are printed.

  /usr/bin/python3 bench/modules_bench.py BUILD_DIR [--number 200000] [--rounds 5]
"""

import argparse
import os
import subprocess
import sys
import tempfile

# Typical address checks: (label, subject, glob, regular expression, pattern-language text)
CHECKS = [
    ("hit", "192.168.10.20", "192.168.*", r"^192\.168\.", '"192.168."'),
    ("miss", "10.1.2.3", "192.168.*", r"^192\.168\.", '"192.168."'),
]


def measure(number, rounds):
    """Runs inside the launcher: prints one line per comparison."""
    import fnmatch
    import random
    import re
    import time
    import timeit
    import _Dravik
    import _tolvanec

    def rates(ours, peer, names):
        """Best calls per second of each statement, the two timed in
        alternation round by round so a drifting machine moves both alike.
        Processor time, not wall time: other work on a busy machine then
        costs neither side."""
        timers = [timeit.Timer(ours, timer=time.process_time, globals=names),
                  timeit.Timer(peer, timer=time.process_time, globals=names)]
        best = [float("inf"), float("inf")]
        for _ in range(rounds):
            for i, timer in enumerate(timers):
                best[i] = min(best[i], timer.timeit(number))
        return number / best[0], number / best[1]

    def show(label, peer_label, ours, peer):
        # Above 1: ours makes more calls per second than the peer.
        print("%-28s %10.0f calls/s   %-24s %10.0f calls/s   ours/peer %.2f"
              % (label, ours, peer_label, peer, ours / peer))

    names = {"search": _tolvanec.search, "fnmatch": fnmatch.fnmatch, "research": re.search, "I": re.I}
    for label, subject, glob, regex, pattern in CHECKS:
        names.update(subject=subject, glob=glob, regex=regex, pattern=pattern)
        assert (_tolvanec.search(0, glob, subject) == 0) == fnmatch.fnmatch(subject, glob)
        assert (_tolvanec.search(1, regex, subject) == 0) == bool(re.search(regex, subject, re.I))
        assert _tolvanec.search(3, pattern, subject) == _tolvanec.search(0, glob, subject)
        show("search type 0 (%s)" % label, "fnmatch.fnmatch",
             *rates("search(0, glob, subject)", "fnmatch(subject, glob)", names))
        show("search type 1 (%s)" % label, "re.search",
             *rates("search(1, regex, subject)", "research(regex, subject, I)", names))
        show("search type 3 (%s)" % label, "re.search",
             *rates("search(3, pattern, subject)", "research(regex, subject, I)", names))

    p = _Dravik.new_Dravik()
    names = {"Integer": _Dravik.Dravik_Integer, "p": p, "getrandbits": random.getrandbits}
    show("_Dravik.Dravik_Integer(p)", "random.getrandbits(32)", *rates("Integer(p)", "getrandbits(32)", names))
    _Dravik.delete_Dravik(p)


def display_config(**settings):
    measure(int(os.environ["MODULES_BENCH_NUMBER"]), int(os.environ["MODULES_BENCH_ROUNDS"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--number", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    tolvane = os.path.join(os.path.abspath(args.build_dir), "tolvane")
    with tempfile.TemporaryDirectory(prefix="modules-bench-") as root:
        os.mkdir(os.path.join(root, "db"))
        with open(os.path.join(root, "tolvane.py"), "w") as shim:
            shim.write("from modules_bench import display_config\n")
        env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.path.dirname(os.path.abspath(__file__)),
                   MODULES_BENCH_NUMBER=str(args.number), MODULES_BENCH_ROUNDS=str(args.rounds),
                   PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONHOME", None)
        result = subprocess.run([tolvane, "-d", os.path.join(root, "db"), "-c"], env=env, cwd=root)
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())

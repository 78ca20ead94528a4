#!/usr/bin/env python3
"""Times commands run for run, round after round, rather than each one's runs together.

    interleaved.py ROUNDS OUT CASE NAME CMD [NAME CMD ...]

On a machine shared with other work the time a command takes drifts over a minute by
more than the few percent one walk differs from another; run in turns, each round's
commands meet the same load. The first round warms the cache and is not counted. Writes
one line a command to OUT (case, name, median and least in seconds, tab-separated) and a
table to standard error. Each command's output goes to /dev/null, its input from it.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 6 or len(sys.argv) % 2:
        sys.exit(__doc__)
    rounds, out, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    cmds = list(zip(sys.argv[4::2], sys.argv[5::2]))
    times = {name: [] for name, _ in cmds}
    with open(os.devnull, "w") as null:
        for r in range(rounds + 1):
            for name, cmd in cmds:
                start = time.perf_counter()
                subprocess.run(shlex.split(cmd), stdin=subprocess.DEVNULL, stdout=null,
                               stderr=null)
                if r:
                    times[name].append(time.perf_counter() - start)
    first = statistics.median(times[cmds[0][0]])
    with open(out, "a") as f:
        for name, _ in cmds:
            med, least = statistics.median(times[name]), min(times[name])
            f.write(f"{case}\t{name}\t{med}\t{least}\n")
            print(f"  {name:<28} median {med * 1000:8.1f} ms  least {least * 1000:8.1f} ms  "
                  f"{med / first:5.2f}x", file=sys.stderr)


if __name__ == "__main__":
    main()

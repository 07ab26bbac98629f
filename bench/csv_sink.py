"""csv_sink through the host, one row per call, 3 columns, side by side in one run:

- against Python's csv module opening the file, appending one row and closing it per call;
- against csv_sink as commit BASE built it: BASE's _kestrel_kernels and host, built from
  `git archive` of the commit with the preset `default` and this interpreter, timed in a child
  process (one interpreter holds one _kestrel_kernels) in turns with the timings here;
- the wait of an append while another process holds the file's lock in bursts (50 ms held,
  2 ms free), this build and BASE's in turns on one file, each append after a random pause so
  that it comes at any point of the holder's cycle.
"""
import csv
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib
import kestrel
import _kestrel_kernels

ROW = {"mean": 0.125, "se": 0.0625, "n": 4096}
BASE = "fdc591e"

# Serves the requests of main() (see serve) with csv_sink of the build on sys.path (benchlib's).
TIMER = """
import json, sys
sys.path.insert(0, {bench!r})
import csv_sink
print(csv_sink._kestrel_kernels.__file__, flush=True)
for request in sys.stdin:
    print(json.dumps(csv_sink.serve(*json.loads(request))), flush=True)
"""

# Holds the flock of the file at `path` for 50 ms, lets go for 2 ms, and again, until its
# standard input closes.
HOLDER = """
import fcntl, select, sys, time
with open({path!r}, "a") as f:
    print("holding", flush=True)
    while not select.select([sys.stdin], [], [], 0)[0]:
        fcntl.flock(f, fcntl.LOCK_EX)
        time.sleep(0.050)
        fcntl.flock(f, fcntl.LOCK_UN)
        time.sleep(0.002)
"""


def append_row(path):
    kestrel.call("csv_sink", {"csvPath": path, "stats": ROW})


def waits(path, pauses):
    """The seconds that each append to `path` takes, each made after its pause."""
    times = []
    for pause in pauses:
        time.sleep(pause)
        start = time.perf_counter()
        append_row(path)
        times.append(time.perf_counter() - start)
    return times


def serve(kind, path, arg):
    """The best time of an append to `path` over `arg` seconds ("best"), or waits(path, arg)."""
    if kind == "best":
        return benchlib.best_time(lambda: append_row(path), min_total=arg)
    return waits(path, arg)


def main():
    build = benchlib.base_build(BASE, "_kestrel_kernels", "kestrel")
    base = subprocess.Popen(
        [sys.executable, "-c", TIMER.format(bench=os.path.dirname(os.path.abspath(__file__)))],
        env=dict(os.environ, TARNWELL_BUILD_DIR=build), stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    module = base.stdout.readline().strip()
    assert module.startswith(build + os.sep), f"the child timed {module}, not the build of {BASE}"

    def base_serve(*request):
        base.stdin.write(json.dumps(request) + "\n")
        base.stdin.flush()
        return json.loads(base.stdout.readline())

    with tempfile.TemporaryDirectory() as work:
        ours, theirs, python, held = (os.path.join(work, name)
                                      for name in ("op.csv", "base.csv", "csv.csv", "held.csv"))

        def python_csv():
            with open(python, "a", newline="", encoding="utf-8") as f:
                csv.writer(f, lineterminator="\n").writerow(ROW.values())

        timings = [lambda m: serve("best", ours, m),
                   lambda m: benchlib.best_time(python_csv, min_total=m),
                   lambda m: base_serve("best", theirs, m)]
        best = [float("inf")] * len(timings)
        rounds, min_total = 5, 2.0
        for _ in range(rounds):
            for i, timing in enumerate(timings):
                best[i] = min(best[i], timing(min_total / rounds))

        holder = subprocess.Popen([sys.executable, "-c", HOLDER.format(path=held)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "holding\n"
        rng = random.Random(28)
        held_ours, held_base = [], []
        for _ in range(6):
            pauses = [rng.uniform(0, 0.052) for _ in range(10)]
            held_ours += waits(held, pauses)
            held_base += base_serve("waits", held, pauses)
        holder.stdin.close()
        holder.wait()
    base.stdin.close()
    base.wait()
    t_op, t_csv, t_base = best
    workload = "one row per call, 3 columns"
    burst = "lock held 50 ms, free 2 ms, by another process: wait of an append"
    return [benchlib.row("csv_sink", workload, t_op, "csv module, open/append/close", t_csv, ">= 1.8x"),
            benchlib.row("csv_sink", workload, t_op, f"csv_sink at {BASE}, in turns", t_base),
            benchlib.row("csv_sink", burst + ", median", statistics.median(held_ours),
                         f"csv_sink at {BASE}, in turns", statistics.median(held_base), "> 1x"),
            benchlib.row("csv_sink", burst + ", worst", max(held_ours),
                         f"csv_sink at {BASE}, in turns", max(held_base))]


if __name__ == "__main__":
    benchlib.main(main)

"""A small SQL step on a file in use, call by call in turns with a 10-value checkpoint on the
same file and with the SQL step as commits BASES built it (each timed in a child process on a
copy of the file): medians, on a file of 20 checkpointed steps and on one of 2000 tables.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib
import kestrel
import _kestrel_sqlstore

STEP = "CREATE OR REPLACE TABLE {out_table} AS SELECT avg(value) m FROM {in_table}"
BASES = ("fdc591e", "4001d44")
TARGETS = {(20, "checkpoint"): ">= 1/1.3x", (20, "fdc591e"): ">= 2x", (2000, "4001d44"): ">= 1.4x"}
ROUNDS = 15

# Times the SQL step of the build on sys.path (benchlib's) on the file of each request.
SERVER = """
import json, sys, time
sys.path.insert(0, {bench!r})
import sql_steps
print(sql_steps._kestrel_sqlstore.__file__, flush=True)
for path in sys.stdin:
    print(json.dumps(sql_steps.timed(sql_steps.step, json.loads(path))), flush=True)
"""


def step(path):
    kestrel.call("duckdb_sql_cpp", {"duckdb_path": path, "data_table": "data_r0_C",
                                    "out_table": "agg", "sql": STEP})


def checkpoint(path):
    kestrel.call("duckdb_checkpoint_cpp", {"run_id": "r0", "duckdb_path": path,
                                           "values": [k * 0.5 for k in range(10)]})


def timed(call, path):
    start = time.perf_counter()
    call(path)
    return time.perf_counter() - start


def in_use(folder, tables):
    """A file that 20 checkpoints of 10 values made, or one with `tables` tables of 10 rows."""
    path = os.path.join(folder, f"in-use-{tables}.duckdb")
    if tables == 20:
        for i in range(tables):
            kestrel.call("duckdb_checkpoint_cpp", {"run_id": f"r{i}", "duckdb_path": path,
                                                   "values": [k * 0.5 for k in range(10)]})
    else:
        rows = "SELECT range AS idx, range * 0.5 AS value, 0::BIGINT AS sample_id FROM range(10)"
        kestrel.call("duckdb_sql_cpp", {"duckdb_path": path, "data_table": "", "out_table": "",
                                        "sql": "BEGIN;" + "".join(f"CREATE TABLE data_r{i}_C AS {rows};"
                                                                  for i in range(tables)) + "COMMIT;"})
    return path


def server(base):
    build = benchlib.base_build(base, "_kestrel_sqlstore", "kestrel")
    child = subprocess.Popen(
        [sys.executable, "-c", SERVER.format(bench=os.path.dirname(os.path.abspath(__file__)))],
        env=dict(os.environ, TARNWELL_BUILD_DIR=build), stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True)
    module = child.stdout.readline().strip()
    assert module.startswith(build + os.sep), f"the child timed {module}, not the build of {base}"

    def time_step(path):
        child.stdin.write(json.dumps(path) + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    return child, time_step


def main():
    servers = [server(base) for base in BASES]
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for tables in (20, 2000):
            made = in_use(folder, tables)
            sides = [("step", lambda p: timed(step, p)), ("checkpoint", lambda p: timed(checkpoint, p))]
            sides += [(base, time_step) for base, (_, time_step) in zip(BASES, servers)]
            paths = [made, made]  # ours: the step and the checkpoint on one file
            for base in BASES:
                paths.append(os.path.join(folder, f"{base}-{tables}.duckdb"))
                shutil.copyfile(made, paths[-1])
            times = {name: [] for name, _ in sides}
            for _ in range(ROUNDS + 1):  # the first round opens every file once: not counted
                for (name, time_it), path in zip(sides, paths):
                    times[name].append(time_it(path))
            ours = statistics.median(times["step"][1:])
            workload = f"small SQL step, file in use of {tables} tables, median"
            for name, _ in sides[1:]:
                baseline = ("10-value checkpoint on the same file" if name == "checkpoint"
                            else f"duckdb_sql_cpp at {name}, in turns")
                rows.append(benchlib.row("duckdb_sql_cpp", workload, ours, baseline,
                                         statistics.median(times[name][1:]),
                                         TARGETS.get((tables, name), "")))
    for child, _ in servers:
        child.stdin.close()
        child.wait()
    return rows


if __name__ == "__main__":
    benchlib.main(main)

#!/usr/bin/env python3
"""`history` of many device-scale runs against `report` on each of them,
measured in the same run: 200 runs of 1472 tiles x 100 steps by default.

    bench/history.py TOOL [--runs 200] [--steps 100] [--repetitions 3]

Rows: the tool's history over the time of `report --json` run once per
report (goal 1.2: each report read once), the most anonymous memory the
history took (goal 64 MiB plus its series), and the module's history and
Dask's on a local cluster against the same floor. The runs are the example
with one kernel's speed jittering run to run and stepping up at the
three-quarter mark, so the rows also say whether the step was found there.
Needs PYTHONPATH to hold the module for the last two rows.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_anonymous(command):
    """The command's time and the most anonymous memory it held (RssAnon,
    polled): what it allocated, not the files it mapped."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = 0
    start = time.perf_counter()
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.005)
    elapsed = time.perf_counter() - start
    if process.returncode != 0:
        raise RuntimeError(f"{command}: exit {process.returncode}")
    return elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--tiles", type=int, default=1472)
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    ok = True
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as d:
        runs = os.path.join(d, "runs")
        step_at = args.runs * 3 // 4
        subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "scripts", "history-runs"), runs,
                        "--runs", str(args.runs), "--step-at", str(step_at), "--tiles", str(args.tiles),
                        "--steps", str(args.steps)],
                       check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, VORN_PACKAGE_TOOL=args.tool))
        files = sorted(os.path.join(runs, n) for n in os.listdir(runs))
        size = sum(os.path.getsize(f) for f in files)
        history = [args.tool, "history", "-q", runs, "--json"]
        found = json.loads(subprocess.run(history, check=True, capture_output=True, text=True).stdout)
        series_bytes = 8 * len(found["runs"]) * len(found["series"])
        times, reports, peaks = [], [], []
        for _ in range(args.repetitions):
            reports.append(sum(timed([args.tool, "report", "-q", f, "--json"]) for f in files))
            elapsed, peak = peak_anonymous(history)
            times.append(elapsed)
            peaks.append(peak)
        floor = statistics.median(reports)
        ratio = statistics.median(times) / floor
        peak = max(peaks)
        label = f"{args.runs} runs of {args.tiles} x {args.steps} ({size / 2**30:.2f} GiB)"
        print(f"history of {label}: {statistics.median(times):.2f} s; report on each: {floor:.2f} s; "
              f"ratio {ratio:.2f} (goal 1.2){'' if ratio <= 1.2 else '  OVER GOAL'}")
        within = peak <= 64 * 2**20 + series_bytes
        ok &= ratio <= 1.2 and within
        print(f"history's anonymous memory at most {peak / 2**20:.1f} MiB (goal 64 MiB + its series, "
              f"{series_bytes / 2**20:.2f} MiB){'' if within else '  OVER GOAL'}")
        planted = [(c["key"], c["index"]) for c in found["changes"]]
        print(f"change points: {planted} (planted: softmax_f32 at {step_at})")
        # The module's history and Dask's, against the same floor.
        code = (
            "import sys, time\n"
            "import vorn_package.analysis as vpa, vorn_package.dask as vpd\n"
            "from dask.distributed import Client, LocalCluster\n"
            "start = time.perf_counter(); vpa.history(sys.argv[1]); local = time.perf_counter() - start\n"
            "with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as c, Client(c):\n"
            "    vpd.history([sys.argv[1]])\n"
            "    start = time.perf_counter(); vpd.history([sys.argv[1]]); spread = time.perf_counter() - start\n"
            "print(local, spread)\n")
        done = subprocess.run(["/usr/bin/python3", "-c", code, runs], capture_output=True, text=True)
        if done.returncode == 0:
            local, spread = (float(x) for x in done.stdout.split())
            print(f"analysis.history: {local:.2f} s, ratio {local / floor:.2f}; dask.history on a local cluster of 2 "
                  f"workers: {spread:.2f} s, ratio {spread / floor:.2f}")
        else:
            print(f"the module's history did not run: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The tool's commands on runs of growing length: time and peak anonymous
memory at 1472 tiles x 1000 and x 5000 steps (and x 20000 with --slow),
and how each grows with the run.

    bench/lengths.py TOOL [--slow]

A command's memory is its anonymous resident memory (RssAnon), sampled
every 5 ms while it runs: the pages of the files it maps are the page
cache's, not the command's. Prints rows as scripts/bench does: for each
command its time at the longer run against its time at the shorter (the
goal: no worse than linear, with 10 % to spare) and its peak against
256 MiB.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
LIMIT = 256 * MIB
# Pairs of lengths between which a command changes how it works: their
# ratio is shown, not held to the goal, which holds between lengths that
# work alike.
CHANGES_METHOD = {
    ("html", 1000, 5000): "columns at 1000 steps, passes at 5000",
}


def measured(command):
    """Wall time and peak RssAnon of one run of a command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    status_path = f"/proc/{process.pid}/status"
    while process.poll() is None:
        try:
            with open(status_path) as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit(f"{command}: {process.stderr.read().decode()}")
    return seconds, peak


def run_of(tool, directory, steps):
    """The commands at one length: each run `repetitions` times in a fresh
    process, the median time and the largest peak."""
    demo = os.path.join(directory, f"run-{steps}")
    app, rt, report = (os.path.join(demo, n) for n in ("app.vpkg", "runtime_output.bin", "run.vprof"))
    example = [tool, "example", "-o", demo, "--tiles", "1472", "--steps", str(steps)]
    commands = {
        "example": example,
        "profile": [tool, "profile", app, rt, "--clock-hz", "1500000000", "-o", report],
        "report": [tool, "report", report, "--json"],
        "imbalance": [tool, "imbalance", report, "--json"],
        "compare": [tool, "compare", report, report, "--json"],
        "html": [tool, "html", report, "--package", app, "-o", os.path.join(directory, "run.html")],
        "trace": [tool, "trace", report, "-o", os.path.join(directory, "run.pftrace"), "--budget", "64G"],
    }
    return commands, demo


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--slow", action="store_true", help="also 1472 x 20000 (about 6 GB of files)")
    parser.add_argument("--repetitions", type=int, default=3)
    args = parser.parse_args()
    lengths = [1000, 5000] + ([20000] if args.slow else [])
    results = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as d:
        for steps in lengths:
            commands, demo = run_of(args.tool, d, steps)
            for name, command in commands.items():
                runs = [measured(command) for _ in range(args.repetitions if name != "example" else 1)]
                results[(name, steps)] = (statistics.median(r[0] for r in runs), max(r[1] for r in runs))
            for name in ("run.html", "run.pftrace"):
                os.remove(os.path.join(d, name))
            shutil.rmtree(demo)
    ok = True
    for name in ("example", "profile", "report", "imbalance", "compare", "html", "trace"):
        for short, long in zip(lengths, lengths[1:]):
            (t0, m0), (t1, m1) = results[(name, short)], results[(name, long)]
            goal = long / short * 1.1
            ratio = t1 / t0
            change = CHANGES_METHOD.get((name, short, long))
            if change:
                verdict = f"  (not held to the goal: {change})"
            else:
                ok &= ratio <= goal
                verdict = "" if ratio <= goal else "  OVER GOAL"
            print(f"{name + ' time':<26} {f'its time at {short} steps':<30} {ratio:7.3f} {'':>7} {'':>7} {goal:6.2f}  "
                  f"{t0:.2f} s -> {t1:.2f} s at {long} steps{verdict}", flush=True)
        peaks = [results[(name, s)][1] for s in lengths]
        worst = max(peaks) / LIMIT
        ok &= worst <= 1.0
        shown = ", ".join(f"{p / MIB:.0f} MiB at {s}" for p, s in zip(peaks, lengths))
        print(f"{'peak anon/' + name:<26} {'256 MiB':<30} {worst:7.3f} {'':>7} {'':>7} {1.0:6.2f}  "
              f"{shown}{'' if worst <= 1.0 else '  OVER GOAL'}", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

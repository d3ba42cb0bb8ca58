#!/usr/bin/env python3
"""The tool's device-scale commands against the cost of moving their bytes,
measured in the same run: at 1472 tiles x 5000 steps (and x 20000 with
--slow, about 14 GB of files), with one thread (--jobs 1) and with every
core.

    bench/floors.py TOOL [--slow] [--steps N]... [--only NAME]... [--repetitions N]

Each command's floor: `cp` of what it writes (example: the package;
profile: the report; trace: the trace), or reading what it reads into
/dev/null (report, imbalance, whatif: the report; compare: both reports;
html --package: the report and the package). Both sides run alternately,
warm in the page cache; a row is the median of the command's times over
the median of its floor's. Rows per length then show the speed-up of all
cores over one on the per-tile commands, and last what the machine gives a
loop that only computes, run once and on every core at once: the ceiling
of those speed-ups here.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GOALS = {"example": 2.0, "profile": 2.0, "trace": 3.0, "report": 4.0, "imbalance": 4.0, "whatif": 4.0,
         "compare": 4.0, "whatif-op": 4.0, "compare-op": 4.0, "html": 6.0}


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


# A loop that only computes: what the machine itself gives N threads of
# work against one (on a virtual machine one busy core may run faster than
# two, or two cores share one physical core), the ceiling of every speed-up
# row measured beside it.
SPIN = "n = 0\nfor i in range(20_000_000):\n    n += i\n"


def spin(count):
    start = time.perf_counter()
    loops = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(count)]
    for loop in loops:
        loop.wait()
    return time.perf_counter() - start


def copy(source, target):
    return lambda: timed(["cp", source, target])


def read(*paths):
    return lambda: timed(["cat", *paths])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--slow", action="store_true", help="also 1472 x 20000")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--steps", type=int, action="append", help="these lengths only (repeatable)")
    parser.add_argument("--only", action="append", choices=sorted(GOALS), help="these rows only (repeatable)")
    args = parser.parse_args()
    lengths = args.steps or [5000] + ([20000] if args.slow else [])
    all_cores = len(os.sched_getaffinity(0))
    ok = True
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as d:
        for steps in lengths:
            demo = os.path.join(d, f"run-{steps}")
            app, rt, report = (os.path.join(demo, n) for n in ("app.vpkg", "runtime_output.bin", "run.vprof"))
            subprocess.run([args.tool, "example", "-q", "-o", demo, "--tiles", "1472", "--steps", str(steps)],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run([args.tool, "profile", "-q", app, rt, "--clock-hz", "1500000000", "-o", report],
                           check=True, stdout=subprocess.DEVNULL)
            trace = os.path.join(d, "run.pftrace")
            scratch = os.path.join(d, "scratch")

            def example(jobs):
                shutil.rmtree(scratch, ignore_errors=True)
                return timed([args.tool, "example", "-q", "-j", jobs, "-o", scratch, "--tiles", "1472",
                              "--steps", str(steps)])

            def command(*argv):
                return lambda jobs: timed([args.tool, "-q", "-j", jobs, *argv])

            rows = [
                ("example", example, copy(app, scratch + ".copy")),
                ("profile", command("profile", app, rt, "--clock-hz", "1500000000", "-o", scratch + ".vprof"),
                 copy(report, scratch + ".copy")),
                ("trace", command("trace", report, "-o", trace, "--budget", "64G"), copy(trace, scratch + ".copy")),
                ("report", command("report", report, "--json"), read(report)),
                ("imbalance", command("imbalance", report, "--json"), read(report)),
                ("whatif", command("whatif", report, "--json"), read(report)),
                ("compare", command("compare", report, report, "--json"), read(report, report)),
                # Operations are named by layer: their number grows with the run.
                ("whatif-op", command("whatif", report, "--by", "operation", "--json"), read(report)),
                ("compare-op", command("compare", report, report, "--by", "operation", "--json"),
                 read(report, report)),
                ("html", command("html", report, "--package", app, "-o", scratch + ".html"), read(report, app)),
            ]
            if args.only:
                rows = [row for row in rows if row[0] in args.only]
            by_jobs = {}
            for name, run, floor in rows:
                for jobs in ("1", str(all_cores)):
                    if name == "trace" and not os.path.exists(trace):
                        run(jobs)  # the floor copies the trace
                    times, floors = [], []
                    for _ in range(args.repetitions):
                        times.append(run(jobs))
                        floors.append(floor())
                    t, f = statistics.median(times), statistics.median(floors)
                    by_jobs[(name, jobs)] = t
                    goal = GOALS[name]
                    ratio = t / f
                    ok &= ratio <= goal
                    label = f"{name} x{steps} -j{jobs}"
                    print(f"{label:<26} {'its floor, same run':<30} {ratio:7.3f} {'':>7} {'':>7} {goal:6.2f}  "
                          f"{t:.2f} s against {f:.2f} s{'' if ratio <= goal else '  OVER GOAL'}", flush=True)
                for path in (scratch + ".copy", scratch + ".vprof", scratch + ".html"):
                    if os.path.exists(path):
                        os.remove(path)
            for name, _, _ in rows:
                one, many = by_jobs[(name, "1")], by_jobs[(name, str(all_cores))]
                print(f"{'speed-up/' + name + f' x{steps}':<26} {f'{all_cores} threads against one':<30} "
                      f"{one / many:7.3f} {'':>7} {'':>7} {'-':>6}  {one:.2f} s -> {many:.2f} s", flush=True)
            ones, manys = [], []
            for _ in range(args.repetitions):
                ones.append(spin(1))
                manys.append(spin(all_cores))
            one, many = statistics.median(ones), statistics.median(manys)
            print(f"{'speed-up/machine' + f' x{steps}':<26} {f'{all_cores} busy loops against one':<30} "
                  f"{all_cores * one / many:7.3f} {'':>7} {'':>7} {'-':>6}  {one:.2f} s -> {many:.2f} s for "
                  f"{all_cores} times the work", flush=True)
            shutil.rmtree(demo)
            shutil.rmtree(scratch, ignore_errors=True)
            if os.path.exists(trace):
                os.remove(trace)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

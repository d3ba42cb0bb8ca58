#!/usr/bin/env python3
"""Frames from a device-scale report: ProfileReportView.to_pandas() against
ProfileReport.read of the same bytes, through the module, in one run.

    bench/frames.py TOOL [--repetitions 5]

Makes the 1472-tile x 1000-step report with the tool (example + profile),
times both operations alternately on the same in-memory bytes, and measures
the peak memory of to_pandas() from a view of the file in a fresh process.
Prints one line: median ratio, spread, and the memory figures.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import vorn_package as vp


def peak_child(path):
    """Peak resident growth of one to_pandas() from a view of the file, in a
    fresh process: (growth in bytes, the frame's own size in bytes)."""
    code = f"""
import resource, numpy, pandas, vorn_package as vp  # imports are not the frame
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) * 1024
before = rss()
open("/proc/self/clear_refs", "w").write("5")
frame = vp.ProfileReportView.open({str(path)!r}).to_pandas()
peak = 0
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"): peak = int(line.split()[1]) * 1024
print(peak - before, int(frame.memory_usage(deep=True).sum()))
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    growth, frame = out.split()
    return int(growth), int(frame)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([args.tool, "example", "-o", d, "--tiles", "1472", "--steps", "1000"], check=True,
                       capture_output=True)
        path = os.path.join(d, "run.vprof")
        subprocess.run([args.tool, "profile", os.path.join(d, "app.vpkg"), os.path.join(d, "runtime_output.bin"),
                        "--clock-hz", "1500000000", "-o", path], check=True, capture_output=True)
        os.remove(os.path.join(d, "app.vpkg"))
        data = open(path, "rb").read()
        ratios, frame_times = [], []
        for _ in range(args.repetitions):
            start = time.perf_counter()
            frame = vp.ProfileReportView.open(data).to_pandas()
            frame_time = time.perf_counter() - start
            del frame
            start = time.perf_counter()
            report = vp.ProfileReport.read(data)
            read_time = time.perf_counter() - start
            del report
            ratios.append(frame_time / read_time)
            frame_times.append(frame_time)
        growth, frame_bytes = peak_child(path)
        size = len(data)
    ratios.sort()
    print(f"{'python/to_pandas':<26} {'ProfileReport.read, same bytes':<30} {statistics.median(ratios):7.3f} "
          f"{ratios[0]:7.3f} {ratios[-1]:7.3f} {1.0:6.2f}  {statistics.median(frame_times) * 1e3:.1f} ms")
    bound = size + 2 * frame_bytes
    print(f"{'peak memory/to_pandas':<26} {'file + 2 x frame':<30} {growth / bound:7.3f} {'':>7} {'':>7} {1.0:6.2f}  "
          f"file {size / 2**20:.0f} MiB, frame {frame_bytes / 2**20:.0f} MiB, growth {growth / 2**20:.0f} MiB")
    return 0 if statistics.median(ratios) <= 1.0 and growth <= bound else 1


if __name__ == "__main__":
    sys.exit(main())

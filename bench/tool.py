#!/usr/bin/env python3
"""The tool on device-scale reports: what its commands cost against each
other, in one run.

    bench/tool.py TOOL [--repetitions 5]

Makes the 1472-tile x 1000-step report with the tool (example + profile) and
runs each command in a fresh process, alternating them, several times. Prints
one row per figure, as scripts/bench does: the median ratio with its spread,
the goal, and what it is.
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


def timed(command):
    """Wall time and peak resident memory of one run of a command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command}: {process.stderr.read().decode()}")
    return seconds, usage.ru_maxrss * 1024


def make_report(tool, directory, *example_args):
    """The 1472 x 1000 demonstration run's report (the package is removed)."""
    subprocess.run([tool, "example", "-o", directory, "--tiles", "1472", "--steps", "1000", *example_args],
                   check=True, capture_output=True)
    report = os.path.join(directory, "run.vprof")
    subprocess.run([tool, "profile", os.path.join(directory, "app.vpkg"), os.path.join(directory, "runtime_output.bin"),
                    "--clock-hz", "1500000000", "-o", report], check=True, capture_output=True)
    os.remove(os.path.join(directory, "app.vpkg"))
    return report


def row(name, floor, ratios, goal, note):
    ratios = sorted(ratios)
    median = ratios[len(ratios) // 2]
    ok = goal is None or median <= goal
    goal_text = f"{goal:.2f}" if goal else "-"
    print(f"{name:<26} {floor:<30} {median:7.3f} {ratios[0]:7.3f} {ratios[-1]:7.3f} {goal_text:>6}  {note}"
          f"{'' if ok else '  OVER GOAL'}", flush=True)
    return ok


def memory_rows(tool, directory, repetitions):
    """memory against validate of the 1472-tile example's package, the diff
    against two validates, its peak memory, and the picture's size."""
    ok = True
    old, new = os.path.join(directory, "mem-old"), os.path.join(directory, "mem-new")
    for d, extra in ((old, []), (new, ["--grow", "w.attn=10"])):
        subprocess.run([tool, "example", "-o", d, "--tiles", "1472", "--steps", "1000", *extra], check=True,
                       capture_output=True)
    old, new = os.path.join(old, "app.vpkg"), os.path.join(new, "app.vpkg")
    runs = {"memory": [], "diff": [], "validate": [], "validate2": []}
    for _ in range(repetitions):
        runs["memory"].append(timed([tool, "memory", old, "--json"]))
        runs["validate"].append(timed([tool, "validate", old]))
        runs["diff"].append(timed([tool, "memory", old, new, "--json"]))
        runs["validate2"].append(timed([tool, "validate", new]))
    package_bytes = os.path.getsize(old)
    ok &= row("memory", "validate of the same package", [m[0] / v[0] for m, v in zip(runs["memory"], runs["validate"])],
              1.5, f"{statistics.median(m[0] for m in runs['memory']) * 1000:.0f} ms, package {package_bytes / MIB:.0f} MiB")
    ok &= row("memory OLD NEW", "validate of both packages",
              [d[0] / (a[0] + b[0]) for d, a, b in zip(runs["diff"], runs["validate"], runs["validate2"])], 1.5,
              f"{statistics.median(d[0] for d in runs['diff']) * 1000:.0f} ms")
    ok &= row("peak memory/memory", "the package + 64 MiB",
              [m[1] / (package_bytes + 64 * MIB) for m in runs["memory"]], 1.0,
              f"{statistics.median(m[1] for m in runs['memory']) / MIB:.0f} MiB")
    picture = os.path.join(directory, "tiles.svg")
    subprocess.run([tool, "memory", old, "-o", picture], check=True, capture_output=True)
    ok &= row("memory picture size", "1 MB", [os.path.getsize(picture) / 1e6], 1.0,
              f"{os.path.getsize(picture) / 1e3:.0f} kB at 1472 tiles")
    return ok


def drawn_seconds(page):
    """Seconds from navigation to the first frame after the page's script drew
    it, in Debian's chromium, headless."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1366,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("file://" + os.path.abspath(page))
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const wait = () => document.documentElement.dataset.drawn
                ? requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() / 1000)))
                : setTimeout(wait, 10);
            wait();""")
    finally:
        driver.quit()


def page_rows(tool, directory, base, run, repetitions):
    """The page of the 1472 x 1000 run with its package and a base run,
    against report of the same run; its size; how soon a browser draws it."""
    ok = True
    app_dir = os.path.join(directory, "page-app")
    subprocess.run([tool, "example", "-o", app_dir, "--tiles", "1472", "--steps", "1000"], check=True,
                   capture_output=True)
    package, page = os.path.join(app_dir, "app.vpkg"), os.path.join(directory, "run.html")
    runs = {"html": [], "report": []}
    for _ in range(repetitions):
        runs["html"].append(timed([tool, "html", run, "--package", package, "--base", base, "-o", page]))
        runs["report"].append(timed([tool, "report", run, "--json"]))
    ok &= row("html page", "report of the same run", [h[0] / r[0] for h, r in zip(runs["html"], runs["report"])], 2.0,
              f"{statistics.median(h[0] for h in runs['html']):.2f} s, with --package and --base")
    ok &= row("html page size", "5 MB", [os.path.getsize(page) / 5e6], 1.0,
              f"{os.path.getsize(page) / 1e6:.2f} MB at 1472 x 1000")
    drawn = [drawn_seconds(page) for _ in range(repetitions)]
    ok &= row("html page drawn", "2 s after navigation", [t / 2.0 for t in drawn], 1.0,
              f"{statistics.median(drawn):.2f} s in headless chromium")
    shutil.rmtree(app_dir)
    return ok


def tensor_rows(tool, directory, repetitions):
    """Exporting every weight of the 1472-tile example against cp of a file
    of the same size (the floor of writing those bytes), its peak against
    the tensors' bytes, and verify against exporting the same outputs."""
    ok = True
    demo = os.path.join(directory, "tensors")
    subprocess.run([tool, "example", "-o", demo, "--tiles", "1472", "--steps", "10"], check=True, capture_output=True)
    app, rt = os.path.join(demo, "app.vpkg"), os.path.join(demo, "runtime_output.bin")
    reference = os.path.join(demo, "reference.npz")
    weights, copy = os.path.join(directory, "weights.safetensors"), os.path.join(directory, "copy.bin")
    exports, copies, verifies, outputs = [], [], [], []
    # The floor: cp of a file of the export's size with no holes (cp of a
    # file with holes copies them as holes, faster than any write).
    exports.append(timed([tool, "tensors", app, "-o", weights]))
    dense = os.path.join(directory, "dense.bin")
    with open(dense, "wb") as f:
        left = os.path.getsize(weights)
        while left:
            piece = min(left, 8 << 20)
            f.write(os.urandom(piece))
            left -= piece
    for _ in range(repetitions):
        # Both write a new file: replacing one costs the old one's removal
        # as well (as much again at this size), for cp as for the export.
        os.remove(weights)
        exports.append(timed([tool, "tensors", app, "-o", weights]))
        copies.append(timed(["cp", dense, copy]))
        os.remove(copy)
        verifies.append(timed([tool, "verify", app, rt, "--reference", reference]))
        outputs.append(timed([tool, "tensors", app, "--runtime-output", rt, "--only", "logits",
                              "-o", os.path.join(directory, "logits.npz")]))
    exports = exports[1:]
    size = os.path.getsize(weights)
    ok &= row("tensors export", "cp of a file of its size", [e[0] / c[0] for e, c in zip(exports, copies)], 1.5,
              f"{statistics.median(e[0] for e in exports):.2f} s, {size / MIB:.0f} MiB")
    ok &= row("peak memory/tensors", "its tensors + 64 MiB", [e[1] / (size + 64 * MIB) for e in exports], 1.0,
              f"{statistics.median(e[1] for e in exports) / MIB:.0f} MiB")
    ok &= row("verify", "export of the same outputs", [v[0] / o[0] for v, o in zip(verifies, outputs)], 2.0,
              f"{statistics.median(v[0] for v in verifies):.3f} s")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    ok = True
    with tempfile.TemporaryDirectory() as d:
        report = make_report(args.tool, os.path.join(d, "base"))
        slow = make_report(args.tool, os.path.join(d, "slow"), "--slow", "conv2d_f16=10")
        report_bytes = os.path.getsize(report)
        both_bytes = report_bytes + os.path.getsize(slow)
        analyses = {"compare": [], "imbalance": [], "report": [], "whatif": []}
        for _ in range(args.repetitions):
            analyses["compare"].append(timed([args.tool, "compare", report, slow, "--json"]))
            analyses["report"].append(timed([args.tool, "report", report, "--json"]))
            analyses["report"][-1] = tuple(a + b for a, b in zip(analyses["report"][-1],
                                                                  timed([args.tool, "report", slow, "--json"])))
            analyses["imbalance"].append(timed([args.tool, "imbalance", report, "--json"]))
            analyses["whatif"].append(timed([args.tool, "whatif", report, "--json", "--faster", "softmax_f32=20"]))
        one_report = [timed([args.tool, "report", report, "--json"])[0] for _ in range(args.repetitions)]
        ok &= row("compare", "report of both files", [c[0] / r[0] for c, r in zip(analyses["compare"], analyses["report"])],
                  1.2, f"{statistics.median(c[0] for c in analyses['compare']):.2f} s")
        ok &= row("imbalance", "report of the same file", [i[0] / r for i, r in zip(analyses["imbalance"], one_report)],
                  1.5, f"{statistics.median(i[0] for i in analyses['imbalance']):.2f} s")
        ok &= row("peak memory/compare", "both files + 64 MiB",
                  [c[1] / (both_bytes + 64 * MIB) for c in analyses["compare"]], 1.0,
                  f"{statistics.median(c[1] for c in analyses['compare']) / MIB:.0f} MiB, files {both_bytes / MIB:.0f} MiB")
        ok &= row("peak memory/imbalance", "the file + 64 MiB",
                  [i[1] / (report_bytes + 64 * MIB) for i in analyses["imbalance"]], 1.0,
                  f"{statistics.median(i[1] for i in analyses['imbalance']) / MIB:.0f} MiB")
        ok &= row("whatif", "imbalance of the same file", [w[0] / i[0] for w, i in zip(analyses["whatif"],
                                                                                     analyses["imbalance"])],
                  1.2, f"{statistics.median(w[0] for w in analyses['whatif']):.2f} s")
        ok &= row("peak memory/whatif", "imbalance's + 64 MiB",
                  [w[1] / (i[1] + 64 * MIB) for w, i in zip(analyses["whatif"], analyses["imbalance"])], 1.0,
                  f"{statistics.median(w[1] for w in analyses['whatif']) / MIB:.0f} MiB")
        ok &= page_rows(args.tool, d, report, slow, args.repetitions)
        os.remove(slow)
        heat = os.path.join(d, "heat.png")
        pictures = [timed([args.tool, "imbalance", report, "-o", heat, "--json"]) for _ in range(args.repetitions)]
        ok &= row("imbalance picture", "imbalance of the same file",
                  [p[0] / i[0] for p, i in zip(pictures, analyses["imbalance"])], 1.5,
                  f"{statistics.median(p[0] for p in pictures):.2f} s")
        ok &= row("imbalance picture size", "2 MB", [os.path.getsize(heat) / 2e6], 1.0,
                  f"{os.path.getsize(heat) / 1e3:.0f} kB at 1472 x 1000")
        ok &= memory_rows(args.tool, d, args.repetitions)
        ok &= tensor_rows(args.tool, d, args.repetitions)
        json_trace, perfetto = os.path.join(d, "trace.json"), os.path.join(d, "trace.pftrace")
        runs = {"json": [], "perfetto": []}
        for _ in range(args.repetitions):
            runs["json"].append(timed([args.tool, "trace", report, "-o", json_trace, "--budget", "4G"]))
            runs["perfetto"].append(timed([args.tool, "trace", report, "-o", perfetto]))
        json_bytes, perfetto_bytes = os.path.getsize(json_trace), os.path.getsize(perfetto)
        subprocess.run([args.tool, "trace", report, "-o", perfetto + ".gz"], check=True, capture_output=True)
        gzipped = os.path.getsize(perfetto + ".gz")
        ok &= row("trace/perfetto size", "JSON trace of the same report", [perfetto_bytes / json_bytes], 0.32,
                  f"{perfetto_bytes / MIB:.0f} MiB against {json_bytes / MIB:.0f} MiB")
        ok &= row("trace/perfetto.gz size", "JSON trace of the same report", [gzipped / json_bytes], 0.08,
                  f"{gzipped / MIB:.0f} MiB")
        ok &= row("trace/perfetto time", "JSON trace of the same report",
                  [p[0] / j[0] for p, j in zip(runs["perfetto"], runs["json"])], 0.5,
                  f"{statistics.median(p[0] for p in runs['perfetto']):.2f} s against "
                  f"{statistics.median(j[0] for j in runs['json']):.2f} s")
        for name in ("perfetto", "json"):
            peaks = [peak for _, peak in runs[name]]
            ok &= row(f"peak memory/trace-{name}", "report file + 64 MiB",
                      [p / (report_bytes + 64 * MIB) for p in peaks], 1.0 if name == "perfetto" else None,
                      f"{statistics.median(peaks) / MIB:.0f} MiB, report {report_bytes / MIB:.0f} MiB")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

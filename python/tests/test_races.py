"""Files rewritten in place (or shortened) while the module reads them, at
random moments: every call ends with the file's answer or raises
PackageIoError "changed while being read" (or the damaged file's
PackageError when the damage came first); the interpreter never dies."""
import os
import random
import shutil
import subprocess
import threading
import time

import pandas as pd
import pytest

import vorn_package as vp
import vorn_package.analysis as vpa

TOOL = os.environ.get("VORN_PACKAGE_TOOL")


def rewrite(path, rng, size):
    if rng.random() < 0.7:
        at = rng.randrange(0, max(size - 4096, 1))
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(os.urandom(min(rng.choice((8, 4096, 1 << 20, 8 << 20)), size - at)))
    else:
        os.truncate(path, rng.randrange(0, size))


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return a.equals(b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(call, path):
    try:
        return "answer", call(path)
    except vp.PackageError as e:
        return "changed" if "changed while being read" in str(e) else "damaged", str(e)


@pytest.mark.skipif(not TOOL, reason="needs the tool to make a run")
def test_module_calls_raced_against_rewrites(tmp_path):
    subprocess.run([TOOL, "example", "-o", str(tmp_path), "--tiles", "256", "--steps", "300"], check=True,
                   capture_output=True)
    package, runtime = tmp_path / "app.vpkg", tmp_path / "runtime_output.bin"
    report = tmp_path / "run.vprof"
    subprocess.run([TOOL, "profile", package, runtime, "--clock-hz", "1000000", "-o", report], check=True,
                   capture_output=True)
    calls = [
        (report, lambda f: vp.ProfileReportView.open(f).to_pandas()),
        (report, lambda f: vp.ProfileReportView.open(f).to_numpy()["cycles"].sum()),
        (report, lambda f: vpa.whatif(f)),
        (report, lambda f: vpa.imbalance(f)),
        (report, lambda f: vpa.compare(report, f)),
        (report, lambda f: sum(s.end_cycle for t in vp.ProfileReportView.open(f).tiles for s in t.samples[:50])),
        (report, lambda f: [(s.step.kernel, s.step.kind) for s in vp.ProfileReportView.open(f).tiles[-1].samples]),
        (report, lambda f: vp.read_report(f).tiles[-1].samples[-1].step.kernel),
        (package, lambda f: vpa.memory(f, by="tile")),
        (package, lambda f: vp.PackageView.open(f).validate()),
        (package, lambda f: [len(vp.PackageView.open(f).tile_image(t)) for t in range(0, 256, 16)]),
        (package, lambda f: {k: v.sum() for k, v in vp.tensors(f).items()}),
        (package, lambda f: [b.name for b in vp.PackageView.open(f).weights]),
    ]
    rng = random.Random(21)
    counts = {}
    for original, call in calls:
        changing = tmp_path / ("changing" + original.suffix)
        shutil.copyfile(original, changing)
        started = time.monotonic()
        expected = outcome(call, changing)
        took = time.monotonic() - started
        assert expected[0] == "answer", expected
        for _ in range(8):
            shutil.copyfile(original, changing)
            size = os.path.getsize(changing)
            timer = threading.Timer(rng.uniform(0, took * 1.1), rewrite, (changing, rng, size))
            timer.start()
            got = outcome(call, changing)
            timer.join()
            counts[got[0]] = counts.get(got[0], 0) + 1
            if got[0] == "answer" and not same(got[1], expected[1]):
                # Damaged before the call read it: then it is that file's answer.
                assert same(got, outcome(call, changing))
            if got[0] != "answer":
                assert "\n" not in got[1] and "\x00" not in got[1], got[1]
    assert counts.get("changed", 0) > 10, counts

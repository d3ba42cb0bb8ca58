"""Runs over time: compare on the critical path, change points of a series
(held against a literal, slow statement of their rule), `vorn-package
history` in its formats and gates, and the module's and Dask's history."""
import csv
import io
import json
import math
import os
import random
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vorn_package as vp
import vorn_package.analysis as vpa

TOOL = os.environ.get("VORN_PACKAGE_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
SCRIPTS = Path(os.environ.get("VORN_PACKAGE_README", Path(__file__).parents[2] / "README.md")).parent / "scripts"


def tool(*args, expect=0):
    p = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert p.returncode == expect, (args, p.returncode, p.stdout, p.stderr)
    return p


def example(directory, tiles, steps, *extra):
    tool("example", "-o", directory, "--tiles", tiles, "--steps", steps, *extra)
    report = directory / "run.vprof"
    tool("profile", directory / "app.vpkg", directory / "runtime_output.bin", "--clock-hz", "1000000000", "-o", report)
    return report


# ---------------------------------------------------------------------------
# The rule, stated as plainly as it reads: every U(k) summed afresh, Z^2
# compared as fractions.

def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def reference_change_points(x, threshold=5, min_change=1.0, m=3):
    diffs = [abs(x[i + 1] - x[i]) for i in range(len(x) - 1)]
    sigma = 1.4826 * median(diffs) / math.sqrt(2) if diffs else 0.0
    found = []

    def segment(a, b):
        if b - a < 2 * m:
            return
        best, best_z2 = None, None
        for k in range(a + m, b - m + 1):
            u = sum((x[j] > x[i]) - (x[j] < x[i]) for i in range(a, k) for j in range(k, b))
            nl, nr = k - a, b - k
            z2 = Fraction(3 * u * u, nl * nr * (nl + nr + 1))
            if u != 0 and (best_z2 is None or z2 > best_z2):
                best, best_z2 = k, z2
        if best is None:
            return
        k = best
        nl, nr = k - a, b - k
        before, after = median(x[a:k]), median(x[k:b])
        d = after - before
        if d == 0:
            score = 0.0
        elif sigma == 0:
            score = math.inf
        else:
            score = abs(d) / (sigma * math.sqrt(1 / nl + 1 / nr))
        if score >= threshold and 100 * abs(d) >= min_change * abs(before):
            found.append((k, before, after))
            segment(a, k)
            segment(k, b)

    segment(0, len(x))
    return sorted(found)


def synthetic_series():
    """Steps of 2-20 % under 0.2-2 % noise, no step, two steps, an outlier,
    constant series, and series of two and three runs."""
    rng = random.Random(48)
    cases = {}
    for step in (2, 5, 10, 20):
        for noise in (0.2, 0.5, 1, 2):
            at = rng.randrange(6, 34)
            cases[f"step {step}% noise {noise}% at {at}"] = [
                round(100000 * (1 + (step / 100 if i >= at else 0)) * (1 + rng.gauss(0, noise / 100)))
                for i in range(40)]
    for noise in (0.2, 2):
        cases[f"no step, noise {noise}%"] = [round(50000 * (1 + rng.gauss(0, noise / 100))) for _ in range(40)]
    cases["two steps"] = [round(v * (1 + rng.gauss(0, 0.003))) for v in [1000] * 15 + [1100] * 15 + [1050] * 15]
    cases["an outlier"] = [1000 + rng.randint(-3, 3) for _ in range(30)]
    cases["an outlier"][17] = 5000
    cases["constant"] = [777] * 25
    cases["two runs"] = [1, 2]
    cases["three runs"] = [1, 1, 2]
    cases["steps without noise"] = [10] * 6 + [20] * 6 + [10] * 6
    cases["zeros then work"] = [0] * 5 + [300] * 5
    return cases


@pytest.mark.parametrize("name,values", list(synthetic_series().items()))
def test_change_points_are_exactly_the_rules(name, values):
    for options in ({}, {"threshold": 3, "min_change": 0.5, "min_runs": 2}, {"min_runs": 1}):
        reference = reference_change_points(values, options.get("threshold", 5), options.get("min_change", 1.0),
                                            options.get("min_runs", 3))
        frame = vpa.change_points(values, **options)
        got = [(int(i), row.before, row.after) for i, row in frame.iterrows()]
        assert got == reference, (name, options)
        for i, row in frame.iterrows():
            if row.before:
                assert row.delta_percent == pytest.approx(100 * (row.after - row.before) / row.before)
            else:
                assert math.isnan(row.delta_percent)


def test_change_points_know_their_answers():
    points = synthetic_series()
    # A planted step well above the noise is found, near where it was
    # planted (ranks place it: the lows just before a step that happen to
    # be the highest of their side can pull it a run or two early); a
    # large one exactly there.
    for name, values in points.items():
        if not name.startswith("step ") or "noise" not in name:
            continue
        words = name.split()
        step, noise, at = float(words[1][:-1]), float(words[3][:-1]), int(words[-1])
        found = vpa.change_points(values).index.tolist()
        if step >= 5 * noise:
            assert found and min(abs(k - at) for k in found) <= 3, (name, found)
        if step >= 20:
            assert found == [at], (name, found)
    assert vpa.change_points(points["two steps"]).index.tolist() == [15, 30]
    for quiet in ("no step, noise 0.2%", "no step, noise 2%", "an outlier", "constant", "two runs", "three runs"):
        assert vpa.change_points(points[quiet]).empty, quiet
    # Without noise a step's score is infinite: NaN in the frame, null in JSON.
    f = vpa.change_points(points["steps without noise"])
    assert f.index.tolist() == [6, 12] and f.score.isna().all() and f.run.tolist() == ["6", "12"]
    # From nothing, no percent.
    assert math.isnan(vpa.change_points(points["zeros then work"]).delta_percent.iloc[0])
    # A Series names the runs by its index.
    s = pd.Series([5.0] * 4 + [9.0] * 4, index=[f"n{i}" for i in range(8)])
    assert vpa.change_points(s).run.tolist() == ["n4"]
    for bad, message in (([1, float("nan")], "not a finite number"), ([1, math.inf], "not a finite number")):
        with pytest.raises(ValueError, match=message):
            vpa.change_points(bad)
    for options, message in (({"min_runs": 0}, "min_runs must be at least 1"), ({"threshold": -1}, "threshold"),
                             ({"min_change": math.nan}, "minimum change")):
        with pytest.raises(ValueError, match=message):
            vpa.change_points([1, 2, 3], **options)


# ---------------------------------------------------------------------------
# compare on the critical path.

@pytest.fixture(scope="module")
def slowed(tmp_path_factory):
    """The example as it is, with one kernel slower, and with two."""
    d = tmp_path_factory.mktemp("slowed")
    return (example(d / "base", 8, 45), example(d / "one", 8, 45, "--slow", "softmax_f32=30"),
            example(d / "two", 8, 45, "--slow", "softmax_f32=30", "--slow", "conv2d_f16=10"))


def test_the_critical_path_identity_holds_exactly(slowed):
    base, one, two = slowed
    for new in (one, two):
        for by in ("kernel", "operation", "kind"):
            j = json.loads(tool("compare", base, new, "--by", by, "--json").stdout)
            model = j["new"]["model_cycles"] - j["base"]["model_cycles"]
            assert model == sum(r["critical_delta_cycles"] for r in j["rows"]) + j["barrier_delta_cycles"], by
            for r in j["rows"]:
                assert r["critical_delta_cycles"] == r["new_critical_cycles"] - r["base_critical_cycles"]
            # Each side's critical cycles are whatif's.
            for side, path in (("base", base), ("new", new)):
                w = json.loads(tool("whatif", path, "--by", by, "--json").stdout)
                assert j[side]["model_cycles"] == w["summary"]["model_cycles"]
                critical = {r["key"]: r["critical_cycles"] for r in w["rows"]}
                assert {r["key"]: r[f"{side}_critical_cycles"] for r in j["rows"]} == {
                    r["key"]: critical.get(r["key"], 0) for r in j["rows"]}
    # One kernel slowed: it is all of the run's change on the critical path.
    j = json.loads(tool("compare", base, one, "--json", "--sort", "critical").stdout)
    top = j["rows"][0]
    assert top["key"] == "softmax_f32" and top["critical_delta_cycles"] > 0
    run_delta = j["new"]["run_cycles"] - j["base"]["run_cycles"]
    assert top["critical_delta_cycles"] == run_delta == j["new"]["model_cycles"] - j["base"]["model_cycles"]
    text = tool("compare", base, one).stdout
    assert f"On the critical path: softmax_f32 +{top['critical_delta_cycles']:,} of the run's +{run_delta:,} cycles" in text
    # Two: ranked by what they added to the run, not by their totals.
    j = json.loads(tool("compare", base, two, "--json", "--sort", "critical").stdout)
    magnitudes = [(-abs(r["critical_delta_cycles"]), r["key"]) for r in j["rows"]]
    assert magnitudes == sorted(magnitudes)
    assert {r["key"] for r in j["rows"][:2]} == {"softmax_f32", "conv2d_f16"}
    default = json.loads(tool("compare", base, two, "--json").stdout)
    assert sorted(default["rows"], key=lambda r: r["key"]) == sorted(j["rows"], key=lambda r: r["key"])
    # The module's frame has the same columns and numbers.
    frame = vpa.compare(str(base), str(two))
    for r in default["rows"]:
        assert frame.loc[r["key"], "critical_delta_cycles"] == r["critical_delta_cycles"]
    assert frame.attrs["barrier_delta_cycles"] == default["barrier_delta_cycles"]
    assert frame.attrs["new"]["model_cycles"] == default["new"]["model_cycles"]


def test_off_the_critical_path_the_fields_are_null(slowed, tmp_path):
    base, one, _ = slowed
    j = json.loads(tool("compare", base, one, "--by", "tile", "--json").stdout)
    assert all(r["critical_delta_cycles"] is None and r["base_critical_cycles"] is None for r in j["rows"])
    assert j["new"]["model_cycles"] is None and j["barrier_delta_cycles"] is None
    assert "Critical" not in tool("compare", base, one, "--by", "tile").stdout
    # A run out of lockstep: null, and the text says why.
    records = vp.read_report(one)
    records.tiles[1].samples = list(records.tiles[1].samples)[2:]  # its first barrier gone
    apart = tmp_path / "apart.vprof"
    apart.write_bytes(records.write())
    j = json.loads(tool("compare", base, apart, "--json").stdout)
    assert j["new"]["model_cycles"] is None and all(r["critical_delta_cycles"] is None for r in j["rows"])
    assert j["rows"] and j["rows"][0]["delta_cycles"] != 0  # the rest of compare as before
    text = tool("compare", base, apart).stdout
    assert "On the critical path: nothing to say: the new run is not in lockstep: tile 0 has " in text
    frame = vpa.compare(str(base), str(apart))
    assert frame.critical_delta_cycles.isna().all()
    assert frame.attrs["critical_path_missing"].startswith("the new run is not in lockstep")


# ---------------------------------------------------------------------------
# history.

@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """The walk-through's series: softmax_f32 2 % slower with a jitter of
    0.5 % run to run, 10 % more from run 20 on."""
    d = tmp_path_factory.mktemp("series") / "runs"
    subprocess.run([sys.executable, SCRIPTS / "history-runs", d, "--runs", "30", "--step-at", "20", "--tiles", "8",
                    "--steps", "24"], check=True, capture_output=True, env={**os.environ, "VORN_PACKAGE_TOOL": TOOL})
    return d


def test_history_finds_the_planted_step_and_nothing_in_the_noise(series):
    j = json.loads(tool("history", series, "--json").stdout)
    labels = [f"run-{i:03d}" for i in range(30)]
    assert j["by"] == "kernel" and j["runs"] == labels
    assert j["series"][0]["key"] == "run"
    assert [s["key"] for s in j["series"][1:]] == sorted(s["key"] for s in j["series"][1:])
    for s in j["series"]:
        assert len(s["values"]) == 30
    assert [(c["key"], c["index"], c["run"]) for c in j["changes"]] == [("softmax_f32", 20, "run-020")]
    change = j["changes"][0]
    assert 8 < change["delta_percent"] < 12 and change["score"] > 5
    # Every series' changes are the rule's, over the JSON's own values.
    for s in j["series"]:
        found = [(c["index"], c["before"], c["after"]) for c in j["changes"] if c["key"] == s["key"]]
        assert found == reference_change_points(s["values"]), s["key"]
    # The same from the reports one by one, and from the module.
    files = sorted(series.glob("*.vprof"))
    assert json.loads(tool("history", *files, "--json").stdout) == j
    frame, changes = vpa.history(series)
    assert frame.index.tolist() == labels and frame.columns[0] == "run"
    assert {s["key"]: s["values"] for s in j["series"]} == {k: frame[k].tolist() for k in frame.columns}
    assert changes.index.tolist() == ["softmax_f32"] and changes.run.tolist() == ["run-020"]
    # CSV: the changes' rows.
    rows = list(csv.DictReader(io.StringIO(tool("history", series, "--format", "csv").stdout)))
    assert [(r["key"], r["index"], r["run"]) for r in rows] == [("softmax_f32", "20", "run-020")]
    # Text: the change, then a line per series with its last value.
    text = tool("history", series).stdout
    assert text.index("softmax_f32    20 run-020") < text.index("Series")
    last = {s["key"]: s["values"][-1] for s in j["series"]}
    assert any(line.split()[:2] == ["softmax_f32", str(last["softmax_f32"])] for line in text.splitlines())
    # On the critical path: whatif's keys, the step found there too.
    c = json.loads(tool("history", series, "--critical", "--json").stdout)
    assert [(x["key"], x["index"]) for x in c["changes"]] == [("softmax_f32", 20)]
    assert "barrier" not in [s["key"] for s in c["series"]]


def test_the_gate_for_ci(series, tmp_path):
    files = sorted(series.glob("*.vprof"))
    # The newest run at the level before it: 0.
    tool("history", *files[:20], "--fail-on-change", "--min-change", "0.05")
    # Stepped up at the newest run: 1, with the numbers on stderr.
    p = tool("history", *files[:21], "--fail-on-change", "--min-change", "0.05", expect=1)
    assert p.stderr.startswith("vorn-package: the newest run run-020 is slower than the level before it: "), p.stderr
    # ... unless the change is below --min-change.
    tool("history", *files[:21], "--fail-on-change")
    # Trouble under the gate is 2, never the verdict.
    tool("history", *files[:21], tmp_path / "missing.vprof", "--fail-on-change", expect=2)


def test_history_refusals(series, slowed, tmp_path):
    tool("history", series, "--min-runs", "0", expect=2)
    tool("history", series, "--threshold", "-1", expect=2)
    tool("history", series, "--critical", "--by", "tile", expect=2)
    empty = tmp_path / "empty"
    empty.mkdir()
    assert "a directory without .vprof files" in tool("history", empty, expect=2).stderr
    records = vp.read_report(slowed[0])
    records.tiles[1].samples = list(records.tiles[1].samples)[2:]
    apart = tmp_path / "apart.vprof"
    apart.write_bytes(records.write())
    p = tool("history", slowed[0], apart, "--critical", expect=1)
    assert p.stderr.startswith(f"vorn-package: {apart}: not in lockstep: "), p.stderr
    with pytest.raises(vp.PackageError, match="not in lockstep"):
        vpa.history([slowed[0], apart], critical=True)


def test_dask_history_on_a_local_cluster(series):
    from dask.distributed import Client, LocalCluster

    import vorn_package.dask as vpd

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster):
        frame, changes = vpd.history([series])
    local_frame, local_changes = vpa.history(series)
    pd.testing.assert_frame_equal(frame, local_frame)
    pd.testing.assert_frame_equal(changes, local_changes)

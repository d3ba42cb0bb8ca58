"""vorn_package.analysis: the library's comparison and imbalance of runs, on
every form a report takes in Python, against the tool's JSON; and on Dask,
per report on the workers of a local cluster."""
import json
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import vorn_package as vp
import vorn_package.analysis as vpa

TOOL = os.environ.get("VORN_PACKAGE_TOOL")


def tool(*args):
    return subprocess.run([TOOL, *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Three demonstration runs of one program (a slow kernel in the second,
    a longer run in the third), made by the tool."""
    if not TOOL:
        pytest.skip("VORN_PACKAGE_TOOL is not set")
    directory = tmp_path_factory.mktemp("runs")
    paths = []
    for name, steps, extra in (("base", 36, []), ("slow", 36, ["--slow", "conv2d_f16=30"]), ("long", 48, [])):
        d = directory / name
        tool("example", "-o", str(d), "--tiles", "6", "--steps", str(steps), *extra)
        tool("profile", str(d / "app.vpkg"), str(d / "runtime_output.bin"), "--clock-hz", "1500000000", "-o",
             str(d / "run.vprof"))
        paths.append(d / "run.vprof")
    return paths


def forms(path):
    """A report as a path, a ProfileReport, a ProfileReportView and a frame."""
    view = vp.ProfileReportView.open(path)
    return {"path": path, "str": str(path), "records": vp.read_report(path), "view": view,
            "frame": view.to_pandas()}


def as_json_rows(frame):
    """A result frame's rows as the tool's JSON has them."""
    rows = []
    for key, row in frame.iterrows():
        r = {"key": key if isinstance(key, str) else int(key)}
        for name, value in row.items():
            missing = value is pd.NA or (isinstance(value, float) and np.isnan(value))
            r[name] = None if missing else value.item() if hasattr(value, "item") else value
        rows.append(r)
    return rows


def approx_rows(rows):
    return [{k: pytest.approx(v) if isinstance(v, float) else v for k, v in r.items()} for r in rows]


@pytest.mark.parametrize("by", vpa.KEYS)
def test_compare_matches_the_tool_on_every_form(runs, by):
    base, new, longer = runs
    for other in (new, longer):
        expected = json.loads(tool("compare", str(base), str(other), "--by", by, "--json"))
        for name, b in forms(base).items():
            got = vpa.compare(b, forms(other)[name], by=by)
            assert as_json_rows(got) == approx_rows(expected["rows"]), name
            # The facts have the tool's shape; a path is the one given.
            facts = {k: v for k, v in expected.items() if k != "rows"}
            if name != "path":
                for side in ("base", "new"):
                    facts[side] = dict(facts[side], path=None if name != "str" else facts[side]["path"])
            else:
                for side, path in (("base", base), ("new", other)):
                    facts[side] = dict(facts[side], path=str(path))
            assert got.attrs == dict(facts, run_delta_percent=pytest.approx(facts["run_delta_percent"])), name
            assert got.index.name == "key"


@pytest.mark.parametrize("by", vpa.KEYS)
def test_imbalance_matches_the_tool_on_every_form(runs, by):
    expected = json.loads(tool("imbalance", str(runs[0]), "--by", by, "--json"))
    for name, report in forms(runs[0]).items():
        got = vpa.imbalance(report, by=by)
        assert as_json_rows(got) == expected["rows"], name
        assert list(got.columns) == [k for k in expected["rows"][0] if k != "key"]


@pytest.mark.parametrize("by", ["kernel", "operation", "kind"])
def test_whatif_matches_the_tool_on_every_form(runs, by):
    slow = str(runs[1])
    faster = {"conv2d_f16": 23.076923, "exchange_send": 5} if by == "kernel" else {}
    asked = [a for k, v in faster.items() for a in ("--faster", f"{k}={v}")]
    expected = json.loads(tool("whatif", slow, "--by", by, "--json", *asked))
    for name, report in forms(runs[1]).items():
        summary, rows = vpa.whatif(report, by=by, faster=faster or None)
        assert {k: v for k, v in summary.items() if k != "faster"} == \
            pytest.approx({k: v for k, v in expected["summary"].items() if k != "faster"}), name
        assert summary.get("faster") == expected["summary"].get("faster"), name
        assert as_json_rows(rows) == approx_rows(expected["rows"]), name
    if faster:
        # 30 % slower, projected 1/1.3 faster: the base run's length.
        base_cycles = vpa.whatif(runs[0])[0]["run_cycles"]
        only = vpa.whatif(runs[1], faster={"conv2d_f16": 23.076923})[0]
        assert only["projected_cycles"] == pytest.approx(base_cycles, rel=5e-4)


def exact_projection(frame, faster):
    """The model's saving with keys made faster, in exact arithmetic, from
    a run's samples: barrier to barrier, the slowest tile's work plus the
    barrier, as the analysis defines it."""
    from fractions import Fraction
    def model(keep):
        work = {}  # (tile, interval) -> work
        barriers = {}
        for tile, samples in frame.groupby("physical_tile", sort=False):
            k = 0
            for kind, kernel, cycles in zip(samples.kind, samples.kernel, samples.cycles):
                if kind == "Synchronization":
                    barriers[k] = min(barriers.get(k, cycles), cycles)
                    k += 1
                else:
                    work[tile, k] = work.get((tile, k), 0) + cycles * keep(kernel)
        intervals = {k for _, k in work} | set(barriers)
        return sum(max(w for (t, kk), w in work.items() if kk == k) for k in intervals) + sum(barriers.values())
    one = Fraction(1)
    return model(lambda kernel: one) - model(lambda kernel: one - Fraction(faster.get(kernel, "0")) / 100)


def test_whatif_takes_a_percent_exactly_as_written(runs):
    # More decimals than a millionth change the answer, as exact arithmetic
    # says they do; the percents are given as the tool is given them.
    frame = vp.ProfileReportView.open(runs[1]).to_pandas()
    for percent in ("16.6666667", "16.666667", "33.333333333333"):
        for faster in ({"conv2d_f16": percent}, {"conv2d_f16": percent, "exchange_send": "5.5"}):
            summary = json.loads(tool("whatif", str(runs[1]), "--json",
                                      *[a for k, v in faster.items() for a in ("--faster", f"{k}={v}")]))["summary"]
            expected = exact_projection(frame, faster)
            assert summary["saving_cycles"] == pytest.approx(float(expected), rel=1e-12), (faster, expected)
            module = vpa.whatif(runs[1], faster={k: float(v) for k, v in faster.items()})[0]
            assert module["saving_cycles"] == summary["saving_cycles"]
    # The same key twice, or more digits than a percent holds exactly: refused.
    for asked in (["conv2d_f16=10", "conv2d_f16=20"], ["conv2d_f16=16.66666666666666667"]):
        p = subprocess.run([TOOL, "whatif", str(runs[1]), *[a for v in asked for a in ("--faster", v)]],
                           capture_output=True, text=True)
        assert p.returncode == 2 and p.stderr.startswith("vorn-package: --faster: ") and p.stderr.count("\n") == 1, \
            p.stderr
    with pytest.raises(ValueError, match="a percent is taken exactly to at most 15 decimals"):
        vpa.whatif(runs[1], faster={"conv2d_f16": 1e-20})


def test_whatif_refusals(runs):
    with pytest.raises(ValueError, match="no kernel 'nope' among the run's samples"):
        vpa.whatif(runs[0], faster={"nope": 10})
    with pytest.raises(ValueError, match="a speed-up is above 0 and at most 100 percent"):
        vpa.whatif(runs[0], faster={"conv2d_f16": 0})
    with pytest.raises(ValueError):
        vpa.whatif(runs[0], by="phase")
    # Tiles out of lockstep: the run is refused, named by its tiles.
    records = vp.read_report(runs[0])
    records.tiles[1].samples = list(records.tiles[1].samples)[2:]  # its first barrier gone
    with pytest.raises(vp.PackageError) as error:
        vpa.whatif(records)
    assert error.value.message.startswith(f"not in lockstep: tile {records.tiles[0].physical_tile} has ")


def test_the_slow_kernel_first_and_keys_of_one_run(runs):
    base, slow, longer = runs
    assert vpa.compare(base, slow).index[0] == "conv2d_f16"
    by_phase = vpa.compare(base, longer, by="phase")
    only_new = by_phase[by_phase.base_cycles == 0]
    assert sorted(only_new.index) == [12, 13, 14, 15]
    assert only_new.delta_percent.isna().all()
    assert (only_new.delta_cycles == only_new.new_cycles.astype("int64")).all()


def test_wrong_inputs(runs):
    with pytest.raises(ValueError):
        vpa.compare(runs[0], runs[1], by="colour")
    with pytest.raises(TypeError):
        vpa.imbalance(42)
    with pytest.raises(vp.PackageError) as error:
        vpa.imbalance(os.path.join(os.path.dirname(runs[0]), "app.vpkg"))
    assert error.value.kind == "Invalid"
    # A frame whose kernels are not all known: the library says which.
    frame = vp.ProfileReportView.open(runs[0]).to_pandas()
    frame.loc[0, "kernel"] = np.nan
    with pytest.raises(vp.PackageError) as error:
        vpa.imbalance(frame, by="kernel")
    assert error.value.message == "kernel code -1 is not one of its 6 categories"


def test_on_dask_per_report_on_a_local_cluster(runs):
    distributed = pytest.importorskip("distributed")
    import vorn_package.dask as vpd

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        fleet = vpd.read_reports(runs)
        imbalance = vpa.imbalance(fleet, by="epoch")
        compared = vpa.compare(vpd.read_reports(runs[:1]), fleet, by="kernel")
    # One row per (report, key): each report's own imbalance.
    expected = pd.concat([vpa.imbalance(vp.ProfileReportView.open(p).to_pandas(), by="epoch") for p in runs],
                         keys=[str(p) for p in runs], names=["report"])
    pd.testing.assert_frame_equal(imbalance, expected)
    # A side of many reports sums their cycles and run lengths.
    frames = [vp.ProfileReportView.open(p).to_pandas() for p in runs]
    cycles = pd.concat(frames).astype({"kernel": str}).groupby("kernel").cycles.sum()
    assert compared.new_cycles.sort_index().tolist() == cycles.sort_index().tolist()
    runs_cycles = [vpa.compare(p, p).attrs["base"]["run_cycles"] for p in runs]
    assert compared.attrs["new"]["run_cycles"] == sum(runs_cycles)
    assert compared.attrs["base"]["run_cycles"] == runs_cycles[0]


def test_report_lists_every_entry_of_a_report_nobody_checked(tmp_path):
    """report's rows are the file's entries in their order, a tile listed twice
    and an entry without samples included, in the text, the JSON and the page
    alike; its kernels are the library's totals of all of them."""
    if not TOOL:
        pytest.skip("VORN_PACKAGE_TOOL is not set")
    C, S = vp.ProfileStepKind.Compute, vp.ProfileStepKind.Synchronization

    def samples(*steps):
        return [vp.CycleSample(step=vp.ProfileStep(local_index=i, kind=kind, kernel=kernel, operation="op"),
                               start_cycle=100, end_cycle=100 + cycles)
                for i, (kind, kernel, cycles) in enumerate(steps)]

    report = vp.ProfileReport(clock_hz=1_000_000, tiles=[
        vp.TileProfile(physical_tile=5, samples=samples((C, "gemm", 300), (S, "wait", 100))),
        vp.TileProfile(physical_tile=2, samples=[]),
        vp.TileProfile(physical_tile=5, samples=samples((C, "gemm", 50))),
    ])
    path = tmp_path / "odd.vprof"
    path.write_bytes(report.write())
    j = json.loads(tool("report", str(path), "--json"))
    rows = [(t["physical_tile"], t["steps"], t["cycles"], t["kind_share_percent"]["Compute"]) for t in j["tiles"]]
    assert rows == [(5, 2, 400, 75.0), (2, 0, 0, 0.0), (5, 1, 50, 100.0)]
    assert j["total_cycles"] == 450
    assert [(k["name"], k["count"], k["cycles"], k["mean_cycles"]) for k in j["top_kernels"]] == [
        ("gemm", 2, 350, 175.0), ("wait", 1, 100, 100.0)]
    assert [(o["name"], o["count"], o["cycles"]) for o in j["top_operations"]] == [("op", 3, 450)]

    page = tmp_path / "odd.html"
    tool("html", str(path), "-o", str(page))
    text = page.read_text()
    start = text.index('<script type="application/json" id="vorn-data">') + len(
        '<script type="application/json" id="vorn-data">')
    data = json.loads(text[start:text.index("</script>", start)])
    assert data["report"] == j


def test_report_text_widens_its_names_column_for_long_names(tmp_path):
    """A name longer than the column pushes the numbers right on every row,
    its heading's included, rather than out of line."""
    if not TOOL:
        pytest.skip("VORN_PACKAGE_TOOL is not set")
    long_name = "kernel_" + "x" * 40 + "_\u00e9"  # one accented letter: two bytes, one column
    very_long = "v" * 3000  # shortened in text, to the widest a cell is shown
    steps = [(long_name, 300), ("short", 100), (very_long, 50)]
    report = vp.ProfileReport(clock_hz=1_000_000, tiles=[vp.TileProfile(physical_tile=0, samples=[
        vp.CycleSample(step=vp.ProfileStep(local_index=i, kind=vp.ProfileStepKind.Compute, kernel=kernel,
                                           operation="op"), start_cycle=0, end_cycle=cycles)
        for i, (kernel, cycles) in enumerate(steps)])])
    path = tmp_path / "long.vprof"
    path.write_bytes(report.write())
    text = tool("report", str(path))
    lines = text[text.index("Top kernels"):text.index("Top operations")].splitlines()[1:5]
    assert lines[1].startswith(f"  {long_name} ") and lines[2].startswith("  short ")
    assert lines[3].startswith("  " + "v" * 59 + "\u2026 ")
    # Every row's count ends where the heading's "Count" does.
    end = lines[0].index("Count") + len("Count")
    assert [(line[:end].split()[-1], line[end]) for line in lines[1:]] == [("1", " ")] * 3, lines


def test_frames_have_the_columns_of_the_library_tables(runs, tmp_path):
    """Every result frame's index and columns, with their dtypes, are its
    table's in the library, and the tool's JSON rows have the same fields."""
    from vorn_package import _vorn_package as native
    base, new, _ = runs
    tool("example", "-o", str(tmp_path / "p"), "--tiles", "4", "--steps", "3")
    package = tmp_path / "p" / "app.vpkg"
    cases = [
        ("compare", vpa.compare(base, new, by="kernel"), ["compare", base, new, "--json"], "rows"),
        ("imbalance", vpa.imbalance(base, by="phase"), ["imbalance", base, "--json"], "rows"),
        ("stragglers", vpa.stragglers(base, by="phase"), ["imbalance", base, "--json"], "stragglers"),
        ("memory by label", vpa.memory(package, by="label"), ["memory", package, "--json"], "rows"),
        ("memory by kind", vpa.memory(package, by="kind"), ["memory", package, "--by", "kind", "--json"], "rows"),
        ("memory by tile", vpa.memory(package, by="tile"), ["memory", package, "--by", "tile", "--json"], "rows"),
        ("memory diff", vpa.memory_diff(package, package, by="label"), ["memory", package, package, "--json"],
         "rows"),
        ("whatif", vpa.whatif(base)[1], ["whatif", base, "--json"], "rows"),
    ]
    assert set(name for name, *_ in cases) <= set(native._TABLES)
    for name, frame, command, key in cases:
        (index, _, _), *columns = native._TABLES[name]
        assert frame.index.name == index, name
        assert [(c, str(frame[c].dtype)) for c in frame.columns] == [(c, d) for c, d, _ in columns], name
        rows = json.loads(tool(*map(str, command)))[key]
        if rows:
            assert list(rows[0]) == [index] + [c for c, _, _ in columns], name


def test_the_same_answers_with_one_thread_and_many(runs):
    base, slow, _ = runs
    answers = {}
    try:
        for jobs in (1, 3):
            vp.set_jobs(jobs)
            assert vp.jobs() == jobs
            view = vp.ProfileReportView.open(slow)
            answers[jobs] = (view.to_pandas(), vpa.imbalance(view, by="phase"), vpa.whatif(view),
                             vpa.compare(base, view))
    finally:
        vp.set_jobs(0)
    assert vp.jobs() >= 1
    def same(one, many):
        if isinstance(one, tuple):
            assert len(one) == len(many)
            for a, b in zip(one, many):
                same(a, b)
        elif isinstance(one, pd.DataFrame):
            pd.testing.assert_frame_equal(one, many)
            assert one.attrs == many.attrs
        else:
            assert one == many

    same(answers[1], answers[3])

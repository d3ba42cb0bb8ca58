"""Report frames: one row per sample, built in C++ straight into numpy
arrays, with the values of the C++ report."""
import json
import math
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import vorn_package as vp
from conftest import profiled

COLUMNS = ["physical_tile", "local_index", "phase", "epoch", "operation", "kind", "kernel", "start_cycle",
           "end_cycle", "cycles", "exchange_event_cycles", "start_us", "duration_us"]
CLOCK = 1_500_000_000  # does not divide 10^6: times are not whole microseconds


def expected_rows(report):
    """The frame computed in Python from the records: durations modulo 2^32,
    each tile's samples on one time line from 0, as the trace draws them."""
    rows = []
    for tile in report.tiles:
        now, last = 0, tile.samples[0].start_cycle if tile.samples else 0
        for s in tile.samples:
            now += (s.start_cycle - last) % 2**32
            cycles = (s.end_cycle - s.start_cycle) % 2**32
            rows.append([tile.physical_tile, s.step.local_index, s.step.phase, s.step.epoch, s.step.operation,
                         s.step.kind.name, s.step.kernel, s.start_cycle, s.end_cycle, cycles,
                         s.step.exchange_event_cycles, now * 1e6 / report.clock_hz, cycles * 1e6 / report.clock_hz])
            now += cycles
            last = s.end_cycle
    return rows


def test_frame_values_with_wrapped_counters(report_file):
    path, report = report_file
    assert any(s.end_cycle < s.start_cycle for t in report.tiles for s in t.samples)  # a counter wrapped
    for frame in (report.to_pandas(), vp.ProfileReportView.open(path).to_pandas()):
        assert list(frame.columns) == COLUMNS
        assert len(frame) == 12
        for name in ("operation", "kind", "kernel"):
            assert isinstance(frame[name].dtype, pd.CategoricalDtype), name
        assert list(frame["kind"].cat.categories) == ["Exchange", "Compute", "Synchronization", "Idle"]
        for name in ("physical_tile", "local_index", "start_cycle", "end_cycle", "cycles"):
            assert frame[name].dtype == np.uint32, name
        got = frame.astype({"operation": object, "kind": object, "kernel": object}).values.tolist()
        want = expected_rows(report)
        for g, w in zip(got, want):
            assert g[:11] == w[:11]
            assert g[11] == pytest.approx(w[11], rel=1e-12) and g[12] == pytest.approx(w[12], rel=1e-12)
        # The wrapped tile's time line keeps counting up.
        wrapped = frame[frame.physical_tile == 1]
        assert (wrapped.start_us.diff().dropna() > 0).all()


def test_view_frame_equals_record_frame(report_file):
    path, report = report_file
    pd.testing.assert_frame_equal(vp.ProfileReportView.open(path).to_pandas(), report.to_pandas())


def test_numpy_columns(report_file):
    path, report = report_file
    cols = vp.ProfileReportView.open(path).to_numpy()
    assert list(cols) == COLUMNS
    assert all(isinstance(c, np.ndarray) and len(c) == 12 for c in cols.values())
    frame = report.to_pandas()
    for name in COLUMNS:
        assert list(cols[name]) == list(frame[name].astype(object) if name in ("operation", "kind", "kernel")
                                        else frame[name]), name
    # Text columns share one str per category: no object per sample.
    for name in ("operation", "kernel"):
        values = list(cols[name])
        assert len(set(values)) < len(values)  # the fixture repeats names
        assert len({id(v) for v in values}) == len(set(values)), name


def test_empty_report():
    frame = vp.ProfileReport(clock_hz=10).to_pandas()
    assert list(frame.columns) == COLUMNS and len(frame) == 0


def test_kernel_summary_example_matches_the_tool(tmp_path):
    import json
    import os
    import subprocess
    import sys

    tool = os.environ.get("VORN_PACKAGE_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    subprocess.run([tool, "example", "-o", str(tmp_path), "--tiles", "5", "--steps", "60"], check=True,
                   capture_output=True)
    report = tmp_path / "run.vprof"
    subprocess.run([tool, "profile", str(tmp_path / "app.vpkg"), str(tmp_path / "runtime_output.bin"),
                    "--clock-hz", str(CLOCK), "-o", str(report)], check=True, capture_output=True)
    want = json.loads(subprocess.run([tool, "report", str(report), "--json", "--top", "3"], check=True,
                                     capture_output=True, text=True).stdout)["top_kernels"]
    example = os.path.join(os.environ["VORN_PACKAGE_EXAMPLES"], "kernel_summary.py")
    out = subprocess.run([sys.executable, example, str(report), "3"], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.strip().splitlines()[1:]]
    assert [(r[0], int(r[1]), int(r[2])) for r in rows] == [(k["name"], k["count"], k["cycles"]) for k in want]


def test_memory_agrees_with_the_tool(tmp_path):
    import vorn_package.analysis as vpa

    tool = os.environ.get("VORN_PACKAGE_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    for name, extra in (("base", []), ("grown", ["--grow", "act.mlp=25"])):
        subprocess.run([tool, "example", "-o", str(tmp_path / name), "--tiles", "12", "--steps", "3", *extra],
                       check=True, capture_output=True)
    old, new = tmp_path / "base" / "app.vpkg", tmp_path / "grown" / "app.vpkg"

    def tool_rows(*args):
        return json.loads(subprocess.run([tool, "memory", *map(str, args), "--json"], check=True,
                                         capture_output=True).stdout)["rows"]

    for by in vpa.MEMORY_KEYS:
        want = tool_rows(old, "--by", by)
        for package in (old, vp.read_package(old), vp.PackageView.open(old)):
            frame = vpa.memory(package, by=by)
            assert list(frame.columns) == [c for c in want[0] if c != "key"]
            got = [{"key": k, **{c: (None if v is None else v) for c, v in row.items()}}
                   for k, row in zip(frame.index.tolist(), frame.to_dict("records"))]
            assert got == want, by
        diff = vpa.memory_diff(old, new, by=by)
        want = tool_rows(old, new, "--by", by)
        assert diff.index.tolist() == [r["key"] for r in want]
        assert diff["delta_bytes"].tolist() == [r["delta_bytes"] for r in want]
        assert [None if math.isnan(p) else pytest.approx(p) for p in diff["delta_percent"]] == \
            [r["delta_percent"] for r in want]
    with pytest.raises(ValueError):
        vpa.memory(old, by="address")


def test_stragglers_and_busy_matrix_against_the_imbalance(report_file):
    import vorn_package.analysis as vpa

    path, report = report_file
    for by in ("phase", "epoch", "kernel"):
        rows = vpa.imbalance(path, by=by)
        late = vpa.stragglers(path, by=by)
        # Counted from the imbalance rows, most frequent first.
        counts = rows.groupby("straggler_tile").size()
        assert dict(zip(late.index.tolist(), late["groups"].tolist())) == {int(k): int(v) for k, v in counts.items()}
        assert late["groups"].is_monotonic_decreasing
        assert int(late["imbalance_cycles"].sum()) == int(rows["imbalance_cycles"].sum())
        for source in (path, report, vp.ProfileReportView.open(path), report.to_pandas()):
            tiles, keys, matrix = vpa.busy_matrix(source, by=by)
            assert matrix.shape == (len(tiles), len(keys)) and matrix.dtype == np.uint64
            assert list(keys) == sorted(keys) and list(tiles) == sorted(tiles)
            # Each group's busiest tile is its straggler, at busy_max; a
            # group where nobody was busy has none.
            for j, key in enumerate(keys):
                row = rows.loc[key]
                assert matrix[:, j].max() == row["busy_max"]
                if row["busy_max"]:
                    assert tiles[int(np.argmax(matrix[:, j]))] == row["straggler_tile"]
                else:
                    assert row["straggler_tile"] is pd.NA


def test_example_runs_in_lockstep_and_its_stragglers_lead(tmp_path):
    import vorn_package.analysis as vpa

    tool = os.environ.get("VORN_PACKAGE_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    out = subprocess.run([tool, "example", "-o", str(tmp_path), "--tiles", "16", "--steps", "96"], check=True,
                         capture_output=True, text=True).stdout
    planted = [int(t) for t in out.split("planted stragglers, slow in turn by epoch: tile ")[1].split(", tile ")]
    report = tmp_path / "run.vprof"
    subprocess.run([tool, "profile", str(tmp_path / "app.vpkg"), str(tmp_path / "runtime_output.bin"),
                    "--clock-hz", "1000000", "-o", str(report)], check=True, capture_output=True)
    tool_late = json.loads(subprocess.run([tool, "imbalance", str(report), "--by", "epoch", "--json"], check=True,
                                          capture_output=True).stdout)["stragglers"]
    assert sorted(s["tile"] for s in tool_late[:len(planted)]) == sorted(planted)
    late = vpa.stragglers(report, by="epoch")
    assert late.index.tolist() == [s["tile"] for s in tool_late]
    # Every tile leaves every synchronization at the same moment of its time
    # line (cycles from its first sample).
    frame = vp.ProfileReportView.open(report).to_pandas()
    ends = {}
    for tile, samples in frame.groupby("physical_tile"):
        line = samples["cycles"].astype("uint64").cumsum()
        sync = samples["kind"] == "Synchronization"
        ends[tile] = list(line[sync])
    assert len({tuple(v) for v in ends.values()}) == 1, "synchronizations end apart"

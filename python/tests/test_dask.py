"""Many reports as one Dask frame, on a local cluster of two worker
processes, against the concatenation of the single-report frames. (Dask's
workers re-import what they run, so this runs from a file.)"""
import pandas as pd
import pytest

import vorn_package as vp
from conftest import profiled

distributed = pytest.importorskip("distributed")
import vorn_package.dask as vpd  # noqa: E402


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fleet")
    paths = []
    for night in range(5):
        app, output = profiled(tiles=3 + night, steps=6 + night, wrap_tile=night % 3)
        path = directory / f"night-{night}.vprof"
        path.write_bytes(app.profile_report(output, 1_000_000 + night).write())
        paths.append(path)
    return paths


def test_one_partition_per_report_read_lazily(reports):
    frame = vpd.read_reports(reports)
    assert frame.npartitions == len(reports)
    assert list(frame.columns) == [*vp.ProfileReportView.open(reports[0]).to_pandas().columns, "report"]
    assert list(frame.dtypes["report"].categories) == [str(p) for p in reports]
    with pytest.raises(ValueError):
        vpd.read_reports([])
    with pytest.raises(ValueError):
        vpd.read_reports([reports[0], reports[0]])


def test_on_a_local_cluster_equals_pandas(reports):
    expected = pd.concat([vp.ProfileReportView.open(p).to_pandas().assign(report=str(p)) for p in reports],
                         ignore_index=True)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        frame = vpd.read_reports(reports)
        got = frame.compute().reset_index(drop=True)
        # The same pandas code on both: the top kernels of the fleet.
        top = frame.groupby("kernel").cycles.sum().compute().sort_index()
    text = {"operation": str, "kind": str, "kernel": str, "report": str}
    pd.testing.assert_frame_equal(got.astype(text), expected.astype(text))
    want = expected.astype(text).groupby("kernel").cycles.sum().sort_index()
    assert top.index.astype(str).tolist() == want.index.tolist()
    assert top.astype("uint64").tolist() == want.astype("uint64").tolist()

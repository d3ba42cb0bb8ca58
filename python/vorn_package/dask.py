"""Fleet-scale analysis: many profile reports as one Dask DataFrame.

    import vorn_package.dask as vpd
    frame = vpd.read_reports(sorted(glob.glob("nightly/*.vprof")))
    frame.groupby("kernel").cycles.sum().nlargest(10).compute()

Each report is one partition, read where the work runs (on a worker of a
distributed cluster, say) through a view of its file, so the reports need
not fit in one machine's memory at once.
"""
import pandas as pd

import vorn_package as _vp


def _meta():
    """An empty frame with the columns of ProfileReport.to_pandas()."""
    def dtype(kind, categories):
        return pd.CategoricalDtype(list(categories)) if categories is not None else kind

    return pd.DataFrame({name: pd.Series(dtype=dtype(kind, categories))
                         for name, kind, categories in _vp._vorn_package._COLUMNS})


def _read_partition(path):
    return _vp.ProfileReportView.open(path).to_pandas()


def read_reports(paths):
    """A Dask DataFrame with one partition per report file, read lazily."""
    import dask.dataframe as dd

    paths = [str(p) for p in paths]
    if not paths:
        raise ValueError("read_reports needs at least one report")
    frame = dd.from_map(_read_partition, paths, meta=_meta(), enforce_metadata=False)
    # Each report has categories of its own: unknown until read.
    for name in ("operation", "kernel"):
        frame[name] = frame[name].cat.as_unknown()
    return frame

"""Fleet-scale analysis: many profile reports as one Dask DataFrame.

    import vorn_package.dask as vpd
    frame = vpd.read_reports(sorted(glob.glob("nightly/*.vprof")))
    frame.groupby("kernel").cycles.sum().nlargest(10).compute()

Each report is one partition, read where the work runs (on a worker of a
distributed cluster, say) through a view of its file, so the reports need
not fit in one machine's memory at once.
"""
import os
from typing import Any, Iterable, Optional, Sequence, Union

import numpy as np
import pandas as pd  # type: ignore[import]  # Debian's pandas has no types

import vorn_package as _vp

__all__ = ["read_reports", "history"]


def _meta(paths: list[str]) -> Any:
    """An empty frame with the columns of ProfileReport.to_pandas(), and the
    report each row comes from."""
    def dtype(kind: str, categories: Optional[Sequence[str]]) -> Any:
        return pd.CategoricalDtype(list(categories)) if categories is not None else kind

    meta = pd.DataFrame({name: pd.Series(dtype=dtype(kind, categories))
                         for name, kind, categories in _vp._vorn_package._COLUMNS})
    meta["report"] = pd.Series(dtype=pd.CategoricalDtype(paths))
    return meta


def _read_partition(part: tuple[int, list[str]]) -> Any:
    index, paths = part
    frame = _vp.ProfileReportView.open(paths[index]).to_pandas()
    frame["report"] = pd.Categorical.from_codes(np.full(len(frame), index, dtype=np.int32), categories=paths)
    return frame


def read_reports(paths: Iterable[Union[str, "os.PathLike[str]"]]) -> Any:
    """A Dask DataFrame (dask.dataframe.DataFrame) with one partition per
    report file, read lazily. Its columns are those of
    ProfileReport.to_pandas(), then `report`: the path each row comes from,
    as given (categorical), so that a fleet's rows can be told apart."""
    import dask.dataframe as dd

    names = [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("read_reports needs at least one report")
    if len(set(names)) != len(names):
        raise ValueError("read_reports: a report given twice")
    frame = dd.from_map(_read_partition, [(i, names) for i in range(len(names))], meta=_meta(names),
                        enforce_metadata=False)
    # Each report has categories of its own: unknown until read.
    for name in ("operation", "kernel"):
        frame[name] = frame[name].cat.as_unknown()
    return frame


def history(paths: Iterable[Union[str, "os.PathLike[str]"]], by: str = "kernel", critical: bool = False,
            threshold: float = 5, min_change: float = 1.0, min_runs: int = 3) -> tuple[Any, Any]:
    """vorn_package.analysis.history over many report files, each read and
    summed on a worker (only its run length and per-key cycles travel back),
    the series and their change points made here. `paths` in order; a
    directory stands for its *.vprof by name."""
    from dask.base import compute
    from dask.delayed import delayed

    from . import analysis

    analysis._check(by)
    names = [os.fspath(p) for p in analysis._runs_of(list(paths))]
    if not names:
        raise ValueError("history needs at least one report")
    runs = compute(*[delayed(analysis._history_run)(name, analysis._label(name, i), by, critical)
                     for i, name in enumerate(names)])
    return analysis._history_frames(list(runs), by, critical, threshold, min_change, min_runs)

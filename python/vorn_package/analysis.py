"""Analysis of runs: what got slower since the last run, and which tiles hold
the others back.

    import vorn_package.analysis as vpa
    vpa.compare("nightly/base.vprof", "nightly/new.vprof", by="kernel")
    vpa.imbalance(report, by="phase")
    summary, rows = vpa.whatif(report, faster={"softmax_f32": 20})

Both analyses are the library's own (the ones `vorn-package compare` and
`vorn-package imbalance` print); this module hands them a report in any of
its forms and makes their results into pandas frames with the numbers and
the order of the tool's JSON. A report may be a path, a ProfileReport, a
ProfileReportView, a frame from to_pandas(), or a Dask frame of many reports
from vorn_package.dask.read_reports. On Dask the analysis runs on the
workers, one report per partition, and only the small per-report tables
travel.
"""
import os
from typing import Any, Optional, Union

import numpy as np
import pandas as pd  # type: ignore[import]  # Debian's pandas has no types

import vorn_package as _vp
from . import _vorn_package as _native

__all__ = ["compare", "change_points", "history", "imbalance", "whatif", "verify", "stragglers", "busy_matrix", "memory", "memory_diff", "KEYS", "MEMORY_KEYS", "Report", "Package"]

# What tile memory may be listed by.
MEMORY_KEYS: tuple[str, ...] = _native._MEMORY_KEYS

# A package: a path, the records, or a view.
Package = Union[str, "os.PathLike[str]", _vp.Application, _vp.PackageView]

# What samples may be grouped by.
KEYS: tuple[str, ...] = _native._ANALYSIS_KEYS

# A report in any of its forms: a path, the records, a view, a frame from
# to_pandas(), or a Dask frame of reports (the last two are pandas' and
# Dask's, which have no types here).
Report = Union[str, "os.PathLike[str]", _vp.ProfileReport, _vp.ProfileReportView, Any]


def _is_dask(frame: Any) -> bool:
    return type(frame).__module__.startswith("dask")


def _codes(column: Any, categories: Optional[list[str]] = None) -> tuple[Any, list[str]]:
    """A text column's category codes and categories."""
    if categories is not None:
        column = pd.Categorical(column, categories=categories)
    elif not isinstance(column.dtype, pd.CategoricalDtype):
        column = column.astype("category")
    values = column.array if isinstance(column, pd.Series) else column
    return values.codes.astype(np.int32, copy=False), [str(c) for c in values.categories]


def _columns(frame: Any) -> dict[str, Any]:
    """The columns of a report's frame (to_pandas()) as the library reads them."""
    operation, operations = _codes(frame["operation"])
    kernel, kernels = _codes(frame["kernel"])
    kind, _ = _codes(frame["kind"], categories=list(_vp.STEP_KINDS))
    return {
        "physical_tile": frame["physical_tile"].to_numpy(np.uint32),
        "phase": frame["phase"].to_numpy(np.uint32),
        "epoch": frame["epoch"].to_numpy(np.uint32),
        "cycles": frame["cycles"].to_numpy(np.uint32),
        "kind": kind,
        "operation": operation,
        "kernel": kernel,
        "operations": operations,
        "kernels": kernels,
    }


def _source(report: Report) -> Any:
    """What the library analyses: a view, the records, or a frame's columns."""
    if isinstance(report, (str, os.PathLike)):
        return _vp.ProfileReportView.open(report)
    if isinstance(report, (_vp.ProfileReport, _vp.ProfileReportView)):
        return report
    if isinstance(report, pd.DataFrame):
        return _columns(report)
    raise TypeError("a report is a path, a ProfileReport, a ProfileReportView, a frame from to_pandas() "
                    f"or a Dask frame of reports, not {type(report).__name__}")


def _check(by: str) -> None:
    if by not in KEYS:
        raise ValueError(f"by must be one of {', '.join(KEYS)}, not {by!r}")


def _totals(report: Report, by: str) -> list[tuple[Any, ...]]:
    """The totals of each report of one side (one unless it is a Dask frame)."""
    if _is_dask(report):
        from dask.base import compute
        from dask.delayed import delayed

        frame: Any = report
        parts = [delayed(_partition_totals)(part, by) for part in frame.to_delayed()]
        return [t for t in compute(*parts) if t is not None]
    return [_native._cycle_totals(_source(report), by)]


def _partition_totals(frame: Any, by: str) -> Optional[tuple[Any, ...]]:
    return _native._cycle_totals(_columns(frame), by) if len(frame) else None


def compare(base: Report, new: Report, by: str = "kernel") -> Any:
    """What changed from the run `base` to the run `new`, per key: a pandas
    DataFrame
    indexed by `key` with base_cycles, new_cycles, delta_cycles (new - base)
    and delta_percent (NaN where the key is not in the base run), the largest
    changes first; by kernel, operation or kind, base_critical_cycles,
    new_critical_cycles and critical_delta_cycles, each key's cycles on the
    runs' critical paths (<NA> otherwise). `attrs` holds the facts as
    `vorn-package compare --json` nests them: by, base and new (each its
    path, when given one, run_cycles, the run's longest tile, and
    model_cycles, barrier to barrier), run_delta_percent and
    barrier_delta_cycles; with critical_path_missing saying why a run has no
    critical path. A Dask frame of many reports is one side: their cycles
    and run lengths summed (a fleet has no one critical path)."""
    _check(by)
    rows, facts = _native._compare(_totals(base, by), _totals(new, by), _path_of(base), _path_of(new),
                                   *_critical_paths(base, new, by))
    frame = _result_frame(rows, "compare", by)
    frame.attrs.update(facts)
    return frame


def _critical_paths(base: Report, new: Report, by: str) -> tuple[Any, Any]:
    """Each run's critical path for compare, when both have one to give."""
    if by not in _native._TEXT_KEYS or _is_dask(base) or _is_dask(new):
        return None, None
    return _native._critical_path(_source(base), by), _native._critical_path(_source(new), by)


def _path_of(source: Any) -> Optional[str]:
    """A source's path as the tool names it, when it is one."""
    return os.fspath(source) if isinstance(source, (str, os.PathLike)) else None


def _column(values: list[Any], dtype: str) -> Any:
    """A frame's column of these values, with its table's dtype: a real's
    missing values NaN, a nullable integer's <NA>, texts as objects."""
    if dtype == "object":
        # One cell a value, lists too (a list is a cell, not a dimension).
        column = np.empty(len(values), dtype=object)
        for i, value in enumerate(values):
            column[i] = value
        return column
    if dtype == "float64":
        return np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    if dtype[0].isupper():
        return pd.array(values, dtype=dtype)
    return np.array(values, dtype=dtype)


def _result_frame(rows: dict[str, list[Any]], table: str, by: Optional[str] = None) -> Any:
    """A result's rows as a frame: its columns and dtypes from the library's
    table of that result (the tool's JSON rows), indexed by its first column;
    a key is text or a number as `by` groups, any other index a number."""
    (index_name, index_dtype, _), *columns = _native._TABLES[table]
    numbers = by not in _native._TEXT_KEYS and by not in ("label", "kind")
    keys = rows[index_name]
    if index_dtype in ("key", "object") and not numbers:
        index = pd.Index(keys, name=index_name, dtype=object)
    else:
        index = pd.Index(np.array(keys, dtype=np.uint64), name=index_name)
    return pd.DataFrame({name: _column(rows[name], dtype) for name, dtype, _ in columns}, index=index)


def _imbalance_frame(rows: dict[str, Any], by: str) -> Any:
    return _result_frame(rows, "imbalance", by)


def _partition_imbalance(frame: Any, by: str) -> Optional[tuple[str, Any]]:
    if not len(frame):
        return None
    rows = _imbalance_frame(_native._imbalance(_columns(frame), by), by)
    return frame["report"].iloc[0], rows


def imbalance(report: Report, by: str = "phase") -> Any:
    """Per group (key), how the tiles' busy cycles (Compute and Exchange)
    spread: a pandas DataFrame indexed by `key` with tiles, busy_min, busy_median,
    busy_max, straggler_tile (missing, <NA>, for a group where no tile was
    busy), imbalance_cycles (what a perfect balance would save) and
    sync_cycles, the largest imbalance first. A Dask frame of many
    reports gives one row per (report, key), indexed by both."""
    _check(by)
    if not _is_dask(report):
        return _imbalance_frame(_native._imbalance(_source(report), by), by)
    from dask.base import compute
    from dask.delayed import delayed

    frame: Any = report
    parts = [delayed(_partition_imbalance)(part, by) for part in frame.to_delayed()]
    results = [r for r in compute(*parts) if r is not None]
    if not results:
        empty = _imbalance_frame({name: [] for name, _, _ in _native._TABLES["imbalance"]}, by)
        return empty.set_index(pd.Index([], name="report", dtype=object), append=True).swaplevel()
    return pd.concat([rows for _, rows in results], keys=[name for name, _ in results], names=["report"])


def whatif(report: Report, by: str = "kernel", faster: Optional[dict[str, float]] = None) -> tuple[dict[str, Any], Any]:
    """What to speed up first: the run followed from barrier to barrier (the
    slowest tile's work of each interval, plus the barrier), and what each
    key would save were it free. Returns (summary, rows): the summary a dict
    with run_cycles, model_cycles (the model's length of the run; equal to
    run_cycles on a run in true lockstep), intervals, barrier_cycles and
    balance_saving_cycles, and with `faster` ({KEY: PCT}, each key's cycles
    PCT percent fewer) also projected_cycles, saving_cycles, saving_percent
    and faster; rows a pandas DataFrame indexed by `key` with cycles,
    critical_cycles, saving_if_free_cycles and saving_if_free_percent, the
    largest saving first. `by` is kernel, operation or kind. A key of
    `faster` the run lacks, or a percent outside (0, 100], raises
    ValueError; a run whose tiles are not in lockstep raises PackageError."""
    _check(by)
    if _is_dask(report):
        raise TypeError("whatif answers for one run: a path, a ProfileReport, a ProfileReportView or a frame "
                        "from to_pandas(), not a Dask frame of many")
    asked = [(str(key), float(percent)) for key, percent in (faster or {}).items()]
    summary, rows = _native._whatif(_source(report), by, asked)
    return summary, _result_frame(rows, "whatif", by)


def verify(package: Package, runtime_output: Any, reference: Any, rtol: float = 1e-5, atol: Optional[float] = None,
           by: str = "tensor") -> Any:
    """A run's outputs against a reference, as `vorn-package verify` checks
    them: element by element as numpy's isclose(run, reference,
    equal_nan=True), floats in float64, integers and bool exactly unless
    `atol` is given (None: 1e-8 for floats). `reference` is a path (.npz or
    .safetensors) or a dict of arrays; `runtime_output` a path or
    bytes-like. By "tensor": a frame indexed by `key` (the output) with
    dtype, elements, mismatches, max_abs_error, max_rel_error, worst_index
    and tiles (those holding mismatching elements); by "tile": elements and
    mismatches per tile. `attrs` holds rtol, atol and missing (the outputs
    the reference does not name)."""
    if not isinstance(reference, (str, os.PathLike)):
        reference = dict(reference)
    rows, attrs = _native._verify(package, _vp._bytes_of(runtime_output), reference, rtol, atol, by)
    frame = _result_frame(rows, "verify by tile" if by == "tile" else "verify by tensor", "tile" if by == "tile" else "kernel")
    frame.attrs.update(attrs)
    return frame


_MEMORY_TABLES = {key: f"memory by {key}" for key in MEMORY_KEYS}


def _memory_key(by: str) -> None:
    if by not in MEMORY_KEYS:
        raise ValueError(f"by must be one of {', '.join(MEMORY_KEYS)}, not {by!r}")


def memory(package: Package, by: str = "label") -> Any:
    """Where the package's tile memory goes, as `vorn-package memory --json`
    lists it: a pandas DataFrame indexed by `key`. By "label": kind, bytes
    (over all tiles), tiles, max_tile_bytes, max_tile; by "kind": bytes,
    tiles; by "tile": used, free, largest_free (bytes of the tile's 638,976)
    and top_label. Free space is left out of labels and kinds. `package` is a
    path, an Application or a PackageView; an invalid package raises
    PackageError with validation's message."""
    _memory_key(by)
    rows, facts = _native._memory(package, by)
    frame = _result_frame(rows, _MEMORY_TABLES[by], by)
    frame.attrs.update(facts)
    return frame


def memory_diff(old: Package, new: Package, by: str = "label") -> Any:
    """What changed in tile memory from `old` to `new`, as `vorn-package
    memory OLD NEW --json` lists it: a DataFrame indexed by `key` (a label,
    a kind or a tile) with old_bytes, new_bytes (by tile: used bytes),
    delta_bytes and delta_percent (NaN where old is 0), the largest change
    first."""
    _memory_key(by)
    rows, facts = _native._memory_diff(old, new, by)
    frame = _result_frame(rows, "memory diff", by)
    frame.attrs.update(facts)
    return frame


def _single(report: Report, what: str) -> Any:
    if _is_dask(report):
        raise TypeError(f"{what} takes one report; compute it per report of a Dask frame")
    return _source(report)


def stragglers(report: Report, by: str = "phase") -> Any:
    """The tiles the others wait for, again and again: a pandas DataFrame
    indexed by `tile` with groups (how many groups `by` it was the straggler
    of) and imbalance_cycles (the sum of those groups'), the most frequent
    straggler first, as `vorn-package imbalance --json` lists them."""
    _check(by)
    return _result_frame(_native._stragglers(_single(report, "stragglers"), by), "stragglers")


def busy_matrix(report: Report, by: str = "phase") -> tuple[Any, Any, Any]:
    """(tiles, keys, matrix) for one's own pictures: tiles ascending, keys
    (the groups) ascending, and matrix[i, j] the busy cycles (Compute and
    Exchange) of tile i in group j, 0 where it has no samples there; numpy
    arrays (uint64; text keys as objects)."""
    _check(by)
    tiles, keys, matrix = _native._busy_matrix(_single(report, "busy_matrix"), by)
    key_array = np.array(keys, dtype=object if by in _native._TEXT_KEYS else np.uint64)
    return tiles, key_array, matrix


def change_points(values: Any, threshold: float = 5, min_change: float = 1.0, min_runs: int = 3) -> Any:
    """Where a series changed for good rather than by noise, as `vorn-package
    history` finds it: binary segmentation placed by ranks and accepted when
    the medians before and after differ by `threshold` times the noise (from
    successive differences) and by `min_change` percent, with `min_runs`
    values on each side. `values` is any sequence of numbers (a pandas Series
    names its runs by its index). A frame indexed by `index` (the first value
    after the change, from 0) with run (its label), before, after (the
    medians), delta_percent (NaN where before is 0) and score (NaN when
    infinite: a series without noise), by index."""
    if isinstance(values, pd.Series):
        labels = [str(label) for label in values.index]
        numbers = values.to_numpy(dtype=np.float64)
    else:
        numbers = np.asarray(values, dtype=np.float64)
        labels = []
    if numbers.ndim != 1:
        raise ValueError(f"a series is one-dimensional, not of shape {numbers.shape}")
    rows = _native._change_points(numbers.tolist(), float(threshold), float(min_change), int(min_runs), labels)
    frame = _result_frame(rows, "changes", "kernel")
    return frame.reset_index(drop=True).set_index("index")


def _label(report: Any, position: int) -> str:
    """A run's label: its file name without folders and ".vprof", or its
    position among the runs."""
    if isinstance(report, (str, os.PathLike)):
        name = os.path.basename(os.fspath(report))
        return name[:-len(".vprof")] if name.endswith(".vprof") and len(name) > len(".vprof") else name
    return str(position)


def _runs_of(reports: Any) -> list[Any]:
    """Reports in order; a directory stands for the *.vprof directly in it,
    by name."""
    if isinstance(reports, (str, os.PathLike)):
        reports = [reports]
    out: list[Any] = []
    for report in reports:
        if isinstance(report, (str, os.PathLike)) and os.path.isdir(report):
            found = sorted(entry.path for entry in os.scandir(report)
                           if entry.name.endswith(".vprof") and len(entry.name) > len(".vprof") and not entry.is_dir())
            if not found:
                raise FileNotFoundError(f"{os.fspath(report)}: a directory without .vprof files: no runs to read")
            out.extend(found)
        else:
            out.append(report)
    return out


def _history_run(report: Any, label: str, by: str, critical: bool) -> tuple[str, Any]:
    try:
        return label, _native._history_run(_source(report), by, critical)
    except _vp.PackageError as error:
        error.add_note(f"in the run {label}")
        raise


def _history_frames(runs: list[tuple[str, Any]], by: str, critical: bool, threshold: float, min_change: float,
                    min_runs: int) -> tuple[Any, Any]:
    labels, series, rows = _native._history(runs, by, critical, float(threshold), float(min_change), int(min_runs))
    index = pd.Index(labels, name="label", dtype=object)
    frame = pd.DataFrame({key: values for key, values in series}, index=index)
    if len({key for key, _ in series}) != len(series):  # a key named "run" beside the runs' own
        frame = pd.concat([pd.Series(values, index=index, name=key) for key, values in series], axis=1)
    changes = _result_frame(rows, "changes", by)
    return frame, changes


def history(reports: Any, by: str = "kernel", critical: bool = False, threshold: float = 5,
            min_change: float = 1.0, min_runs: int = 3) -> tuple[Any, Any]:
    """Runs over time, as `vorn-package history` reads them: `reports` in
    order (paths, a directory standing for its *.vprof by name, views or
    records), each read once. Returns (series, changes): series a frame
    indexed by the runs' labels (file names without .vprof; positions for
    reports that are not paths) with a column `run` (each run's length, its
    longest tile) and one per key (its cycles on all tiles, 0 where absent;
    with `critical`, on the run's critical path); changes the change points
    of every series (see change_points()) indexed by key, by index then key."""
    _check(by)
    runs = [_history_run(report, _label(report, i), by, critical) for i, report in enumerate(_runs_of(reports))]
    return _history_frames(runs, by, critical, threshold, min_change, min_runs)

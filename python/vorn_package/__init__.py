"""vorn_package: application packages of the vorn21 accelerator and the
profile reports of their runs, from Python.

    import vorn_package as vp
    report = vp.read_report("run.vprof")
    df = report.to_pandas()

The classes and functions are those of the C++ library (see the README);
``vorn_package.dask.read_reports`` reads many reports as one Dask frame.
"""
from ._vorn_package import *  # noqa: F401,F403
from ._vorn_package import __all__ as _native

__all__ = list(_native)

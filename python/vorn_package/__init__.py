"""vorn_package: application packages of the vorn21 accelerator and the
profile reports of their runs, from Python.

    import vorn_package as vp
    report = vp.read_report("run.vprof")
    df = report.to_pandas()

The classes and functions are those of the C++ library (see the README);
``vorn_package.dask.read_reports`` reads many reports as one Dask frame.
"""
from typing import Any

from ._vorn_package import *  # noqa: F401,F403
from ._vorn_package import _RECORDS, __version__
from ._vorn_package import __all__ as _native

__all__ = list(_native)


def _keyword_construction(cls: Any) -> None:
    """Records are built from their fields by keyword, like the C++ records
    with designated initializers; fields not given keep their defaults."""
    # Fields are what can be set; a derived value (CycleSample.cycles) is not one.
    fields = tuple(name for name, value in vars(cls).items() if isinstance(value, property) and value.fset is not None)
    native = cls.__init__

    def __init__(self: Any, **values: Any) -> None:
        native(self)
        for name, value in values.items():
            if name not in fields:
                raise TypeError(f"{cls.__name__}() has no field {name!r}; its fields: {', '.join(fields)}")
            setattr(self, name, value)

    __init__.__doc__ = (f"{cls.__name__}(*, {', '.join(fields)}): a record built from its fields by keyword; "
                        "the fields not given keep their defaults.")
    cls.__init__ = __init__
    cls.fields = fields


for _name in _RECORDS:
    _keyword_construction(globals()[_name])
del _name

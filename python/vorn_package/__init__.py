"""vorn_package: application packages of the vorn21 accelerator and the
profile reports of their runs, from Python.

    import vorn_package as vp
    report = vp.read_report("run.vprof")
    df = report.to_pandas()

The classes and functions are those of the C++ library (see the README);
``vorn_package.dask.read_reports`` reads many reports as one Dask frame.
"""
import os
from collections.abc import Mapping
from typing import Any, Optional, Union

import numpy
import numpy.typing

from ._vorn_package import *  # noqa: F401,F403
from ._vorn_package import _RECORDS, Application, MappedFile, PackageView, __version__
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


# A package as the module's functions take it: a path, its bytes, a
# MappedFile, its records or a view; a runtime output: a path or its bytes.
_Bytes = Union[bytes, bytearray, memoryview, numpy.ndarray]
_Package = Union[str, "os.PathLike[str]", _Bytes, MappedFile, Application, PackageView]
_RuntimeOutput = Optional[Union[str, "os.PathLike[str]", _Bytes]]


def _bytes_of(data: Any) -> Any:
    """A runtime output as the library reads it: a path's bytes, or any
    bytes-like object as it is."""
    if data is None or not isinstance(data, (str, os.PathLike)):
        return data
    with open(data, "rb") as f:
        return f.read()


def tensors(package: _Package, runtime_output: _RuntimeOutput = None) -> dict[str, numpy.typing.NDArray[Any]]:
    """The bindings' tensors as numpy arrays, {name: array} in binding order:
    inputs and weights from the tile images, outputs only with
    `runtime_output` (a path or bytes-like). Each array has its binding's
    dtype (bf16 as uint16, its bits) and shape, or is flat uint8 where they
    do not describe its bytes; owned and writable. `package` is a path,
    bytes, an Application or a PackageView."""
    from ._vorn_package import _tensors

    return dict(_tensors(package, _bytes_of(runtime_output)))


def with_tensors(package: _Package, arrays: Mapping[str, numpy.typing.ArrayLike]) -> Application:
    """The package's records (an Application) with these arrays in the
    named inputs and weights: each byte written into the segment under
    every slice that holds it. An array of another dtype or shape than its
    binding's, a name that is no input or weight, or a nonzero byte that no
    slice covers or no segment holds raises ValueError naming the binding."""
    from ._vorn_package import _with_tensors

    return _with_tensors(package, dict(arrays))


__all__ += ["tensors", "with_tensors"]

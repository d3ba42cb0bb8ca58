"""Every class, property and function of the module says what it is (and in
which unit) in its docstring."""
import inspect
import re

import pytest

import vorn_package as vp
import vorn_package.analysis as vpa
import vorn_package.dask as vpd


def described(doc):
    """Text beyond the signature lines pybind11 writes ("name(args) -> ret")."""
    lines = [line for line in (doc or "").strip().splitlines() if line.strip()]
    return any(not (line.split("(")[0].isidentifier() and ") -> " in line) and not line.startswith("Overloaded")
               for line in lines)


def undescribed():
    missing = []
    for name in vp.__all__:
        obj = getattr(vp, name)
        if not inspect.isclass(obj):
            if callable(obj) and not described(obj.__doc__):
                missing.append(f"{name}()")
            continue
        if not described(obj.__doc__):
            missing.append(name)
        if issubclass(obj, (vp.ProfileStepKind, vp.ProfileExchangeActivityKind)):
            continue  # pybind11's own enumeration members (name, value)
        for attr, value in vars(obj).items():
            if attr.startswith("_") and attr != "__init__":
                continue  # Python's protocols: len, [], iter, repr, ==
            if isinstance(value, property):
                doc = value.__doc__
            elif callable(value) or isinstance(value, staticmethod):
                doc = getattr(obj, attr).__doc__
            else:
                continue
            if not described(doc):
                missing.append(f"{name}.{attr}")
    for module in (vpa, vpd):
        missing += [f"{module.__name__}.{n}" for n in module.__all__
                    if inspect.isfunction(getattr(module, n)) and not described(getattr(module, n).__doc__)]
    return missing


def test_everything_has_a_docstring():
    assert undescribed() == []


def test_version():
    assert vp.__version__.count(".") == 2 and all(part.isdigit() for part in vp.__version__.split("."))


def test_units_are_named():
    assert "Hz" in vp.ProfileReportView.clock_hz.__doc__
    assert "cycles" in vp.CycleSampleView.start_cycle.__doc__
    assert "Bytes" in vp.Segment.memory_size.__doc__
    assert "µs" in vp.ProfileReportView.to_pandas.__doc__


def test_the_stub_has_the_module_signatures():
    """The type stub is generated from the docstrings: a sentence that reads
    as a signature would give a function parameters it does not have."""
    import ast
    import pathlib

    stub = pathlib.Path(vp._vorn_package.__file__).with_name("_vorn_package.pyi")
    if not stub.exists():
        pytest.skip("no type stub in this build")
    tree = ast.parse(stub.read_text())
    checked = 0
    for node in ast.walk(tree):
        if not isinstance(node, ast.ClassDef) or not hasattr(vp._vorn_package, node.name):
            continue
        cls = getattr(vp._vorn_package, node.name)
        for f in node.body:
            if not isinstance(f, ast.FunctionDef) or f.name.startswith("__") or not hasattr(cls, f.name):
                continue
            doc = getattr(cls, f.name).__doc__ or ""
            names = [a.arg for a in f.args.args + f.args.kwonlyargs if a.arg not in ("self", "cls")]
            signature_lines = [line for line in doc.splitlines() if line.startswith(f"{f.name}(")]
            for name in names:
                assert any(re.search(rf"\b{name}\b", line) for line in signature_lines), (node.name, f.name, name)
            checked += 1
    assert checked > 0

#!/usr/bin/env python3
"""Writes the type stub of the compiled module at build time.

    stubgen.py MODULE.so OUTPUT.pyi

Runs mypy's stubgen (Debian's python3-mypy) on the compiled module, then
states what its output cannot know from the bindings' signatures: that
records are built from their fields by keyword (vorn_package/__init__.py
gives them that), which methods are static, that the view lists are
sequences, what a bytes-like argument and a path are, the attributes of
PackageError, and that == takes any object.
"""
import importlib
import inspect
import os
import re
import shutil
import sys
import tempfile

HEADER = '''"""Type stub of the compiled part of vorn_package, generated at build time
(python/stubgen.py); vorn_package re-exports what it defines."""
import array
import mmap
from collections.abc import Iterator, Sequence
from typing import Literal, Optional, Union

import numpy

# What the operations read bytes from: anything with the buffer protocol.
_BytesLike = Union[bytes, bytearray, memoryview, mmap.mmap, array.array, numpy.ndarray]
# A file of a view: a path, a MappedFile, or bytes.
_Source = Union[str, os.PathLike[str], MappedFile, _BytesLike]
'''

PACKAGE_ERROR = '''class PackageError(Exception):
    """The one error of the library."""
    kind: str  # "Capnp", "Io", "Utf8", "SchemaEnum" or "Invalid"
    message: str  # the library's message, exactly
    errno: int  # Io: the system's error number
    value: int  # SchemaEnum: the enumerant read
    valid_up_to: int  # Utf8: bytes of valid text before the error
    error_len: Optional[int]  # Utf8: length of the invalid sequence; None when the text ended inside one
'''

PACKAGE_IO_ERROR = '''class PackageIoError(PackageError, OSError):
    """A PackageError of kind Io, which is also an OSError (.errno, .strerror, .filename)."""
'''


def generate(native):
    """stubgen's stub of the module at path `native`, and the module."""
    from mypy.stubgen import main

    with tempfile.TemporaryDirectory() as d:
        # Imported as a module of its own, so that the package's __init__ does
        # not run: stubgen sees the bindings as they are.
        shutil.copy(native, os.path.join(d, os.path.basename(native)))
        sys.path.insert(0, d)
        module = importlib.import_module("_vorn_package")
        main(["-m", "_vorn_package", "-o", os.path.join(d, "out"), "--quiet"])
        with open(os.path.join(d, "out", "_vorn_package.pyi")) as f:
            return f.read(), module


def classes(text):
    """The stub split into its top-level blocks: (class name or None, lines)."""
    blocks, current = [], (None, [])
    for line in text.splitlines():
        m = re.match(r"class (\w+)", line)
        if m or (line and not line.startswith((" ", "\t")) and current[0] is not None):
            blocks.append(current)
            current = (m.group(1) if m else None, [])
        current[1].append(line)
    blocks.append(current)
    return blocks


def fix_class(name, lines, module):
    cls = getattr(module, name, None)
    records = set(module._RECORDS)
    if name == "PackageError":
        return PACKAGE_ERROR.splitlines()
    if name == "PackageIoError":
        return PACKAGE_IO_ERROR.splitlines()
    out = []
    fields = [m.groups() for m in (re.match(r"    (\w+): (.+)$", l) for l in lines) if m and "ClassVar" not in m.group(2)]
    for line in lines:
        # Views, lists and iterators are made by the module, never by hand.
        if line == "    def __init__(self, *args, **kwargs) -> None: ...":
            continue
        # A record is built from its fields by keyword.
        if name in records and line == "    def __init__(self) -> None: ...":
            args = ", ".join(f"{field}: {kind} = ..." for field, kind in fields)
            out.append(f"    fields: ClassVar[tuple[str, ...]]")
            out.append(f"    def __init__(self, *, {args}) -> None: ..." if args else line)
            continue
        line = re.sub(r"def (__eq__|__ne__)\(self, arg0: \w+\)", r"def \1(self, other: object)", line)
        # Records are not hashable (they change), as typeshed says it.
        if line == "    __hash__: ClassVar[None] = ...":
            line = "    __hash__: ClassVar[None]  # type: ignore[assignment]"
        m = re.match(r"    def (\w+)\(self, \*args, \*\*kwargs\) -> Any: \.\.\.", line)
        if m and cls is not None and isinstance(inspect.getattr_static(cls, m.group(1)), staticmethod):
            # stubgen misses pybind11's static methods: their signature is the
            # first line of their docstring.
            signature = getattr(cls, m.group(1)).__doc__.splitlines()[0]
            out.append("    @staticmethod")
            out.append(f"    def {signature}: ...")
            continue
        out.append(line)
    if not any(l.strip() for l in out[1:]):
        out.insert(1, "    ...")
    # The lists of views are sequences of their views, iterated by iterators.
    if name.endswith("Views"):
        out[0] = f"class {name}(Sequence[{name[:-1]}]):"
    m = re.fullmatch(r"_(\w+)ViewsIterator", name)
    if m:
        out[0] = f"class {name}(Iterator[{m.group(1)}View]):"
    return out


def fix_text(text):
    text = text.replace("_vorn_package.", "")
    text = re.sub(r"\bbuffer\b", "_BytesLike", text)
    text = text.replace("path_or_bytes: object", "path_or_bytes: _Source")
    text = text.replace("def file_kind(path_or_bytes: _Source) -> object: ...",
                        "def file_kind(path_or_bytes: _Source) -> Optional[Literal['package', 'report']]: ...")
    # The module's tuples of names.
    text = re.sub(r"^(STEP_KINDS|_ANALYSIS_KEYS|_TEXT_KEYS): tuple$", r"\1: tuple[str, ...]", text, flags=re.M)
    # Frames: pandas has no types of its own here, so a DataFrame is Any.
    text = text.replace("def to_pandas(self) -> object: ...", "def to_pandas(self) -> Any: ...  # a pandas.DataFrame")
    text = text.replace("def to_numpy(self) -> dict: ...", "def to_numpy(self) -> dict[str, numpy.ndarray]: ...")
    text = text.replace("path: os.PathLike", "path: Union[str, os.PathLike[str]]")
    return text


def main():
    native, output = sys.argv[1:3]
    text, module = generate(native)
    blocks = classes(text)
    lines = []
    for name, block in blocks:
        if name is None:
            # The imports stubgen wrote, and the header's after them.
            lines.extend(l for l in block if not l.startswith(("from typing import", "import os")))
            continue
        lines.extend(fix_class(name, block, module))
    body = fix_text("\n".join(lines)).strip("\n")
    body = f"__all__ = {list(module.__all__)!r}\n__version__: str\n\n{body}"
    imports = "from typing import Any, ClassVar, List, overload\nimport os\n"
    with open(output, "w") as f:
        f.write(HEADER.replace('"""\nimport array', '"""\n' + imports + "import array", 1) + "\n" + body + "\n")


if __name__ == "__main__":
    main()

"""The README's Python examples, run as written and checked by mypy against
the package's types (the build tree's, or an installed package's: whichever
PYTHONPATH leads to)."""
import os
import re
import subprocess
import sys

import pytest

import vorn_package as vp
from conftest import profiled


def readme_blocks():
    path = os.environ.get("VORN_PACKAGE_README")
    if not path:
        pytest.skip("VORN_PACKAGE_README is not set")
    text = open(path, encoding="utf-8").read()
    section = text[text.index("## Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture
def runs(tmp_path):
    """The files the examples read: a report, and a fleet of three."""
    app, output = profiled(tiles=4, steps=10)
    (tmp_path / "run.vprof").write_bytes(app.profile_report(output, 1_000_000).write())
    (tmp_path / "nightly").mkdir()
    for night in range(3):
        app, output = profiled(tiles=2 + night, steps=5, wrap_tile=night % 2)
        (tmp_path / "nightly" / f"{night}.vprof").write_bytes(app.profile_report(output, 1_000_000).write())
    return tmp_path


def test_readme_examples_run_as_written(runs):
    blocks = readme_blocks()
    assert len(blocks) == 3
    for block in blocks:
        done = subprocess.run([sys.executable, "-c", block], cwd=runs, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert "kernel0" in done.stdout and "kernel1" in done.stdout, done.stdout
    # The reprs the first example shows in its comments.
    shown = subprocess.run([sys.executable, "-c", blocks[0]], cwd=runs, capture_output=True, text=True).stdout
    assert shown.startswith("ProfileReportView(clock_hz=1000000, tiles=4)\nTileProfileView(physical_tile=3, samples=10)")


def test_readme_examples_type_check(runs):
    package = os.path.dirname(vp.__file__)
    if not os.path.exists(os.path.join(package, "_vorn_package.pyi")):
        pytest.skip("this build has no type stub (a sanitized build, or no python3-mypy)")
    pytest.importorskip("mypy")
    for i, block in enumerate(readme_blocks()):
        (runs / f"example_{i}.py").write_text(block)
    files = [str(runs / f"example_{i}.py") for i in range(len(readme_blocks()))]
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           "--no-error-summary", *files], cwd=runs, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    # And mypy would have said so had a field been misspelled.
    (runs / "misspelled.py").write_text("import vorn_package as vp\nvp.Segment(adress=1)\n"
                                        "vp.ProfileReportView.open('run.vprof').tiles[0].physical_tiles\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           str(runs / "misspelled.py")], cwd=runs, capture_output=True, text=True)
    assert 'Unexpected keyword argument "adress" for "Segment"' in done.stdout, done.stdout
    assert '"TileProfileView" has no attribute "physical_tiles"' in done.stdout, done.stdout


def test_tensors_are_typed(tmp_path):
    # The functions of tensors say what they take and give: mypy --strict
    # accepts their right use and refuses a wrong one.
    package = os.path.dirname(vp.__file__)
    if not os.path.exists(os.path.join(package, "_vorn_package.pyi")):
        pytest.skip("this build has no type stub (a sanitized build, or no python3-mypy)")
    pytest.importorskip("mypy")
    (tmp_path / "right.py").write_text(
        "import numpy as np\nimport numpy.typing\nfrom typing import Any\nimport vorn_package as vp\n"
        "arrays: dict[str, numpy.typing.NDArray[Any]] = vp.tensors('app.vpkg', b'run')\n"
        "data: bytes = vp.with_tensors(vp.PackageView.open('app.vpkg'), {'w': np.zeros(3)}).write()\n")
    (tmp_path / "wrong.py").write_text("import vorn_package as vp\n"
                                       "n: int = vp.with_tensors('app.vpkg', {}).write()\n"
                                       "vp.tensors(12345)\n")
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull]
    done = subprocess.run([*mypy, str(tmp_path / "right.py")], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run([*mypy, str(tmp_path / "wrong.py")], cwd=tmp_path, capture_output=True, text=True)
    assert 'wrong.py:2: error: Incompatible types in assignment (expression has type "bytes"' in done.stdout, done.stdout
    assert "wrong.py:3: error: Argument 1 to \"tensors\" has incompatible type \"int\"" in done.stdout, done.stdout

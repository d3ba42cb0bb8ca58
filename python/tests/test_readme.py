"""The README's Python examples, run as written."""
import os
import re
import subprocess
import sys

import pytest

from conftest import profiled


def readme_blocks():
    path = os.environ.get("VORN_PACKAGE_README")
    if not path:
        pytest.skip("VORN_PACKAGE_README is not set")
    text = open(path, encoding="utf-8").read()
    section = text[text.index("## Python"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_examples_run_as_written(tmp_path):
    blocks = readme_blocks()
    assert len(blocks) == 2
    app, output = profiled(tiles=4, steps=10)
    (tmp_path / "run.vprof").write_bytes(app.profile_report(output, 1_000_000).write())
    (tmp_path / "nightly").mkdir()
    for night in range(3):
        app, output = profiled(tiles=2 + night, steps=5, wrap_tile=night % 2)
        (tmp_path / "nightly" / f"{night}.vprof").write_bytes(app.profile_report(output, 1_000_000).write())
    for block in blocks:
        done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert "kernel0" in done.stdout and "kernel1" in done.stdout, done.stdout

"""The tool's diff of two packages made with the module: each record named
by its identity, each of its other fields that changed with its old and new
value."""
import copy
import os
import subprocess

import pytest

import vorn_package as vp
from conftest import sample


def test_diff_names_each_changed_field(tmp_path):
    tool = os.environ.get("VORN_PACKAGE_TOOL")
    if not tool:
        pytest.skip("the command-line tool is not built")
    old = sample()
    old.entry_points = [vp.EntryPoint(name="main", command=1, external_syncs=2)]
    old.device_config_writes = [vp.DeviceConfigWrite(offset=4, value=5)]
    old.debug_symbols = [vp.DebugSymbol(name="s", address=0x4c000)]
    old.debug_regions = [vp.DebugRegion(physical_tile=0, address=0x4c000, size=8, name="r")]
    old.host_exchange = vp.HostExchange(command_page=1, pages=[vp.HostPage(index=1, size=4096)], attach_order=[1])
    new = copy.deepcopy(old)
    new.entry_points[0].command, new.entry_points[0].external_syncs = 3, 4
    new.device_config_writes[0].value = 6
    new.debug_symbols[0].address = 0x4c004
    new.debug_regions[0].size = 4
    new.host_exchange.pages[0].size = 8192
    paths = []
    for name, app in (("old", old), ("new", new)):
        app.validate()
        path = tmp_path / f"{name}.vpkg"
        path.write_bytes(app.write())
        paths.append(str(path))
    p = subprocess.run([tool, "diff", *paths], capture_output=True, text=True)
    assert p.returncode == 1, p.stderr
    assert p.stdout.splitlines() == [
        "~ host page 1: size: 4096 -> 8192",
        "~ entry point main: command: 1 -> 3; external_syncs: 2 -> 4",
        "~ config write 0x4: value: 5 -> 6",
        "~ debug symbol s: address: 311296 -> 311300",
        "~ debug region r on tile 0: size: 8 -> 4",
    ]

"""The tool's diff of two packages made with the module: complete by
construction. One field of one record changed at a time, every field of
every record of a package, and the diff must name exactly that change; the
records are matched by identity, and by position among records of the same
identity, so repeated names lose nothing."""
import copy
import csv
import io
import json
import os
import re
import subprocess

import pytest

import vorn_package as vp

TOOL = os.environ.get("VORN_PACKAGE_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")

PACKAGE_RECORDS = ["Segment", "TileImage", "RegionSlice", "Binding", "EntryPoint", "DeviceConfigWrite", "DebugSymbol",
                   "DebugRegion", "HostPage", "HostSlice", "HostCall", "HostExchange", "Application",
                   "ProfileMetadata", "ProfileExchangeActivity", "ProfileStep", "TileProfilePlan"]


def rich():
    """A valid package with every list filled, and names repeated where a
    package may repeat them (debug symbols, debug regions, entry points,
    host calls)."""
    def slice_(tile, address, offset, size):
        return vp.RegionSlice(tile=tile, tile_address=address, file_offset=offset, size=size)

    def host(page, offset, file_offset, size):
        return vp.HostSlice(page=page, page_offset=offset, file_offset=file_offset, size=size)

    step = vp.ProfileStep(local_index=0, phase=1, epoch=2, operation="op", kind=vp.ProfileStepKind.Exchange,
                          kernel="k", metadata=[vp.ProfileMetadata(name="n", value="v")],
                          exchange_activities=[vp.ProfileExchangeActivity(kind=vp.ProfileExchangeActivityKind.Send,
                                                                          start_cycle=1, end_cycle=5)],
                          exchange_event_cycles=7)
    step2 = copy.deepcopy(step)
    step2.local_index = 1
    return vp.Application(
        compiler_version="1.0",
        tiles=[vp.TileImage(physical_tile=t, entry_point=0x4c000, command_address=0x4c100, diagnostic_address=0x4c200,
                            segments=[vp.Segment(address=0x4c000, memory_size=0x1000, data=b"\x01\x02\x03", flags=1),
                                      vp.Segment(address=0x50000, memory_size=0x100, data=b"", flags=0)])
               for t in (0, 1)],
        inputs=[vp.Binding(name="in", dtype="f32", shape=[4], slices=[slice_(0, 0x60000, 0, 16)])],
        outputs=[vp.Binding(name="out", dtype="u8", shape=[8], slices=[slice_(0, 0x61000, 0, 4), slice_(0, 0x61000, 4, 4)])],
        weights=[vp.Binding(name="w", dtype="f16", shape=[2, 2], slices=[slice_(0, 0x62000, 0, 8)])],
        host_exchange=vp.HostExchange(startup_mark=1, command_page=0, command_offset=8,
                                      pages=[vp.HostPage(index=0, size=4096), vp.HostPage(index=1, size=8192),
                                             vp.HostPage(index=2, size=16)],
                                      attach_order=[0, 1],
                                      calls=[vp.HostCall(name="call", command=2, phases=1,
                                                         inputs=[host(0, 64, 0, 16)], outputs=[host(1, 0, 0, 32)],
                                                         invocations=1, input_batch_ends=[1], output_batch_ends=[1]),
                                             vp.HostCall(name="call", command=3, phases=1, invocations=2)]),
        entry_points=[vp.EntryPoint(name="main", command=1, external_syncs=0),
                      vp.EntryPoint(name="main", command=5, external_syncs=1)],
        device_config_writes=[vp.DeviceConfigWrite(offset=0x4018, value=0xc000000d)],
        profile_tiles=[vp.TileProfilePlan(physical_tile=0, steps=[step, step2])],
        debug_symbols=[vp.DebugSymbol(name="k", address=0x4c000), vp.DebugSymbol(name="k", address=0x4c100),
                       vp.DebugSymbol(name="k#2", address=0x4c200)],
        debug_regions=[vp.DebugRegion(physical_tile=0xFFFFFFFF, address=0x4c000, size=64, name="code"),
                       vp.DebugRegion(physical_tile=0, address=0x70000, size=64, name="r"),
                       vp.DebugRegion(physical_tile=0, address=0x71000, size=64, name="r")])


def set_(path, value):
    """A change: the attribute at `path` (dotted, with [i]) set to `value`."""
    def apply(app):
        target = app
        parts = path.replace("[", ".[").split(".")
        for part in parts[:-1]:
            target = target[int(part[1:-1])] if part.startswith("[") else getattr(target, part)
        last = parts[-1]
        if last.startswith("["):
            target[int(last[1:-1])] = value
        else:
            setattr(target, last, value)
    return apply


def grow(path, value):
    """A change: `value` appended to the list at `path`."""
    def apply(app):
        *parents, last = path.replace("[", ".[").split(".")
        target = app
        for part in parents:
            target = target[int(part[1:-1])] if part.startswith("[") else getattr(target, part)
        setattr(target, last, [*getattr(target, last), value])  # a list read from a record is a copy
    return apply


def both(*changes):
    """Changes that only together keep the package valid."""
    def apply(app):
        for change in changes:
            change(app)
    return apply


C = "changed"
# (record, field, the change, the rows diff must give: (change, what, id, occurrence, field)).
CASES = [
    ("Segment", "address", set_("tiles[1].segments[1].address", 0x50100),
     {("removed", "segment", "tile 1 0x50000", 1, None), ("added", "segment", "tile 1 0x50100", 1, None)}),
    ("Segment", "memory_size", set_("tiles[0].segments[0].memory_size", 0x2000),
     {(C, "segment", "tile 0 0x4c000", 1, "memory_size")}),
    ("Segment", "data", set_("tiles[0].segments[0].data", b"\x01\x02\x04"),
     {(C, "segment", "tile 0 0x4c000", 1, "data")}),
    ("Segment", "flags", set_("tiles[0].segments[1].flags", 3), {(C, "segment", "tile 0 0x50000", 1, "flags")}),
    ("TileImage", "physical_tile", set_("tiles[1].physical_tile", 5),
     {("removed", "tile", "1", 1, None), ("added", "tile", "5", 1, None)}),
    ("TileImage", "entry_point", set_("tiles[0].entry_point", 0x4c004), {(C, "tile", "0", 1, "entry_point")}),
    ("TileImage", "command_address", set_("tiles[0].command_address", 0x4c104),
     {(C, "tile", "0", 1, "command_address")}),
    ("TileImage", "diagnostic_address", set_("tiles[1].diagnostic_address", 0x4c204),
     {(C, "tile", "1", 1, "diagnostic_address")}),
    ("TileImage", "segments", grow("tiles[0].segments", vp.Segment(address=0x52000, memory_size=4)),
     {("added", "segment", "tile 0 0x52000", 1, None)}),
    ("RegionSlice", "tile", set_("outputs[0].slices[0].tile", 1), {(C, "output", "out", 1, "slices[0].tile")}),
    ("RegionSlice", "tile_address", set_("outputs[0].slices[1].tile_address", 0x61100),
     {(C, "output", "out", 1, "slices[1].tile_address")}),
    ("RegionSlice", "file_offset", set_("inputs[0].slices[0].file_offset", 4),
     {(C, "input", "in", 1, "slices[0].file_offset")}),
    ("RegionSlice", "size", set_("weights[0].slices[0].size", 16), {(C, "weight", "w", 1, "slices[0].size")}),
    ("Binding", "name", set_("weights[0].name", "w2"),
     {("removed", "weight", "w", 1, None), ("added", "weight", "w2", 1, None)}),
    ("Binding", "dtype", set_("inputs[0].dtype", "i32"), {(C, "input", "in", 1, "dtype")}),
    ("Binding", "shape", set_("inputs[0].shape", [2, 2]), {(C, "input", "in", 1, "shape")}),
    ("Binding", "slices", grow("weights[0].slices", vp.RegionSlice(tile=0, tile_address=0x62000, file_offset=8, size=8)),
     {(C, "weight", "w", 1, "slices[1]")}),
    ("EntryPoint", "name", set_("entry_points[1].name", "other"),
     {("removed", "entry point", "main", 2, None), ("added", "entry point", "other", 1, None)}),
    ("EntryPoint", "command", set_("entry_points[1].command", 6), {(C, "entry point", "main", 2, "command")}),
    ("EntryPoint", "external_syncs", set_("entry_points[0].external_syncs", 3),
     {(C, "entry point", "main", 1, "external_syncs")}),
    ("DeviceConfigWrite", "offset", set_("device_config_writes[0].offset", 0x401c),
     {("removed", "config write", "0x4018", 1, None), ("added", "config write", "0x401c", 1, None)}),
    ("DeviceConfigWrite", "value", set_("device_config_writes[0].value", 1), {(C, "config write", "0x4018", 1, "value")}),
    # Names repeated, and a name that reads like another's second one: the
    # third symbol's change is not lost to the second "k".
    ("DebugSymbol", "name", set_("debug_symbols[2].name", "k"),
     {("removed", "debug symbol", "k#2", 1, None), ("added", "debug symbol", "k", 3, None)}),
    ("DebugSymbol", "address", set_("debug_symbols[2].address", 0x4c300),
     {(C, "debug symbol", "k#2", 1, "address")}),
    ("DebugRegion", "physical_tile", set_("debug_regions[2].physical_tile", 1),
     {("removed", "debug region", "r on tile 0", 2, None), ("added", "debug region", "r on tile 1", 1, None)}),
    ("DebugRegion", "address", set_("debug_regions[2].address", 0x72000),
     {(C, "debug region", "r on tile 0", 2, "address")}),
    ("DebugRegion", "size", set_("debug_regions[1].size", 32), {(C, "debug region", "r on tile 0", 1, "size")}),
    ("DebugRegion", "name", set_("debug_regions[0].name", "text"),
     {("removed", "debug region", "code on device", 1, None), ("added", "debug region", "text on device", 1, None)}),
    ("HostPage", "index", set_("host_exchange.pages[2].index", 3),
     {("removed", "host page", "2", 1, None), ("added", "host page", "3", 1, None)}),
    ("HostPage", "size", set_("host_exchange.pages[0].size", 4097), {(C, "host page", "0", 1, "size")}),
    ("HostSlice", "page", set_("host_exchange.calls[0].inputs[0].page", 1),
     {(C, "host call", "call", 1, "inputs[0].page")}),
    ("HostSlice", "page_offset", set_("host_exchange.calls[0].inputs[0].page_offset", 128),
     {(C, "host call", "call", 1, "inputs[0].page_offset")}),
    ("HostSlice", "file_offset", set_("host_exchange.calls[0].outputs[0].file_offset", 8),
     {(C, "host call", "call", 1, "outputs[0].file_offset")}),
    ("HostSlice", "size", set_("host_exchange.calls[0].outputs[0].size", 64),
     {(C, "host call", "call", 1, "outputs[0].size")}),
    ("HostCall", "name", set_("host_exchange.calls[0].name", "first"),
     {("removed", "host call", "call", 2, None), ("added", "host call", "first", 1, None),
      (C, "host call", "call", 1, "command"), (C, "host call", "call", 1, "inputs[0]"),
      (C, "host call", "call", 1, "outputs[0]"), (C, "host call", "call", 1, "invocations"),
      (C, "host call", "call", 1, "input_batch_ends"), (C, "host call", "call", 1, "output_batch_ends")}),
    ("HostCall", "command", set_("host_exchange.calls[1].command", 4), {(C, "host call", "call", 2, "command")}),
    ("HostCall", "phases", set_("host_exchange.calls[1].phases", 2), {(C, "host call", "call", 2, "phases")}),
    ("HostCall", "inputs", both(grow("host_exchange.calls[1].inputs", vp.HostSlice(page=0, size=4)),
                                set_("host_exchange.calls[1].input_batch_ends", [1])),
     {(C, "host call", "call", 2, "inputs[0]"), (C, "host call", "call", 2, "input_batch_ends")}),
    ("HostCall", "outputs", both(grow("host_exchange.calls[1].outputs", vp.HostSlice(page=1, size=4)),
                                 set_("host_exchange.calls[1].output_batch_ends", [1])),
     {(C, "host call", "call", 2, "outputs[0]"), (C, "host call", "call", 2, "output_batch_ends")}),
    ("HostCall", "invocations", set_("host_exchange.calls[0].invocations", 9),
     {(C, "host call", "call", 1, "invocations")}),
    ("HostCall", "input_batch_ends", both(grow("host_exchange.calls[0].inputs", vp.HostSlice(page=0, size=4)),
                                          set_("host_exchange.calls[0].input_batch_ends", [2])),
     {(C, "host call", "call", 1, "inputs[1]"), (C, "host call", "call", 1, "input_batch_ends")}),
    ("HostCall", "output_batch_ends", both(grow("host_exchange.calls[0].outputs", vp.HostSlice(page=1, size=4)),
                                           set_("host_exchange.calls[0].output_batch_ends", [1, 2])),
     {(C, "host call", "call", 1, "outputs[1]"), (C, "host call", "call", 1, "output_batch_ends")}),
    ("HostExchange", "startup_mark", set_("host_exchange.startup_mark", 2),
     {(C, "package", "", 1, "host_exchange.startup_mark")}),
    ("HostExchange", "command_page", set_("host_exchange.command_page", 1),
     {(C, "package", "", 1, "host_exchange.command_page")}),
    ("HostExchange", "command_offset", set_("host_exchange.command_offset", 16),
     {(C, "package", "", 1, "host_exchange.command_offset")}),
    ("HostExchange", "pages", grow("host_exchange.pages", vp.HostPage(index=7, size=1)),
     {("added", "host page", "7", 1, None)}),
    ("HostExchange", "attach_order", set_("host_exchange.attach_order", [1, 0]),
     {(C, "package", "", 1, "host_exchange.attach_order")}),
    ("HostExchange", "calls", grow("host_exchange.calls", vp.HostCall(name="call", invocations=1)),
     {("added", "host call", "call", 3, None)}),
    ("Application", "compiler_version", set_("compiler_version", "1.1"), {(C, "package", "", 1, "compiler_version")}),
    ("Application", "tiles", grow("tiles", vp.TileImage(physical_tile=9)), {("added", "tile", "9", 1, None)}),
    ("Application", "inputs", grow("inputs", vp.Binding(name="in2", dtype="u8")), {("added", "input", "in2", 1, None)}),
    ("Application", "outputs", grow("outputs", vp.Binding(name="o2")), {("added", "output", "o2", 1, None)}),
    ("Application", "weights", grow("weights", vp.Binding(name="w3")), {("added", "weight", "w3", 1, None)}),
    ("Application", "host_exchange", set_("host_exchange", vp.HostExchange()),
     {("removed", "host page", "0", 1, None), ("removed", "host page", "1", 1, None),
      ("removed", "host page", "2", 1, None), ("removed", "host call", "call", 1, None), ("removed", "host call", "call", 2, None),
      (C, "package", "", 1, "host_exchange.startup_mark"), (C, "package", "", 1, "host_exchange.command_offset"),
      (C, "package", "", 1, "host_exchange.attach_order")}),
    ("Application", "entry_points", grow("entry_points", vp.EntryPoint(name="main")),
     {("added", "entry point", "main", 3, None)}),
    ("Application", "device_config_writes", grow("device_config_writes", vp.DeviceConfigWrite(offset=0)),
     {("added", "config write", "0x0", 1, None)}),
    ("Application", "profile_tiles", grow("profile_tiles", vp.TileProfilePlan(physical_tile=1)),
     {("added", "profile plan", "tile 1", 1, None)}),
    ("Application", "debug_symbols", grow("debug_symbols", vp.DebugSymbol(name="k", address=1)),
     {("added", "debug symbol", "k", 3, None)}),
    ("Application", "debug_regions", grow("debug_regions", vp.DebugRegion(physical_tile=0, size=1, name="r")),
     {("added", "debug region", "r on tile 0", 3, None)}),
    ("ProfileMetadata", "name", set_("profile_tiles[0].steps[0].metadata[0].name", "m"),
     {(C, "profile plan", "tile 0", 1, "steps[0].metadata[0].name")}),
    ("ProfileMetadata", "value", set_("profile_tiles[0].steps[1].metadata[0].value", "w"),
     {(C, "profile plan", "tile 0", 1, "steps[1].metadata[0].value")}),
    ("ProfileExchangeActivity", "kind",
     set_("profile_tiles[0].steps[0].exchange_activities[0].kind", vp.ProfileExchangeActivityKind.Receive),
     {(C, "profile plan", "tile 0", 1, "steps[0].exchange_activities[0].kind")}),
    ("ProfileExchangeActivity", "start_cycle", set_("profile_tiles[0].steps[0].exchange_activities[0].start_cycle", 2),
     {(C, "profile plan", "tile 0", 1, "steps[0].exchange_activities[0].start_cycle")}),
    ("ProfileExchangeActivity", "end_cycle", set_("profile_tiles[0].steps[1].exchange_activities[0].end_cycle", 6),
     {(C, "profile plan", "tile 0", 1, "steps[1].exchange_activities[0].end_cycle")}),
    # Valid plans number their steps by position: a step's local_index
    # differs only with a step added or removed.
    ("ProfileStep", "local_index",
     grow("profile_tiles[0].steps", vp.ProfileStep(local_index=2, kind=vp.ProfileStepKind.Idle)),
     {(C, "profile plan", "tile 0", 1, "steps[2]")}),
    ("ProfileStep", "phase", set_("profile_tiles[0].steps[1].phase", 4),
     {(C, "profile plan", "tile 0", 1, "steps[1].phase")}),
    ("ProfileStep", "epoch", set_("profile_tiles[0].steps[0].epoch", 0),
     {(C, "profile plan", "tile 0", 1, "steps[0].epoch")}),
    ("ProfileStep", "operation", set_("profile_tiles[0].steps[0].operation", "op2"),
     {(C, "profile plan", "tile 0", 1, "steps[0].operation")}),
    ("ProfileStep", "kind", set_("profile_tiles[0].steps[1].kind", vp.ProfileStepKind.Idle),
     {(C, "profile plan", "tile 0", 1, "steps[1].kind")}),
    ("ProfileStep", "kernel", set_("profile_tiles[0].steps[1].kernel", "k2"),
     {(C, "profile plan", "tile 0", 1, "steps[1].kernel")}),
    ("ProfileStep", "metadata", grow("profile_tiles[0].steps[0].metadata", vp.ProfileMetadata(name="x", value="y")),
     {(C, "profile plan", "tile 0", 1, "steps[0].metadata[1]")}),
    ("ProfileStep", "exchange_activities", set_("profile_tiles[0].steps[0].exchange_activities", []),
     {(C, "profile plan", "tile 0", 1, "steps[0].exchange_activities[0]")}),
    ("ProfileStep", "exchange_event_cycles", set_("profile_tiles[0].steps[0].exchange_event_cycles", 8),
     {(C, "profile plan", "tile 0", 1, "steps[0].exchange_event_cycles")}),
    ("TileProfilePlan", "physical_tile", set_("profile_tiles[0].physical_tile", 1),
     {("removed", "profile plan", "tile 0", 1, None), ("added", "profile plan", "tile 1", 1, None)}),
    ("TileProfilePlan", "steps",
     grow("profile_tiles[0].steps", vp.ProfileStep(local_index=2, kind=vp.ProfileStepKind.Compute)),
     {(C, "profile plan", "tile 0", 1, "steps[2]")}),
]


def write(tmp_path, name, app):
    app.validate()
    path = tmp_path / f"{name}.vpkg"
    path.write_bytes(app.write())
    return str(path)


def diff(*args, expect):
    p = subprocess.run([TOOL, "diff", *args], capture_output=True, text=True)
    assert p.returncode == expect, p.stderr
    return p.stdout


def test_every_field_of_every_record_is_compared(tmp_path):
    covered = {(record, field) for record, field, _, _ in CASES}
    every = {(record, field) for record in PACKAGE_RECORDS for field in getattr(vp, record).fields}
    assert covered == every, every - covered
    old = rich()
    old_path = write(tmp_path, "old", old)
    assert json.loads(diff(old_path, old_path, "--json", expect=0)) == {
        "old": old_path, "new": old_path, "equal": True, "changes": []}
    for record, field, change, expected in CASES:
        new = copy.deepcopy(old)
        change(new)
        new_path = write(tmp_path, "new", new)
        document = json.loads(diff(old_path, new_path, "--json", expect=1 if expected else 0))
        got = {(c["change"], c["what"], c["id"], c["occurrence"], c["field"]) for c in document["changes"]}
        assert got == expected, (record, field)
        assert document["equal"] is not bool(expected)


def test_a_change_reads_as_the_field_with_its_old_and_new_value(tmp_path):
    old = rich()
    new = copy.deepcopy(old)
    new.debug_symbols[2].address = 0x4c300
    new.debug_symbols[1].address = 0x4c104
    new.outputs[0].slices[1].tile_address = 0x61100
    new.tiles[0].segments[0].data = b"\x01\x02\x04"
    new.host_exchange.calls[1].command = 4
    old_path, new_path = write(tmp_path, "old", old), write(tmp_path, "new", new)
    lines = diff(old_path, new_path, expect=1).splitlines()
    assert re.fullmatch(r"~ segment tile 0 0x4c000: data: 3 bytes \(xxh3 [0-9a-f]{16}\) -> 3 bytes "
                        r"\(xxh3 [0-9a-f]{16}\), first difference at offset 0x2", lines[0]), lines[0]
    assert lines[1:] == [
        "~ output out: slices[1].tile_address: 0x61000 -> 0x61100",
        "~ host call call (2nd of that name): command: 3 -> 4",
        "~ debug symbol k (2nd of that name): address: 0x4c100 -> 0x4c104",
        "~ debug symbol k#2: address: 0x4c200 -> 0x4c300",
    ]
    # CSV: the JSON's rows, values as JSON has them; Markdown for people.
    rows = list(csv.DictReader(io.StringIO(diff(old_path, new_path, "--format", "csv", expect=1))))
    document = json.loads(diff(old_path, new_path, "--json", expect=1))
    assert list(rows[0]) == list(document["changes"][0])
    assert [(r["what"], r["field"], r["old"], r["new"]) for r in rows][1:3] == [
        ("output", "slices[1].tile_address", str(0x61000), str(0x61100)), ("host call", "command", "3", "4")]
    markdown = diff(old_path, new_path, "--format", "markdown", expect=1)
    assert "| debug symbol | k#2 | 1 | address | 0x4c200 | 0x4c300 |" in markdown
    assert "-&gt;" not in markdown


"""Records, operations and errors of the module, against the C++ library's
behaviour."""
import collections.abc
import copy
import errno
import gc
import mmap
import pathlib
import re
import threading

import numpy as np
import pytest

import vorn_package as vp
from conftest import profiled, sample


def every_record():
    step = vp.ProfileStep(local_index=0, phase=2, epoch=3, operation="op \u2211", kind=vp.ProfileStepKind.Idle,
                          kernel="k", metadata=[vp.ProfileMetadata(name="a", value="b")],
                          exchange_activities=[vp.ProfileExchangeActivity(kind=vp.ProfileExchangeActivityKind.PartnerBusy,
                                                                          start_cycle=0xFFFFFFFF, end_cycle=0)],
                          exchange_event_cycles=9)
    call = vp.HostCall(name="c", command=1, phases=2, inputs=[vp.HostSlice(page=1, page_offset=2, file_offset=3, size=4)],
                       outputs=[], invocations=1, input_batch_ends=[1], output_batch_ends=[])
    return [
        vp.Segment(address=0x4c000, memory_size=8, data=b"\x00\xff", flags=1),
        vp.TileImage(physical_tile=3, entry_point=1, command_address=2, diagnostic_address=3,
                     segments=[vp.Segment(address=0x4c000, memory_size=4)]),
        vp.RegionSlice(tile=1, tile_address=2, file_offset=2**64 - 1, size=4),
        vp.Binding(name="b", dtype="f32", shape=[1, 2], slices=[vp.RegionSlice(tile=0)]),
        vp.EntryPoint(name="main", command=1, external_syncs=2),
        vp.DeviceConfigWrite(offset=4, value=5),
        vp.DebugSymbol(name="s", address=6),
        vp.DebugRegion(physical_tile=0xFFFFFFFF, address=1, size=2, name="r"),
        vp.HostPage(index=1, size=2**64 - 1),
        vp.HostSlice(page=1, page_offset=2, file_offset=3, size=4),
        call,
        vp.HostExchange(startup_mark=1, command_page=2, command_offset=3, pages=[vp.HostPage(index=2, size=8)],
                        attach_order=[2], calls=[call]),
        vp.ProfileMetadata(name="n", value="v"),
        vp.ProfileExchangeActivity(kind=vp.ProfileExchangeActivityKind.Receive, start_cycle=1, end_cycle=2),
        step,
        vp.TileProfilePlan(physical_tile=3, steps=[step]),
        vp.CycleSample(step=step, start_cycle=0xFFFFFFF5, end_cycle=7),
        vp.TileProfile(physical_tile=17, samples=[vp.CycleSample(step=step)]),
        vp.ProfileReport(clock_hz=1_500_000_000, tiles=[vp.TileProfile(physical_tile=1)]),
        profiled()[0],
    ]


@pytest.mark.parametrize("record", every_record(), ids=lambda r: type(r).__name__)
def test_records_compare_copy_and_show_themselves(record):
    twin = copy.deepcopy(record)
    assert twin == record and not (twin != record)
    name = type(record).__name__
    assert repr(record).startswith(name + " {"), repr(record)
    # The module binds exactly the C++ record's fields: those its diagnostic
    # form (written in C++) names, in the same order.
    assert type(record).fields == top_level_names(repr(record)), name
    # Every field is readable and writable, and equality sees each change.
    for field in type(record).fields:
        value = getattr(twin, field)
        if type(value) is int:
            setattr(twin, field, value ^ 1)
        elif isinstance(value, str):
            setattr(twin, field, value + "x")
        else:
            continue
        assert twin != record, (name, field)
        setattr(twin, field, value)
        assert twin == record, (name, field)


# Where a record is stored in the schema files, when the names differ; the
# files' header fields are constants of the format, not record fields.
SCHEMA_STRUCTS = {"ProfileStep": "ProfileStepPlan", "ProfileReport": "Profile"}
# The report file's own copies of the plan's structs, and their records.
REPORT_COPIES = {"ProfileStep": "ProfileStep", "MetadataEntry": "ProfileMetadata",
                 "ExchangeActivity": "ProfileExchangeActivity"}
HEADER_FIELDS = {"schemaVersion", "target", "tileMemoryBase", "tileMemorySize"}
# A record's view class, when not named after it; and the values only a
# view or a record computes.
VIEW_CLASSES = {"TileImage": "TileView", "Application": "PackageView", "ProfileReport": "ProfileReportView"}
COMPUTED = {"CycleSample": {"cycles"}, "ProfileReport": {"schema_version"}}


def schema_fields():
    """Each struct of the schema files: its fields' names in snake_case."""
    structs = {}
    schema_dir = pathlib.Path(__file__).resolve().parents[2] / "schema"
    for path in sorted(schema_dir.glob("*.capnp")):
        for name, body in re.findall(r"^struct (\w+) \{(.*?)^\}", path.read_text(), re.M | re.S):
            fields = re.findall(r"^\s+(\w+) @\d+ *:", body, re.M)
            structs[name] = {re.sub(r"[A-Z]", lambda m: "_" + m.group().lower(), f)
                             for f in fields if f not in HEADER_FIELDS}
    return structs


def test_classes_bind_exactly_the_schemas_fields():
    """Read from the schema files, not from the module: a field the bindings
    lack or invent fails here, for the records and their views alike."""
    structs = schema_fields()
    # Every struct is some record's.
    assert {SCHEMA_STRUCTS.get(name, name) for name in vp._RECORDS} | set(REPORT_COPIES) == set(structs)
    for copy_name, record in REPORT_COPIES.items():
        assert set(getattr(vp, record).fields) == structs[copy_name], copy_name
    for name in vp._RECORDS:
        expected = structs[SCHEMA_STRUCTS.get(name, name)]
        record = getattr(vp, name)
        assert set(record.fields) == expected, name
        settable = {a for a, v in vars(record).items() if isinstance(v, property) and v.fset is not None}
        assert settable == expected, name
        view = getattr(vp, VIEW_CLASSES.get(name, name + "View"))
        readable = {a for a, v in vars(view).items() if isinstance(v, property)}
        assert readable == expected | COMPUTED.get(name, set()), name


def top_level_names(text):
    """The field names of a record's diagnostic form, "Name { a: 1, b: [..] }",
    at its top level only."""
    body = text[text.index("{") + 1:text.rindex("}")]
    names, depth, in_text, token = [], 0, False, ""
    for i, c in enumerate(body):
        if in_text:
            in_text = not (c == '"' and body[i - 1] != "\\")
            continue
        if c == '"':
            in_text = True
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif depth == 0 and c == ":" and token.strip().isidentifier():
            names.append(token.strip())
        if depth == 0 and c == ",":
            token = ""
        elif depth == 0 and c != ":":
            token += c
    return tuple(names)


def test_keyword_construction_takes_the_fields_only():
    assert vp.Segment.fields == ("address", "memory_size", "data", "flags")
    assert vp.HostCall().invocations == 0 and vp.Application().compiler_version == "0.1.0"  # the C++ defaults
    with pytest.raises(TypeError, match="no field 'adress'"):
        vp.Segment(adress=0x4c000)
    with pytest.raises(TypeError):
        vp.Segment(0x4c000)  # by keyword only


def test_diagnostic_text_form():
    assert repr(vp.Segment(address=311296, memory_size=8, data=b"\x01\x02\x03\x04", flags=5)) == \
        "Segment { address: 311296, memory_size: 8, data: [1, 2, 3, 4], flags: 5 }"
    assert repr(vp.ProfileMetadata(name="n", value="v")) == 'ProfileMetadata { name: "n", value: "v" }'


def test_application_round_trip_and_operations(tmp_path):
    app, output = profiled()
    data = app.write()
    assert isinstance(data, bytes)
    assert vp.Application.read(data) == app
    # Any bytes-like object, aligned or not.
    assert vp.Application.read(bytearray(data)) == app
    assert vp.Application.read(memoryview(b"x" + data)[1:]) == app
    assert vp.Application.read(np.frombuffer(data, dtype=np.uint8)) == app
    path = tmp_path / "app.vpkg"
    path.write_bytes(data)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert vp.Application.read(m) == app
    assert vp.read_package(str(path)) == app
    assert vp.read_package(path) == app
    assert app.validate() is None
    assert sample().tile_image(0) == b"\x01\x02\x03\x04\x00\x00\x00\x00"
    report = app.profile_report(output, 1000)
    assert vp.ProfileReport.read(report.write()) == report
    assert [t.physical_tile for t in report.tiles] == [0, 1, 2]
    assert vp.binding_size(app.outputs[1]) == 3 * 5 * 4


def test_errors_carry_kind_and_exact_message(tmp_path):
    with pytest.raises(vp.PackageError) as e:
        vp.Application().write()
    assert (e.value.kind, e.value.message) == ("Invalid", "application has no tiles")
    assert str(e.value) == "application has no tiles"
    with pytest.raises(vp.PackageError) as e:
        vp.Application.read(b"")
    assert (e.value.kind, e.value.message) == ("Capnp", "input of 0 bytes is too short for a message segment table")
    with pytest.raises(vp.PackageError) as e:
        sample().tile_image(3)
    assert (e.value.kind, e.value.message) == ("Invalid", "unknown tile 3")
    with pytest.raises(vp.PackageError) as e:
        vp.read_package(tmp_path / "missing.vpkg")
    assert e.value.kind == "Io" and e.value.errno == 2
    bad = sample()
    bad.tiles[0].segments[0].data = bytes(9)
    with pytest.raises(vp.PackageError) as e:
        bad.validate()
    assert e.value.message == "invalid segment on tile 0: address=0x4c000 end=0x4c008 memory_size=8 data_size=9"
    with pytest.raises(vp.PackageError) as e:
        vp.validate_host_batch_ends(vp.HostCall(name="c"), "input", [2], 3)
    assert e.value.message == "host call c input batches cover 2 of 3 slices"
    # Text that is not UTF-8, through a report written by hand.
    report = vp.ProfileReport(clock_hz=1, tiles=[vp.TileProfile(samples=[vp.CycleSample(step=vp.ProfileStep(operation="\u00e9"))])])
    data = bytearray(report.write())
    at = data.find("\u00e9".encode())
    data[at + 1] = 0x41  # a lead byte without its continuation
    with pytest.raises(vp.PackageError) as e:
        vp.ProfileReport.read(bytes(data))
    assert (e.value.kind, e.value.valid_up_to, e.value.error_len) == ("Utf8", 0, 1)


def same(view, record, where="view"):
    """The view reads like its record: each of the record's fields is a
    property of the view with the same name and value, down to the leaves."""
    if isinstance(record, list):
        assert len(view) == len(record), where
        for i, (v, r) in enumerate(zip(view, record)):
            same(v, r, f"{where}[{i}]")
    elif isinstance(record, bytes):
        assert isinstance(view, memoryview) and view.readonly and bytes(view) == record, where
    elif hasattr(type(record), "fields"):
        assert view.to_record() == record, where
        for name in type(record).fields:
            same(getattr(view, name), getattr(record, name), f"{where}.{name}")
            with pytest.raises(AttributeError):
                setattr(view, name, getattr(record, name))  # read-only
    else:
        assert view == record, where


def test_views_read_like_their_records(package_file, report_file):
    path, app = package_file
    view = vp.PackageView.open(path)
    view.validate()
    assert view.to_application() == app == vp.read_package(path)
    for name in vp.Application.fields:
        same(getattr(view, name), getattr(app, name), name)
    assert view.tile_image(2) == app.tile_image(2)
    assert vp.PackageView.open(path.read_bytes()).to_application() == app  # from bytes as well as from a path
    path, report = report_file
    view = vp.ProfileReportView.open(path)
    assert view.to_report() == report == vp.read_report(path)
    assert (view.clock_hz, view.schema_version) == (1_500_000_000, 5)
    same(view.tiles, report.tiles, "tiles")


def test_view_lists_are_sequences(package_file):
    path, app = package_file
    tiles = vp.PackageView.open(path).tiles
    assert isinstance(tiles, collections.abc.Sequence)
    assert len(tiles) == len(app.tiles) == 3
    assert tiles[-1].to_record() == app.tiles[-1] and tiles[-3].physical_tile == 0
    with pytest.raises(IndexError):
        tiles[3]
    with pytest.raises(IndexError):
        tiles[-4]
    assert [t.physical_tile for t in tiles[1:]] == [1, 2]
    assert [t.physical_tile for t in tiles[::-2]] == [2, 0]
    assert tiles[5:] == []
    assert [t.physical_tile for t in reversed(tiles)] == [2, 1, 0]
    assert [t.physical_tile for t in tiles] == [0, 1, 2]
    iterator = iter(tiles)
    assert next(iterator).physical_tile == 0 and next(iterator).physical_tile == 1


def test_views_print_what_identifies_them(package_file, report_file):
    view = vp.PackageView.open(package_file[0])
    assert repr(view) == "PackageView(tiles=3, compiler_version='pytest')"
    assert repr(view.tiles) == "TileViews(len=3)"
    assert repr(view.tiles[1]) == "TileView(physical_tile=1, segments=1)"
    assert repr(view.tiles[0].segments[0]) == "SegmentView(address=0x4c000, memory_size=16, data=0 bytes)"
    assert repr(view.outputs[1]) == "BindingView(name='profile.cycles', dtype='u32', slices=3)"
    report = vp.ProfileReportView.open(report_file[0])
    assert repr(report) == "ProfileReportView(clock_hz=1500000000, tiles=3)"
    assert repr(report.tiles[2]) == "TileProfileView(physical_tile=2, samples=4)"
    assert repr(report.tiles[0].samples[1].step) == \
        "ProfileStepView(local_index=1, operation='op1', kind=Compute, kernel='kernel1')"


def test_segment_data_outlives_its_view_and_file(tmp_path):
    app = sample()
    path = tmp_path / "sample.vpkg"
    path.write_bytes(app.write())
    data = vp.PackageView.open(str(path)).tiles[0].segments[0].data
    assert isinstance(data, memoryview) and data.readonly
    gc.collect()  # the view and the file object are gone; the mapping is not
    assert bytes(data) == b"\x01\x02\x03\x04"
    with pytest.raises(TypeError):
        data[0] = 9
    # A view over a bytearray keeps the bytearray alive too.
    buffer = bytearray(app.write())
    segment = vp.PackageView.open(buffer).tiles[0].segments[0]
    del buffer
    gc.collect()
    assert bytes(segment.data) == b"\x01\x02\x03\x04"


@pytest.mark.parametrize("opener", [vp.MappedFile.open, vp.MappedFile.read])
def test_mapped_files_close_and_what_was_taken_lives_on(tmp_path, opener):
    path = tmp_path / "sample.vpkg"
    path.write_bytes(sample().write())
    with opener(path) as mapped:
        assert not mapped.closed and len(mapped) == path.stat().st_size
        assert bytes(mapped.bytes()) == path.read_bytes()
        data = mapped.bytes()
        view = vp.PackageView.open(mapped)
        segment = view.tiles[0].segments[0]
    assert mapped.closed and "closed" in repr(mapped)
    with pytest.raises(ValueError):
        vp.PackageView.open(mapped)  # nothing new opens from a closed file
    with pytest.raises(ValueError):
        mapped.bytes()
    del view
    gc.collect()
    assert bytes(data) == path.read_bytes()  # what was handed out keeps the bytes
    assert bytes(segment.data) == b"\x01\x02\x03\x04"
    mapped.close()  # again: nothing happens


def test_which_kind_of_file(package_file, report_file):
    package, report = package_file[0], report_file[0]
    for form in (lambda p: p, str, lambda p: p.read_bytes(), lambda p: bytearray(p.read_bytes()), vp.MappedFile.open):
        assert vp.file_kind(form(package)) == "package"
        assert vp.file_kind(form(report)) == "report"
    assert vp.file_kind(b"\0" * 16) is None
    # A package read as a report is refused, not misread.
    for read in (vp.read_report, vp.ProfileReportView.open, lambda p: vp.ProfileReport.read(p.read_bytes())):
        with pytest.raises(vp.PackageError) as e:
            read(package)
        assert (e.value.kind, e.value.message) == ("Invalid", "this is an application package, not a profile report")


def test_paths_may_be_path_like(package_file, report_file, tmp_path):
    class Place:  # any os.PathLike
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return str(self.path)

    package, report = Place(package_file[0]), Place(report_file[0])
    assert vp.read_package(package) == package_file[1]
    assert vp.read_report(report) == report_file[1]
    assert vp.PackageView.open(package).to_application() == package_file[1]
    assert vp.ProfileReportView.open(report).to_report() == report_file[1]
    for opener in (vp.MappedFile.open, vp.MappedFile.read):
        assert len(opener(package)) == package_file[0].stat().st_size
    assert vp.file_kind(report) == "report"
    # A missing file: an Io error with its errno.
    for read in (vp.read_package, vp.read_report, vp.PackageView.open, vp.ProfileReportView.open, vp.MappedFile.open,
                 vp.MappedFile.read, vp.file_kind):
        with pytest.raises(vp.PackageError) as e:
            read(Place(tmp_path / "missing"))
        assert (e.value.kind, e.value.errno) == ("Io", errno.ENOENT), read


def test_threads_read_files_at_once(tmp_path):
    # Decoding releases the GIL: several threads read at once, each with the
    # right result.
    app, _ = profiled(tiles=8, steps=64)
    paths = []
    for i in range(4):
        app.compiler_version = f"thread {i}"
        paths.append(tmp_path / f"{i}.vpkg")
        paths[-1].write_bytes(app.write())
    results = [None] * 4

    def read(i):
        for _ in range(20):
            results[i] = vp.read_package(paths[i]).compiler_version

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [f"thread {i}" for i in range(4)]


def test_what_a_newcomer_reads(tmp_path, report_file):
    # A segment of megabytes reads as numpy shows a long array.
    seg = vp.Segment(address=0x4c000, memory_size=4096, data=bytes(range(256)) * 16)
    assert repr(seg) == ("Segment { address: 311296, memory_size: 4096, data: [0, 1, 2, ..., 253, 254, 255], "
                         "flags: 0 }")
    assert repr(vp.Segment(data=b"\x01\x02")) == "Segment { address: 0, memory_size: 0, data: [1, 2], flags: 0 }"
    # read_report and read_package take bytes as well as paths.
    path, report = report_file
    data = path.read_bytes()
    assert vp.read_report(data) == vp.read_report(bytearray(data)) == vp.read_report(path) == report
    # An I/O error's class is named as Python names that error.
    with pytest.raises(IsADirectoryError) as raised:
        vp.read_report(tmp_path)
    assert type(raised.value).__name__ == "IsADirectoryError"
    assert isinstance(raised.value, vp.PackageIoError)

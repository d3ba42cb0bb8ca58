"""What the module and the tool do with files that go wrong under them, and
with names from files: errors that name the file, a mapped file shortened
while it is open, hostile names shown on a terminal."""
import errno
import io
import json
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import vorn_package as vp
import vorn_package.analysis
import vorn_package.dask as vpd

from conftest import profiled

TOOL = os.environ.get("VORN_PACKAGE_TOOL")


def test_io_errors_are_os_errors_that_name_the_file(tmp_path):
    missing = tmp_path / "missing.vprof"
    calls = [lambda: vp.read_report(missing), lambda: vp.read_package(missing),
             lambda: vp.ProfileReportView.open(missing), lambda: vp.PackageView.open(missing),
             lambda: vp.MappedFile.open(missing), lambda: vp.MappedFile.read(missing),
             lambda: vp.file_kind(missing)]
    for call in calls:
        with pytest.raises(OSError) as raised:
            call()
        e = raised.value
        assert isinstance(e, vp.PackageError) and isinstance(e, vp.PackageIoError)
        assert isinstance(e, FileNotFoundError), type(e).__mro__  # as open() would raise
        assert (e.errno, e.filename, e.kind) == (errno.ENOENT, str(missing), "Io")
        assert str(missing) in str(e)


def test_damaged_files_are_one_line_that_names_the_file(tmp_path, report_file, package_file):
    # Flipped bits in every part of a report and a package: each call either
    # answers or raises PackageError, whose str() is the tool's wording in
    # one line with the file's name first (the reader's own text in
    # .message), never Cap'n Proto's internals, a NUL or a UnicodeDecodeError.
    import random
    rng = random.Random(45)
    calls = [lambda f: vp.ProfileReportView.open(f).to_pandas(), lambda f: vp.read_report(f),
             lambda f: vp.PackageView.open(f).validate(), lambda f: vp.read_package(f)]
    damaged = 0
    for (original, _), call_set in ((report_file, calls[:2]), (package_file, calls[2:])):
        data = original.read_bytes()
        for i in range(150):
            bad = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                bad[rng.randrange(len(bad))] ^= 1 << rng.randrange(8)
            path = tmp_path / f"damaged{i}{original.suffix}"
            path.write_bytes(bytes(bad))
            for call in call_set:
                try:
                    call(path)
                except vp.PackageError as e:
                    damaged += 1
                    text = str(e)
                    assert "\n" not in text and "\x00" not in text, text
                    assert text.startswith(f"{path}: ") or isinstance(e, OSError), text
                    assert "boundsCheck" not in text and "capnp/" not in text, text
                    assert isinstance(e.message, str)
    assert damaged > 100


def test_dask_names_the_file_that_failed(tmp_path, report_file):
    path, _ = report_file
    missing = tmp_path / "gone.vprof"
    frame = vpd.read_reports([path, missing])
    with pytest.raises(FileNotFoundError) as raised:
        frame.compute(scheduler="sync")
    assert raised.value.filename == str(missing)


def test_a_mapped_file_shortened_under_a_view(tmp_path):
    app, _ = profiled()
    # Segment data over many pages, so that the view's metadata stays mapped
    # while the data it reads next is gone.
    app.tiles[0].segments[0].data = bytes(range(256)) * 2048
    app.tiles[0].segments[0].memory_size = len(app.tiles[0].segments[0].data)
    path = tmp_path / "app.vpkg"
    path.write_bytes(app.write())
    view = vp.PackageView.open(path)
    assert len(view.tile_image(0)) >= 512 * 1024
    os.truncate(path, 4096)
    with pytest.raises(vp.PackageIoError) as raised:
        view.tile_image(0)
    assert (raised.value.errno, raised.value.filename) == (errno.EIO, str(path))
    # The interpreter lives on, and reads other files as before.
    path.write_bytes(app.write())
    assert len(vp.PackageView.open(path).tile_image(0)) >= 512 * 1024


def test_a_file_shortened_under_a_view_never_answers(tmp_path, report_file, package_file):
    # Shortened to 100 bytes, a file keeps its first page: what lies past the
    # new end reads as zeros without any fault, which a view would take for
    # absent fields (no samples, no tiles). Every read of such a view raises.
    report, _ = report_file
    package, _ = package_file
    cases = [
        (report, vp.ProfileReportView, [lambda v: v.tiles, lambda v: len(v.tiles[0].samples), lambda v: v.to_pandas(),
                                        lambda v: v.to_numpy(), lambda v: v.to_report(), lambda v: repr(v),
                                        lambda v: vp.analysis.imbalance(v), lambda v: v.clock_hz]),
        (package, vp.PackageView, [lambda v: v.validate(), lambda v: v.tiles[0].segments[0].data,
                                   lambda v: v.to_application(), lambda v: len(v.tiles), lambda v: v.outputs,
                                   lambda v: vp.analysis.memory(v)]),
    ]
    for original, view_class, reads in cases:
        for read in reads:
            path = tmp_path / ("shrinking" + original.suffix)
            path.write_bytes(original.read_bytes())
            view = view_class.open(path)
            read(view)  # answers while the file is whole
            os.truncate(path, 100)
            with pytest.raises(vp.PackageIoError) as raised:
                read(view)
            assert (raised.value.errno, raised.value.filename, raised.value.message) == (
                errno.EIO, str(path), "changed while being read")
            del view


def test_one_files_change_is_not_anothers_error(tmp_path, report_file):
    report, _ = report_file
    changing, steady = tmp_path / "changing.vprof", tmp_path / "steady.vprof"
    changing.write_bytes(report.read_bytes())
    steady.write_bytes(report.read_bytes())
    a, b = vp.ProfileReportView.open(changing), vp.ProfileReportView.open(steady)
    os.truncate(changing, 100)
    with pytest.raises(vp.PackageIoError):
        a.to_pandas()
    assert len(b.to_pandas()) == len(vp.ProfileReportView.open(report).to_pandas())


def test_views_over_bytes_that_can_change_are_copies(tmp_path, report_file, package_file):
    # A view reads only bytes that cannot change under it: a bytearray, a
    # numpy array or an mmap is taken as a copy when the view opens, so that
    # changing or shortening it afterwards changes nothing the view reads.
    import mmap
    import threading

    import numpy as np
    report, _ = report_file
    package, _ = package_file
    for path, view_class, read in ((report, vp.ProfileReportView, lambda v: v.to_pandas().to_dict("list")),
                                   (package, vp.PackageView, lambda v: v.to_application())):
        data = path.read_bytes()
        expected = read(view_class.open(data))
        for make in (bytearray, lambda d: np.frombuffer(d, dtype=np.uint8).copy(),
                     lambda d: memoryview(bytearray(d)).toreadonly()):
            buffer = make(data)
            view = view_class.open(buffer)
            target = buffer.obj if isinstance(buffer, memoryview) else buffer
            target[:] = b"\xff" * len(data) if isinstance(target, bytearray) else 0xFF
            assert read(view) == expected
        # Another thread scribbling over the bytes while a frame is made.
        buffer = bytearray(data)
        view = view_class.open(buffer)
        stop = threading.Event()

        def scribble():
            while not stop.is_set():
                buffer[8:] = os.urandom(len(buffer) - 8)
        writer = threading.Thread(target=scribble)
        writer.start()
        try:
            for _ in range(20):
                assert read(view) == expected
        finally:
            stop.set()
            writer.join()
    # An mmap whose file is shortened before the view copies it: an error,
    # not SIGBUS.
    path = tmp_path / "mapped.vprof"
    path.write_bytes(report.read_bytes() + bytes(1 << 16))
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        os.truncate(path, 100)
        with pytest.raises(vp.PackageIoError) as raised:
            vp.ProfileReportView.open(mapped)
        assert raised.value.message == "changed while being read"
        mapped.close()


@pytest.fixture
def hostile_reports(tmp_path):
    """A report whose kernel and operation names would drive a terminal, and
    one of a run that took no cycles."""
    app, output = profiled(tiles=2, steps=4)
    for plan in app.profile_tiles:
        for step in plan.steps:
            step.kernel = "\x1b[2J\x1b]0;owned\x07k\n2"
            step.operation = "op\u009b31m\u202egnp.exe\u2066"
    hostile = tmp_path / "hostile.vprof"
    hostile.write_bytes(app.profile_report(output, 1000).write())
    still = bytearray(output)
    for i in range(12, len(still), 4):
        still[i:i + 4] = b"\0\0\0\0"  # every counter 0: no cycles
    empty = tmp_path / "empty.vprof"
    empty.write_bytes(app.profile_report(bytes(still), 1000).write())
    return hostile, empty


@pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
def test_names_from_a_file_are_escaped_on_the_terminal(hostile_reports):
    hostile, _ = hostile_reports
    for args in (["report", hostile], ["compare", hostile, hostile, "--by", "kernel"],
                 ["imbalance", hostile, "--by", "kernel"], ["compare", hostile, hostile, "--by", "operation"],
                 ["report", hostile, "--format", "markdown"]):
        out = subprocess.run([TOOL, *map(str, args)], capture_output=True, check=True).stdout
        assert b"\x1b" not in out and b"\x07" not in out and "\u009b".encode() not in out, args
        assert "\u202e".encode() not in out and "\u2066".encode() not in out, args
        text = out.decode()
        if "markdown" in args:
            text = text.replace("\\\\", "\\").replace("\\_", "_").replace("\\[", "[").replace("\\]", "]")
        assert ("\\x1b[2J\\x1b]0;owned\\x07k\\n2" in text) or ("op\\u009b31m\\u202egnp.exe\\u2066" in text), text
    # JSON keeps the names as they are, escaped as JSON escapes them.
    report = json.loads(subprocess.run([TOOL, "report", str(hostile), "--json"], capture_output=True,
                                       check=True).stdout)
    assert report["top_kernels"][0]["name"] == "\x1b[2J\x1b]0;owned\x07k\n2"


@pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
def test_compare_gate_from_a_run_without_cycles(hostile_reports):
    hostile, empty = hostile_reports
    p = subprocess.run([TOOL, "compare", str(empty), str(hostile), "--fail-above", "5"], capture_output=True,
                       text=True)
    assert p.returncode == 1
    cycles = json.loads(subprocess.run([TOOL, "compare", str(empty), str(hostile), "--json"], capture_output=True,
                                       check=True).stdout)["new"]["run_cycles"]
    assert p.stderr == (f"vorn-package: the run grew from 0 to {cycles} cycles; the base run has none to "
                        "compare with\n")


def test_a_report_given_as_a_package_says_so(report_file, package_file):
    report, _ = report_file
    for open_it in (vp.PackageView.open, vp.read_package, lambda p: vp.PackageView.open(p.read_bytes())):
        with pytest.raises(vp.PackageError) as raised:
            open_it(report)
        # The reader's own message stays as it was; the note says the kind.
        assert raised.value.message == "incompatible package header"
        assert raised.value.__notes__ == ["this is a profile report, not an application package"]
    package, _ = package_file
    with pytest.raises(vp.PackageError) as raised:
        vp.ProfileReportView.open(package)
    assert raised.value.message == "this is an application package, not a profile report"
    assert not hasattr(raised.value, "__notes__")


def test_a_run_without_a_clock_shows_no_times(tmp_path):
    app, output = profiled(tiles=2, steps=4)
    path = tmp_path / "clockless.vprof"
    path.write_bytes(app.profile_report(output, 0).write())
    for frame in (vp.ProfileReportView.open(path).to_pandas(), vp.read_report(path).to_pandas()):
        assert len(frame) == 8 and frame["cycles"].sum() > 0
        assert frame["start_us"].isna().all() and frame["duration_us"].isna().all()
    columns = vp.ProfileReportView.open(path).to_numpy()
    assert np.isnan(columns["start_us"]).all() and np.isnan(columns["duration_us"]).all()
    if not TOOL:
        return
    document = json.loads(subprocess.run([TOOL, "report", str(path), "--json"], capture_output=True,
                                         check=True).stdout)
    assert [t["time_us"] for t in document["tiles"]] == [None, None]
    assert all(t["cycles"] > 0 for t in document["tiles"])
    text = subprocess.run([TOOL, "report", str(path)], capture_output=True, text=True, check=True).stdout
    assert "Time" not in text
    assert "Clock: none (0 Hz)" in text
    markdown = subprocess.run([TOOL, "report", str(path), "--format", "markdown"], capture_output=True, text=True,
                              check=True).stdout
    assert "Time" not in markdown
    frame = pd.read_csv(io.StringIO(subprocess.run([TOOL, "report", str(path), "--format", "csv"],
                                                   capture_output=True, text=True, check=True).stdout))
    assert frame["time_us"].isna().all() and len(frame) == 2


# Names any compiler may give: scripts, emoji, combining marks, direction
# marks, markup, and long names whose cut would fall inside a character.
HOSTILE_NAMES = (
    ["張三李四", "テンソル", "가중치", "權重矩陣" * 9, "🚀🔥💥", "👩‍👩‍👧‍👦" * 5, "e\u0301" * 30, "a\u0308\u0304" * 20,
     "مرحبا بالعالم", "שלום", "\u202eevil", "x\u2066y\u2069", "<b>&amp;</b>", "]]>", "--><!--", "\"'",
     "\x01\x07\x1b[2J", "\x7f\u0085\u009b", "\ufeffbom", "\ufffe\uffff", "tab\there", "line\nbreak", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢" * 6,
     "w" * 5000]
    + ["a" * k + "漢字🚀é" * 3 for k in range(12)]
    + ["ß" * k + "\u0301" for k in range(1, 20)]
)


@pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
def test_hostile_names_keep_every_picture_and_page_well_formed(tmp_path):
    import html.parser
    import xml.etree.ElementTree as ET
    app, output = profiled(tiles=2, steps=8)
    app.weights = [vp.Binding(name=name, dtype="u8", shape=[24],
                              slices=[vp.RegionSlice(tile=i % 2, tile_address=0x4d000 + 24 * (i // 2),
                                                     file_offset=0, size=24)])
                   for i, name in enumerate(HOSTILE_NAMES)]
    app.debug_regions = [vp.DebugRegion(physical_tile=0xFFFFFFFF, address=0x60000 + 0x6000 * i, size=0x6000, name=name)
                         for i, name in enumerate(HOSTILE_NAMES[:20])]
    for plan in app.profile_tiles:
        for i, step in enumerate(plan.steps):
            step.kernel = HOSTILE_NAMES[(i + plan.physical_tile) % len(HOSTILE_NAMES)]
            step.operation = HOSTILE_NAMES[-1 - i]
    app.validate()
    package, report = tmp_path / "app.vpkg", tmp_path / "run.vprof"
    package.write_bytes(app.write())
    report.write_bytes(app.profile_report(output, 1000).write())
    pictures = {"grid.svg": ["memory", package], "strip0.svg": ["memory", package, "--tile", "0"],
                "strip1.svg": ["memory", package, "--tile", "1"], "timeline.svg": ["timeline", report]}
    for name, args in pictures.items():
        subprocess.run([TOOL, *map(str, args), "-o", str(tmp_path / name)], check=True, capture_output=True)
        root = ET.parse(tmp_path / name).getroot()  # raises on anything that is not XML
        assert root.tag.endswith("svg"), name
    shown = "".join(ET.parse(tmp_path / "strip0.svg").getroot().itertext())
    assert "張三李四" in shown and "…" in shown
    page = tmp_path / "run.html"
    subprocess.run([TOOL, "html", str(report), "--package", str(package), "--base", str(report), "-o", str(page)],
                   check=True, capture_output=True)

    class Scripts(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.scripts, self.inside = [], False

        def handle_starttag(self, tag, attrs):
            self.inside = tag == "script"
            if self.inside:
                self.scripts.append([dict(attrs), ""])

        def handle_endtag(self, tag):
            self.inside = False

        def handle_data(self, data):
            if self.inside:
                self.scripts[-1][1] += data
    # A name thousands of characters long does not make text tables as wide;
    # JSON keeps it whole.
    for args in (["report", report], ["compare", report, report], ["imbalance", report, "--by", "kernel"],
                 ["memory", package], ["inspect", package]):
        text = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=True).stdout
        assert max(len(line) for line in text.splitlines()) < 400, args
    labels = json.loads(subprocess.run([TOOL, "memory", str(package), "--json"], capture_output=True,
                                       check=True).stdout)["rows"]
    assert "w" * 5000 in [label["key"] for label in labels]
    assert "w" * 59 + "…" in subprocess.run([TOOL, "memory", str(package), "--top", "100"], capture_output=True,
                                            text=True, check=True).stdout
    parser = Scripts()
    parser.feed(page.read_text(encoding="utf-8"))
    assert len(parser.scripts) == 3
    data = json.loads(next(text for attrs, text in parser.scripts if attrs.get("id") == "vorn-data"))
    assert {k["name"] for k in data["report"]["top_kernels"]} <= set(HOSTILE_NAMES)


@pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
def test_memory_says_what_lies_outside_the_window(tmp_path):
    app, _ = profiled(tiles=2, steps=2)
    app.debug_regions = [vp.DebugRegion(physical_tile=0, address=0xE0000, size=0x10000, name="half out"),
                         vp.DebugRegion(physical_tile=0xFFFFFFFF, address=0x1000, size=0x100, name="low")]
    path = tmp_path / "app.vpkg"
    path.write_bytes(app.write())
    summary = json.loads(subprocess.run([TOOL, "memory", str(path), "--json"], capture_output=True,
                                        check=True).stdout)["summary"]
    assert summary["region_bytes_outside_window"] == 0x8100
    text = subprocess.run([TOOL, "memory", str(path)], capture_output=True, text=True, check=True).stdout
    assert f"Debug regions outside the window: {0x8100} bytes of 2 regions, not counted" in text

"""vorn_package.tensors, with_tensors and analysis.verify: the library's
tensors as numpy arrays, against the tool's files and numpy's own."""
import os
import subprocess

import numpy as np
import pytest

import vorn_package as vp
import vorn_package.analysis as vpa

TOOL = os.environ.get("VORN_PACKAGE_TOOL")
# Every element type, as numpy holds it (bf16 as its bits).
DTYPES = {"u8": "<u1", "i8": "<i1", "u16": "<u2", "i16": "<i2", "u32": "<u4", "i32": "<i4", "u64": "<u8",
          "i64": "<i8", "f16": "<f2", "bf16": "<u2", "f32": "<f4", "f64": "<f8", "bool": "|b1"}


def tool(*args, expect=0):
    p = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert p.returncode == expect, p.stderr
    return p


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not TOOL:
        pytest.skip("VORN_PACKAGE_TOOL is not set")
    d = tmp_path_factory.mktemp("tensors")
    tool("example", "-o", d / "good", "--tiles", "6", "--steps", "9")
    tool("example", "-o", d / "bad", "--tiles", "6", "--steps", "9", "--corrupt-tile", "3")
    return d


def test_tensors_are_the_tools_and_owned(demo):
    app, rt = demo / "good" / "app.vpkg", demo / "good" / "runtime_output.bin"
    tool("tensors", app, "--runtime-output", rt, "-o", demo / "all.npz")
    for package in (app, str(app), vp.read_package(app), vp.PackageView.open(app)):
        got = vp.tensors(package, rt)
        with np.load(demo / "all.npz") as z:
            assert list(got) == z.files
            for name in z.files:
                assert got[name].dtype == z[name].dtype and got[name].shape == z[name].shape
                np.testing.assert_array_equal(got[name], z[name])
    got["embedding"][0, 0] = 7  # owned and writable: the file is not touched
    assert vp.tensors(app)["embedding"][0, 0] != 7
    assert "logits" not in vp.tensors(app)  # outputs only with the run
    with open(rt, "rb") as f:
        assert set(vp.tensors(app, f.read())) == set(got)


def test_with_tensors_is_what_the_tool_sets(demo):
    app = demo / "good" / "app.vpkg"
    values = np.linspace(-2, 2, 512, dtype=np.float16).reshape(64, 8)
    np.savez(demo / "set.npz", embedding=values)
    tool("tensors", app, "--set", demo / "set.npz", "-o", demo / "set.vpkg")
    changed = vp.with_tensors(app, {"embedding": values})
    assert changed == vp.read_package(demo / "set.vpkg")
    np.testing.assert_array_equal(vp.tensors(changed)["embedding"], values)
    # Big-endian and Fortran-ordered arrays are their values all the same.
    flipped = np.asfortranarray(values.astype(">f2"))
    assert vp.with_tensors(app, {"embedding": flipped}) == changed
    with pytest.raises(ValueError, match="embedding: the tensor is f32 64x8, its binding f16 64x8"):
        vp.with_tensors(app, {"embedding": values.astype(np.float32)})
    with pytest.raises(ValueError, match="which no binding has"):
        vp.with_tensors(app, {"embedding": values.astype(np.complex64)})


def test_set_where_no_segment_lies(demo, tmp_path):
    """A weight slice without the segment under it: the tool refuses its
    nonzero bytes in one line and writes nothing; zeros are what is there."""
    app = vp.read_package(demo / "good" / "app.vpkg")
    attn = next(b for b in app.weights if b.name == "w.attn")
    first = attn.slices[0]
    tiles = list(app.tiles)
    tile = tiles[first.tile]
    tile.segments = [s for s in tile.segments if s.address != first.tile_address]
    tiles[first.tile] = tile
    app.tiles = tiles
    bare = tmp_path / "bare.vpkg"
    bare.write_bytes(app.write())
    shape = attn.shape
    np.savez(tmp_path / "ones.npz", **{"w.attn": np.ones(shape, np.float16)})
    p = tool("tensors", bare, "--set", tmp_path / "ones.npz", "-o", tmp_path / "ones.vpkg", expect=2)
    # f16 1.0 is 00 3c: its first nonzero byte is the second.
    assert p.stderr.endswith(f"ones.npz: w.attn: byte 1 is 60 and falls where no segment lies, "
                             f"on tile {first.tile} at {first.tile_address + 1:#x}\n")
    assert p.stderr.count("\n") == 1 and not (tmp_path / "ones.vpkg").exists()
    # Zeros there, and the other slices' own values elsewhere, change nothing.
    values = vp.tensors(bare)["w.attn"]
    assert not values[: first.size // 2].any()
    np.savez(tmp_path / "same.npz", **{"w.attn": values})
    tool("tensors", bare, "--set", tmp_path / "same.npz", "-o", tmp_path / "same.vpkg")
    tool("diff", bare, tmp_path / "same.vpkg", expect=0)


def outputs_of_every_type(tmp_path):
    """Records whose outputs are of every element type, each on a tile of
    its own, and a runtime output of made-up values: (app, bytes, arrays)."""
    app = vp.Application()
    rng = np.random.default_rng(7)
    arrays, data, offset = {}, b"", 0
    for tile, (dtype, npd) in enumerate(DTYPES.items()):
        shape = (3, 5)
        if dtype == "bf16":
            a = (rng.normal(size=shape).astype(np.float32).view(np.uint32) >> 16).astype(np.uint16)
            a[0, 0] = 0x7fc0  # NaN
        elif npd[1] == "f":
            a = rng.normal(size=shape).astype(npd)
            a[0, 0] = np.nan  # a NaN against a NaN is a match
        elif npd == "|b1":
            a = rng.integers(0, 2, size=shape).astype(bool)
        else:
            a = rng.integers(0, 100, size=shape).astype(npd)
        arrays[f"out_{dtype}"] = a
        raw = a.tobytes()
        app.outputs = list(app.outputs) + [vp.Binding(name=f"out_{dtype}", dtype=dtype, shape=list(shape),
                                                      slices=[vp.RegionSlice(tile=tile, tile_address=0x60000,
                                                                             file_offset=0, size=len(raw))])]
        data += raw
        offset += len(raw)
    app.tiles = [vp.TileImage(physical_tile=t, entry_point=0x4c000, segments=[vp.Segment(address=0x4c000,
                                                                                         memory_size=0x20000)])
                 for t in range(len(DTYPES))]
    return app, data, arrays


def test_verify_reads_numpys_files_of_every_type(tmp_path):
    app, data, arrays = outputs_of_every_type(tmp_path)
    np.savez(tmp_path / "stored.npz", **arrays)
    np.savez_compressed(tmp_path / "deflated.npz", **arrays)
    for reference in (tmp_path / "stored.npz", tmp_path / "deflated.npz", arrays):
        frame = vpa.verify(app, data, reference)
        assert frame.mismatches.sum() == 0, frame
        assert sorted(frame.index) == sorted(arrays)
        assert frame.loc["out_f32", "elements"] == 15 and frame.attrs["missing"] == []
    # One element off in each: its tile named, its index the worst.
    wrong = {}
    for tile, (name, a) in enumerate(arrays.items()):
        b = a.copy()
        if name == "out_bf16":
            b.flat[7] ^= 0x4000  # its exponent: far off
        else:
            b.flat[7] = not b.flat[7] if b.dtype == bool else b.flat[7] + 3
        wrong[name] = b
    frame = vpa.verify(app, data, wrong)
    assert (frame.mismatches == 1).all() and (frame.worst_index == 7).all()
    for tile, name in enumerate(arrays):
        assert frame.loc[name, "tiles"] == [tile]
    by_tile = vpa.verify(app, data, wrong, by="tile")
    assert sorted(by_tile.index) == list(range(len(DTYPES))) and (by_tile.mismatches == 1).all()
    # Integers compare exactly, unless an atol is given.
    assert vpa.verify(app, data, wrong, atol=5).loc["out_u8", "mismatches"] == 0
    with pytest.raises(vp.PackageError, match="nope: the reference names no output binding"):
        vpa.verify(app, data, {"nope": np.zeros(3)})
    # A reference of nothing is no verdict.
    np.savez(tmp_path / "empty.npz")
    for empty in ({}, tmp_path / "empty.npz"):
        with pytest.raises(vp.PackageError, match="the reference holds no tensors: nothing to compare"):
            vpa.verify(app, data, empty)
    if TOOL:
        # The tool takes numpy's files as the module does: bf16 as <u2.
        (tmp_path / "app.vpkg").write_bytes(app.write())
        (tmp_path / "out.bin").write_bytes(data)
        for reference in ("stored.npz", "deflated.npz"):
            tool("verify", tmp_path / "app.vpkg", tmp_path / "out.bin", "--reference", tmp_path / reference)


def test_names_an_npz_can_carry_are_written_exactly(tmp_path):
    # numpy reads every name back as it was, or the name is refused in a line.
    names = ["a\x1bb", "caf\u00e9", "tab\there", "\u202ertl", "x\x7f"]
    app = vp.Application(tiles=[vp.TileImage(physical_tile=0, segments=[vp.Segment(address=0x4c000, memory_size=4096)])])
    app.inputs = [vp.Binding(name=n, dtype="u8", shape=[4],
                             slices=[vp.RegionSlice(tile=0, tile_address=0x4c000 + 16 * i, file_offset=0, size=4)])
                  for i, n in enumerate(names)]
    for refused, why in (("a\x00b", "a name holding a NUL byte"), ("\u00e9\x1b", "control characters beside letters")):
        bad = vp.Application(tiles=app.tiles, inputs=[vp.Binding(name=refused, dtype="u8", shape=[4], slices=[
            vp.RegionSlice(tile=0, tile_address=0x4c000, file_offset=0, size=4)])])
        (tmp_path / "bad.vpkg").write_bytes(bad.write())
        if TOOL:
            p = tool("tensors", tmp_path / "bad.vpkg", "-o", tmp_path / "bad.npz", expect=2)
            assert why in p.stderr and p.stderr.count("\n") == 1 and not (tmp_path / "bad.npz").exists()
    if not TOOL:
        pytest.skip("VORN_PACKAGE_TOOL is not set")
    (tmp_path / "names.vpkg").write_bytes(app.write())
    tool("tensors", tmp_path / "names.vpkg", "-o", tmp_path / "names.npz")
    with np.load(tmp_path / "names.npz") as z:
        assert sorted(z.files) == sorted(names)
    tool("tensors", tmp_path / "names.vpkg", "--set", tmp_path / "names.npz", "-o", tmp_path / "same.vpkg")
    assert (tmp_path / "same.vpkg").read_bytes() == (tmp_path / "names.vpkg").read_bytes()


def test_verify_of_the_demonstration(demo):
    app = demo / "good" / "app.vpkg"
    good = vpa.verify(app, demo / "good" / "runtime_output.bin", demo / "good" / "reference.npz")
    assert good.mismatches.sum() == 0 and good.attrs["missing"] == ["profile.cycles"]
    bad = vpa.verify(app, demo / "bad" / "runtime_output.bin", demo / "good" / "reference.npz")
    assert bad.loc["logits", "tiles"] == [3] and bad.loc["logits", "mismatches"] == 8

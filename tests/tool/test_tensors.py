"""Tensors in and out: the listing, the files read back as numpy and a
from-scratch safetensors reader read them, tensors set into a package, and
verify of a good run and of a run wrong on one tile."""
import io
import json
import os
import struct
import unittest
import zipfile

import numpy as np

from support import ToolTest, run


def read_safetensors(path):
    """A reader of the format from its description alone: an 8-byte length,
    the JSON header, the data."""
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    types = {"U8": "<u1", "I8": "<i1", "U16": "<u2", "I16": "<i2", "U32": "<u4", "I32": "<i4", "U64": "<u8",
             "I64": "<i8", "F16": "<f2", "BF16": "<u2", "F32": "<f4", "F64": "<f8", "BOOL": "|b1"}
    body = data[8 + n:]
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        out[name] = np.frombuffer(body[begin:end], dtype=types[entry["dtype"]]).reshape(entry["shape"])
    return header, out


class Tensors(ToolTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.demo = os.path.join(cls.dir, "tensors-demo")
        run("example", "-o", cls.demo, "--tiles", "8", "--steps", "40")
        cls.app = os.path.join(cls.demo, "app.vpkg")
        cls.rt = os.path.join(cls.demo, "runtime_output.bin")
        cls.reference = os.path.join(cls.demo, "reference.npz")
        cls.wrong = os.path.join(cls.dir, "tensors-wrong")
        run("example", "-o", cls.wrong, "--tiles", "8", "--steps", "40", "--seed", "9", "--corrupt-tile", "5")

    def test_listing_and_files_read_back(self):
        rows = json.loads(run("tensors", self.app, "--json").stdout)["rows"]
        self.assertEqual([(r["key"], r["kind"]) for r in rows][:4],
                         [("tokens", "input"), ("logits", "output"), ("profile.cycles", "output"),
                          ("embedding", "weight")])
        logits = next(r for r in rows if r["key"] == "logits")
        # An output has no values without the run's output.
        self.assertEqual((logits["dtype"], logits["shape"], logits["bytes"], logits["tiles"], logits["min"],
                          logits["nonfinite"]), ("f32", [8, 16], 512, 8, None, None))
        with_run = json.loads(run("tensors", self.app, "--runtime-output", self.rt, "--json").stdout)["rows"]
        exported = {}
        for suffix in ("npz", "safetensors"):
            path = self.path(f"all.{suffix}")
            run("tensors", self.app, "--runtime-output", self.rt, "-o", path)
            if suffix == "npz":
                with np.load(path) as z:
                    exported[suffix] = {k: z[k] for k in z.files}
            else:
                header, exported[suffix] = read_safetensors(path)
                self.assertEqual(header["logits"]["dtype"], "F32")
        self.assertEqual(list(exported["npz"]), [r["key"] for r in with_run])
        for name, array in exported["npz"].items():
            np.testing.assert_array_equal(array, exported["safetensors"][name])
            row = next(r for r in with_run if r["key"] == name)
            self.assertEqual(list(array.shape), row["shape"])
            if array.size:
                finite = array[np.isfinite(array.astype(np.float64))].astype(np.float64)
                self.assertAlmostEqual(row["min"], finite.min())
                self.assertAlmostEqual(row["max"], finite.max())
                self.assertAlmostEqual(row["mean"], finite.mean(), places=4)
        # The run's logits are the reference's, the embedding has values.
        with np.load(self.reference) as z:
            np.testing.assert_array_equal(exported["npz"]["logits"], z["logits"])
        self.assertGreater(np.abs(exported["npz"]["embedding"].astype(np.float64)).sum(), 0)
        # One tensor as .npy; .npy of several is refused.
        npy = self.path("embedding.npy")
        run("tensors", self.app, "--only", "embedding", "-o", npy)
        np.testing.assert_array_equal(np.load(npy), exported["npz"]["embedding"])
        self.assertIn("one tensor", run("tensors", self.app, "-o", self.path("two.npy"), expect=2).stderr)
        self.assertFalse(os.path.exists(self.path("two.npy")))
        # An --only that names no binding is usage (2), as every unknown name
        # is; an output written without the run that holds its values says so.
        self.assertIn("--only: 'nope' is no binding of", run("tensors", self.app, "--only", "nope", expect=2).stderr)
        p = run("tensors", self.app, "--only", "logits", "-o", self.path("l.npz"), expect=2)
        self.assertIn("'logits' is an output: its values come from a run; give the run's --runtime-output", p.stderr)
        self.assertFalse(os.path.exists(self.path("l.npz")))
        # CSV is the JSON's rows, read by pandas; text says 2x3.
        import pandas as pd
        frame = pd.read_csv(io.StringIO(run("tensors", self.app, "--runtime-output", self.rt, "--format", "csv").stdout))
        self.assertEqual(list(frame.columns), list(with_run[0]))
        self.assertEqual(frame["bytes"].tolist(), [r["bytes"] for r in with_run])
        self.assertIn(" 8x16 ", run("tensors", self.app).stdout)
        # A runtime output shorter than the outputs: refused.
        short = self.path("short.bin")
        with open(short, "wb") as f:
            with open(self.rt, "rb") as rt:
                f.write(rt.read()[:100])
        self.assertIn("the runtime output holds 100 bytes",
                      run("tensors", self.app, "--runtime-output", short, expect=1).stderr)

    def test_set_writes_only_segment_data(self):
        values = (np.arange(512, dtype=np.float16).reshape(64, 8) / 64).astype(np.float16)
        for save in (np.savez, np.savez_compressed):
            with self.subTest(save=save.__name__):
                source = self.path(f"set-{save.__name__}.npz")
                save(source, embedding=values)
                new = self.path(f"set-{save.__name__}.vpkg")
                run("tensors", self.app, "--set", source, "-o", new)
                out = self.path(f"set-{save.__name__}-back.npz")
                run("tensors", new, "--only", "embedding", "-o", out)
                with np.load(out) as z:
                    np.testing.assert_array_equal(z["embedding"], values)
                changes = json.loads(run("diff", self.app, new, "--json", expect=1).stdout)["changes"]
                self.assertEqual({(c["what"], c["field"]) for c in changes}, {("segment", "data")})
        # Refusals: exit 2, one line, nothing written.
        cases = {
            "an output": {"logits": np.zeros((8, 16), np.float32)},
            "another shape": {"embedding": np.zeros((8, 64), np.float16)},
            "another dtype": {"embedding": np.zeros((64, 8), np.float32)},
            "no binding": {"nope": np.zeros(3, np.float16)},
        }
        expected = {"an output": "logits: an output binding", "another shape": "the tensor is f16 8x64, its binding f16 64x8",
                    "another dtype": "the tensor is f32 64x8", "no binding": "nope: no input or weight binding"}
        for name, arrays in cases.items():
            with self.subTest(refusal=name):
                source = self.path(f"refuse-{name}.npz")
                np.savez(source, **arrays)
                new = self.path(f"refuse-{name}.vpkg")
                p = run("tensors", self.app, "--set", source, "-o", new, expect=2)
                self.assertIn(expected[name], p.stderr)
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertFalse(os.path.exists(new))

    def test_hostile_files_are_refused_in_a_line(self):
        header = b"{'descr': '<f2', 'fortran_order': False, 'shape': (64, 8), }"
        def npy(head, data=b"\0" * 1024, major=1):
            head = head + b" " * ((64 - (10 + len(head) + 1) % 64) % 64) + b"\n"
            return b"\x93NUMPY" + bytes([major, 0]) + struct.pack("<H", len(head)) + head + data
        def npz(members):
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w") as z:
                for name, data in members.items():
                    z.writestr(name, data)
            return buffer.getvalue()
        def flip(data, at):
            data = bytearray(data)
            data[at] ^= 0x10
            return bytes(data)
        def safetensors(header, data):
            text = json.dumps(header).encode()
            return struct.pack("<Q", len(text)) + text + data
        entry = {"dtype": "F16", "shape": [64, 8], "data_offsets": [0, 1024]}
        cases = {
            "not a zip.npz": (b"PK\3\4 nothing", "not an .npz file"),
            "member no npy.npz": (npz({"embedding.txt": b"x"}), "an .npz member 'embedding.txt' that is no .npy"),
            "no magic.npz": (npz({"embedding.npy": b"hello"}), "not a .npy file"),
            "fortran.npz": (npz({"embedding.npy": npy(header.replace(b"False", b"True"))}), "Fortran order"),
            "big endian.npz": (npz({"embedding.npy": npy(header.replace(b"<f2", b">f2"))}), "dtype '>f2'"),
            "header past end.npz": (npz({"embedding.npy": npy(header)[:40]}),
                                    "'embedding.npy': a .npy header of 128 bytes in a member of 40"),
            "data past end.npz": (npz({"embedding.npy": npy(header, b"\0" * 100)}),
                                  "its .npy header announces f16 64x8 (1024 bytes of data), the member holds 100"),
            "junk after.npz": (npz({"embedding.npy": npy(header, b"\0" * 1024 + b"junk" * 1000)}),
                               "its .npy header announces f16 64x8 (1024 bytes of data), the member holds 5024"),
            "huge shape.npz": (npz({"embedding.npy": npy(header.replace(b"(64, 8)", b"(99999999999, 99999999999)"))}),
                               "more bytes than a file holds"),
            "bit flip.npz": (flip(npz({"embedding.npy": npy(header, bytes(range(256)) * 4)}), 700),
                             "'embedding.npy': its bytes fail their CRC-32: a damaged file"),
            "structured.npz": (npz({"embedding.npy": npy(header.replace(b"'<f2'", b"[('a', '<f4')]"))}),
                               "'descr' is no string"),
            "header past end.safetensors": (struct.pack("<Q", 1 << 40) + b"{}", "past the end of the file"),
            "not json.safetensors": (struct.pack("<Q", 3) + b"{{{", "no JSON object"),
            "out of file.safetensors": (safetensors({"embedding": dict(entry, data_offsets=[0, 4096])}, b"\0" * 1024),
                                        "out of its 1024 bytes of data"),
            "overlap.safetensors": (safetensors({"embedding": entry, "tokens": {"dtype": "U32", "shape": [16],
                                                                               "data_offsets": [960, 1024]}},
                                                b"\0" * 1024), "overlap"),
            "wrong size.safetensors": (safetensors({"embedding": dict(entry, shape=[64, 9])}, b"\0" * 1024),
                                       "shape 64x9 of F16 in 1024 bytes"),
        }
        for name, (data, message) in cases.items():
            with self.subTest(file=name):
                path = self.path(name)
                with open(path, "wb") as f:
                    f.write(data)
                new = self.path(name + ".vpkg")
                p = run("tensors", self.app, "--set", path, "-o", new, expect=2)
                self.assertIn(message, p.stderr)
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertFalse(os.path.exists(new))
                if name.endswith(".npz") and name != "bit flip.npz":  # verify refuses its name first
                    p = run("verify", self.app, self.rt, "--reference", path, expect=2)
                    self.assertIn(message, p.stderr)

    def test_bombs_are_refused_within_their_bounds(self):
        # Deflated members that would inflate far past what they announce, or
        # announce far more than their binding: refused before the bytes are
        # inflated, in little memory (the tool runs with 64 MiB of data).
        import resource
        import zlib

        def npy_head(shape):
            head = f"{{'descr': '<f2', 'fortran_order': False, 'shape': {shape}, }}".encode()
            head += b" " * ((64 - (10 + len(head) + 1) % 64) % 64) + b"\n"
            return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(head)) + head

        def deflated(member, head, zeros, claimed=None):
            # A zip of one deflated member: `head` then `zeros` zero bytes,
            # compressed a piece at a time; `claimed` patches the size (and
            # CRC) its entries say.
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            body, crc, piece = [packer.compress(head)], zlib.crc32(head), b"\0" * (1 << 20)
            for _ in range(zeros >> 20):
                body.append(packer.compress(piece))
                crc = zlib.crc32(piece, crc)
            body.append(packer.flush())
            data, size = b"".join(body), len(head) + zeros
            if claimed is not None:
                size = claimed
            name = member.encode()
            local = struct.pack("<4sHHHHHIIIHH", b"PK\3\4", 20, 0, 8, 0, 0x21, crc, len(data), size, len(name), 0)
            central = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\1\2", 20, 20, 0, 8, 0, 0x21, crc, len(data), size,
                                  len(name), 0, 0, 0, 0, 0, 0)
            end = struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, 1, 1, len(central) + len(name),
                              len(local) + len(name) + len(data), 0)
            return local + name + data + central + name + end

        mib = 1 << 20
        cases = {
            # 256 MiB behind a header that announces 1 KiB.
            "more than announced.npz": (deflated("embedding.npy", npy_head((64, 8)), 256 * mib),
                                        "its .npy header announces f16 64x8 (1024 bytes of data), the member holds"),
            # Sizes that agree with a header of 2^27 elements, against a
            # binding of 512.
            "announced huge.npz": (deflated("embedding.npy", npy_head((1 << 27,)), 256 * mib),
                                   "embedding: the tensor is f16 134217728, its binding f16 64x8"),
            # An entry that says 1 KiB of data over a stream of 256 MiB.
            "stream longer.npz": (deflated("embedding.npy", npy_head((64, 8)), 256 * mib, claimed=128 + 1024),
                                  "'embedding.npy': "),
        }
        limit = lambda: resource.setrlimit(resource.RLIMIT_DATA, (64 * mib, 64 * mib))
        for name, (data, message) in cases.items():
            with self.subTest(file=name):
                path = self.path(name)
                with open(path, "wb") as f:
                    f.write(data)
                self.assertLess(len(data), 2 * mib)
                new = self.path(name + ".vpkg")
                p = run("tensors", self.app, "--set", path, "-o", new, expect=2, preexec_fn=limit)
                self.assertIn(message, p.stderr)
                self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                self.assertFalse(os.path.exists(new))

    def test_what_was_read_writes_back_unchanged(self):
        # Every input and weight exported and set back: the same package,
        # byte for byte, whatever their segments' zero-filled tails hold.
        for kind in ("npz", "safetensors"):
            with self.subTest(kind=kind):
                out = self.path(f"all.{kind}")
                run("tensors", self.app, "-o", out)
                new = self.path(f"same-{kind}.vpkg")
                run("tensors", self.app, "--set", out, "-o", new)
                run("diff", self.app, new)
                with open(self.app, "rb") as a, open(new, "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_verify_names_the_tile(self):
        good = run("verify", self.app, self.rt, "--reference", self.reference)
        self.assertIn("All 128 elements of 1 output match", good.stdout)
        self.assertIn("Not in the reference: profile.cycles.", good.stdout)
        wrong_rt = os.path.join(self.wrong, "runtime_output.bin")
        p = run("verify", self.app, wrong_rt, "--reference", self.reference, expect=1)
        self.assertIn("8 of 128 elements mismatch", p.stdout)
        self.assertIn("8 in logits on tile 5", p.stdout)
        j = json.loads(run("verify", self.app, wrong_rt, "--reference", self.reference, "--json", expect=1).stdout)
        (row,) = j["rows"]
        with np.load(self.reference) as z:
            expected = z["logits"].astype(np.float64).ravel()
        got = np.fromfile(wrong_rt, dtype="<f4", count=expected.size).astype(np.float64)
        bad = ~np.isclose(got, expected, rtol=1e-5, atol=1e-8, equal_nan=True)
        self.assertEqual((j["by"], j["rtol"], j["atol"], j["missing"]), ("tensor", 1e-5, 1e-8, ["profile.cycles"]))
        self.assertEqual((row["key"], row["dtype"], row["elements"], row["mismatches"], row["tiles"]),
                         ("logits", "f32", 128, int(bad.sum()), [5]))
        self.assertEqual(row["worst_index"], int(np.argmax(np.where(bad, np.abs(got - expected), -1))))
        self.assertAlmostEqual(row["max_abs_error"], np.abs(got - expected).max())
        nonzero = expected != 0
        self.assertAlmostEqual(row["max_rel_error"], (np.abs(got - expected)[nonzero] / np.abs(expected[nonzero])).max())
        self.assertTrue(all(5 * 16 <= i < 6 * 16 for i in np.flatnonzero(bad)))
        tiles = json.loads(run("verify", self.app, wrong_rt, "--reference", self.reference, "--by", "tile", "--json",
                               expect=1).stdout)["rows"]
        self.assertEqual(tiles[0], {"key": 5, "elements": 16, "mismatches": 8})
        self.assertEqual(sorted(t["key"] for t in tiles), list(range(8)))
        # Wider tolerances let the small errors pass; the far one stays.
        j = json.loads(run("verify", self.app, wrong_rt, "--reference", self.reference, "--rtol", "0.01", "--json",
                           expect=1).stdout)
        self.assertEqual(j["rows"][0]["mismatches"], 1)
        # Trouble is 2: a reference naming no output, of another shape, a short run.
        other = self.path("verify-other.npz")
        np.savez(other, logits=np.zeros((8, 16), np.float32), embedding=np.zeros((64, 8), np.float16))
        self.assertIn("embedding: the reference names no output binding",
                      run("verify", self.app, self.rt, "--reference", other, expect=2).stderr)
        np.savez(other, logits=np.zeros((16, 8), np.float32))
        self.assertIn("the reference is f32 16x8, the output f32 8x16",
                      run("verify", self.app, self.rt, "--reference", other, expect=2).stderr)
        # numpy's default int64 (or float64) where the output is f32: the
        # message says what to save it as.
        np.savez(other, logits=np.zeros((8, 16)))
        self.assertIn("logits: the reference is f64 8x16, the output f32 8x16; save the reference as f32 "
                      "(numpy dtype '<f4', safetensors F32)",
                      run("verify", self.app, self.rt, "--reference", other, expect=2).stderr)
        # A reference of nothing answers nothing: trouble, not "all match".
        np.savez(other)
        self.assertEqual(run("verify", self.app, self.rt, "--reference", other, expect=2).stderr,
                         f"vorn-package: {other}: holds no tensors: nothing to compare\n")
        # A NaN against a number is a mismatch, and said to be one.
        with np.load(self.reference) as z:
            nan_logits = z["logits"].copy()
        nan_logits[2, 3] = np.nan
        np.savez(other, logits=nan_logits)
        p = run("verify", self.app, self.rt, "--reference", other, expect=1)
        self.assertIn("1 in logits on tile 2 (each a NaN against a number)", p.stdout)
        (row,) = json.loads(run("verify", self.app, self.rt, "--reference", other, "--json", expect=1).stdout)["rows"]
        self.assertEqual((row["mismatches"], row["nan_mismatches"], row["worst_index"]), (1, 1, 2 * 16 + 3))
        # Tolerances are finite numbers of at least 0, said in a line.
        for bad in ("-1", "nan", "inf"):
            p = run("verify", self.app, self.rt, "--reference", self.reference, "--rtol", bad, expect=2)
            self.assertIn(f"'{bad}' is not a finite number of at least 0", p.stderr)
            self.assertLess(len(p.stderr), 200)
        short = self.path("verify-short.bin")
        with open(short, "wb") as f:
            f.write(b"\0" * 16)
        run("verify", self.app, short, "--reference", self.reference, expect=2)
        # The reference from the model's side: safetensors, NaN against NaN is equal.
        st = self.path("reference.safetensors")
        with np.load(self.reference) as z:
            logits = z["logits"].copy()
        run("tensors", self.app, "--runtime-output", self.rt, "--only", "logits", "-o", st)
        run("verify", self.app, self.rt, "--reference", st)
        # Markdown for a pull request: the verdict and the table.
        md = run("verify", self.app, wrong_rt, "--reference", self.reference, "--format", "markdown", expect=1).stdout
        self.assertTrue(md.startswith("### Verification of "))
        self.assertEqual(len([line for line in md.splitlines() if line.startswith("| ")]), 3)
        self.assertEqual(logits.shape, (8, 16))


if __name__ == "__main__":
    unittest.main(verbosity=2)

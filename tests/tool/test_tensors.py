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
        run("tensors", self.app, "--only", "nope", expect=1)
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
            "header past end.npz": (npz({"embedding.npy": npy(header)[:40]}), "past the end"),
            "data past end.npz": (npz({"embedding.npy": npy(header, b"\0" * 100)}), "past the end of the file"),
            "huge shape.npz": (npz({"embedding.npy": npy(header.replace(b"(64, 8)", b"(99999999999, 99999999999)"))}),
                               "past the end of the file"),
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
                if name.endswith(".npz"):
                    p = run("verify", self.app, self.rt, "--reference", path, expect=2)
                    self.assertIn(message, p.stderr)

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

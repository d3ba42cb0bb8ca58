"""Commands on packages: inspect, validate, image, diff, profile."""
import hashlib
import json
import os
import struct
import subprocess
import unittest


from support import DUMP, TOOL, ToolTest, run


class Packages(ToolTest):
    def test_inspect(self):
        j = json.loads(run("inspect", self.pkg, "--json").stdout)
        self.assertEqual(j["header"], {"schema_version": 5, "target": "vorn21", "tile_memory_base": 0x4c000,
                                       "tile_memory_size": 0x9c000, "compiler_version": "vorn-package example"})
        self.assertEqual([t["physical_tile"] for t in j["tiles"]], list(range(6)))
        self.assertEqual(j["tiles"][0]["load_base"], 0x4c000)
        # An image runs from the code at 0x4c000 to the end of the tile's
        # last weight slice, each of which has its segment.
        for tile in j["tiles"][:2]:
            mine = [s for w in j["bindings"]["weights"] for s in w["slices"] if s["tile"] == tile["physical_tile"]]
            self.assertEqual(tile["image_bytes"], max(s["tile_address"] + s["size"] for s in mine) - 0x4c000)
            self.assertTrue({(s["tile_address"], s["size"]) for s in mine} <=
                            {(g["address"], g["data_size"]) for g in tile["segments"]})
        cycles = [b for b in j["bindings"]["outputs"] if b["name"] == "profile.cycles"][0]
        self.assertEqual(cycles["binding_size"], 6 * 6 * 4)
        self.assertEqual([p["steps"] for p in j["profile_plans"]], [5] * 6)
        self.assertEqual(j["host_exchange"]["calls"][0]["output_batch_ends"], [1, 2])
        text = run("inspect", self.pkg).stdout
        self.assertIn("Tiles (6):", text)
        self.assertIn("profile.cycles", text)

    def test_validate(self):
        truncated = self.path("truncated.vpkg")
        with open(self.pkg, "rb") as f, open(truncated, "wb") as g:
            g.write(f.read()[:100])
        p = run("validate", self.pkg, expect=0)
        self.assertEqual(p.stdout, f"{self.pkg}: ok\n")
        p = run("validate", self.pkg, truncated, expect=1)
        lines = p.stdout.splitlines()
        self.assertEqual(lines[0], f"{self.pkg}: ok")
        self.assertTrue(lines[1].startswith(f"{truncated}: segment table announces"), lines[1])
        run("validate", self.path("missing.vpkg"), expect=2)

    def test_image(self):
        image = self.path("tile2.bin")
        p = run("image", self.pkg, "--tile", "2", "-o", image)
        self.assertIn("load base 0x4c000", p.stdout)
        reference = self.path("tile2.ref")
        subprocess.run([DUMP, self.pkg, "2", reference], check=True)
        with open(image, "rb") as a, open(reference, "rb") as b:
            self.assertEqual(a.read(), b.read())
        run("image", self.pkg, "--all", "-o", self.path("images"))
        self.assertEqual(sorted(os.listdir(self.path("images"))), [f"tile-{t}-0x4c000.bin" for t in range(6)])
        p = run("image", self.pkg, "--tile", "99", "-o", image, expect=1)
        self.assertEqual(p.stderr, f"vorn-package: {self.pkg}: unknown tile 99\n")
        run("image", self.pkg, "-o", image, expect=2)  # neither --tile nor --all

    def test_inspect_of_an_invalid_package(self):
        # Tile 0's first segment (address 0x4c000, memory size 4096, the
        # first such pair in the file) moved out of the tile memory window.
        with open(self.pkg, "rb") as f:
            data = f.read()
        segment = struct.pack("<II", 0x4c000, 4096)
        self.assertIn(segment, data)
        broken = self.path("broken.vpkg")
        with open(broken, "wb") as f:
            f.write(data.replace(segment, struct.pack("<II", 0x10, 4096), 1))
        rule = "invalid segment on tile 0: address=0x10 end=0x1010 memory_size=4096 data_size=4096"
        p = run("inspect", broken, expect=1)
        self.assertIn(f"  Valid:             no: {rule}\n", p.stdout)
        self.assertIn("Tiles (6):", p.stdout)  # the summary is shown all the same
        self.assertEqual(p.stderr, f"vorn-package: {broken}: {rule}\n")
        j = json.loads(run("inspect", broken, "--json", expect=1).stdout)
        self.assertEqual((j["valid"], j["validation_error"]), (False, rule))
        self.assertEqual(j["tiles"][0]["segments"][0]["address"], 16)
        self.assertTrue(json.loads(run("inspect", self.pkg, "--json").stdout)["valid"])
        self.assertEqual(run("validate", broken, expect=1).stdout, f"{broken}: {rule}\n")

    def test_diff_of_one_byte(self):
        image = self.path("tile3.bin")
        run("image", self.pkg, "--tile", "3", "-o", image)
        with open(self.pkg, "rb") as f:
            data = bytearray(f.read())
        with open(image, "rb") as f:
            at = data.find(f.read(64)) + 100  # tile 3's first segment, 100 bytes in
        data[at] ^= 0xff
        changed = self.path("one-byte.vpkg")
        with open(changed, "wb") as f:
            f.write(data)
        p = run("diff", self.pkg, changed, expect=1)
        lines = p.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^~ segment tile 3 0x4c000: data: 4096 bytes \(xxh3 [0-9a-f]{16}\) -> 4096 bytes "
                                   r"\(xxh3 [0-9a-f]{16}\), first difference at offset 0x64$")

    def test_diff(self):
        run("diff", self.pkg, self.pkg, expect=0)
        other = self.path("other")
        run("example", "-o", other, "--tiles", "7", "--steps", "5")
        j = json.loads(run("diff", self.pkg, os.path.join(other, "app.vpkg"), "--json", expect=1).stdout)
        self.assertFalse(j["equal"])
        changes = {(c["change"], c["what"], c["id"]) for c in j["changes"]}
        self.assertIn(("added", "tile", "6"), changes)
        self.assertIn(("added", "profile plan", "tile 6"), changes)
        self.assertIn(("changed", "output", "profile.cycles"), changes)
        run("diff", self.pkg, self.path("missing.vpkg"), expect=2)

    def test_wrong_kind_of_file(self):
        # A package given as a report: refused, not misread as one.
        for command in (["report", self.pkg], ["trace", self.pkg, "-o", self.path("t.json")],
                        ["timeline", self.pkg, "-o", self.path("t.svg")]):
            p = run(*command, expect=1)
            self.assertEqual(p.stderr, f"vorn-package: {self.pkg}: this is an application package, not a profile report\n")
        self.assertFalse(os.path.exists(self.path("t.json")) or os.path.exists(self.path("t.svg")))
        # A report given as a package: the error says what it is.
        note = "incompatible package header (this is a profile report, not an application package)"
        for command in (["inspect", self.report], ["image", self.report, "--tile", "0", "-o", self.path("i.bin")],
                        ["profile", self.report, self.out, "--clock-hz", "1", "-o", self.path("r.vprof")]):
            p = run(*command, expect=1)
            self.assertEqual(p.stderr, f"vorn-package: {self.report}: {note}\n")
        self.assertEqual(run("validate", self.report, expect=1).stdout, f"{self.report}: {note}\n")
        # A package of another schema version also reads as a report, and is
        # not called one.
        with open(self.pkg, "rb") as f:
            data = bytearray(f.read())
        table = (4 + 4 * (struct.unpack_from("<I", data, 0)[0] + 1) + 7) // 8 * 8
        root = table + 8 + 8 * (struct.unpack_from("<i", data, table)[0] >> 2)
        struct.pack_into("<I", data, root, 4)
        old = self.path("v4.vpkg")
        with open(old, "wb") as f:
            f.write(data)
        self.assertEqual(run("inspect", old, expect=1).stderr, f"vorn-package: {old}: incompatible package header\n")

    def test_damaged_files_are_named_as_such(self):
        with open(self.pkg, "rb") as f:
            data = bytearray(f.read())
        seen = set()
        for i in range(8, min(len(data), 400), 8):
            bad = bytearray(data)
            bad[i:i + 8] = b"\xff" * 8
            path = self.path("damaged.vpkg")
            with open(path, "wb") as f:
                f.write(bad)
            p = subprocess.run([TOOL, "inspect", path], capture_output=True, text=True)  # strict UTF-8
            self.assertIn(p.returncode, (0, 1), p.stderr)
            self.assertNotIn("expected ", p.stderr)  # the reader's internals stay at -v
            if "damaged file:" in p.stderr:
                seen.add(p.stderr)
                verbose = subprocess.run([TOOL, "-v", "inspect", path], capture_output=True, text=True)
                self.assertNotRegex(verbose.stderr, "[\\x00-\\x09\\x0b-\\x1f\\x7f]")
                self.assertIn(" [", verbose.stderr)
        self.assertTrue(seen)

    def test_profile_warns_of_a_runtime_output_of_another_length(self):
        with open(self.out, "rb") as f:
            data = f.read()
        longer = self.path("longer.bin")
        with open(longer, "wb") as f:
            f.write(data + b"\0" * 8)
        p = run("profile", self.pkg, longer, "--clock-hz", "1000", "-o", self.path("longer.vprof"))
        self.assertEqual(p.stderr, f"vorn-package: warning: {longer}: {len(data) + 8} bytes, but {self.pkg}'s outputs "
                                   f"take {len(data)}; is it a run of this package?\n")
        self.assertEqual(run("profile", self.pkg, self.out, "--clock-hz", "1000", "-o", self.path("same.vprof")).stderr,
                         "")

    def test_example_files_are_those_of_earlier_releases(self):
        # Stored files, benchmarks and users' scripts were made from these
        # bytes: a faster writer or synthesis must give them unchanged.
        out = self.path("stable")
        run("example", "-q", "-o", out, "--tiles", "16", "--steps", "4")
        run("profile", "-q", os.path.join(out, "app.vpkg"), os.path.join(out, "runtime_output.bin"),
            "--clock-hz", "1500000000", "-o", os.path.join(out, "run.vprof"))
        for jobs in ("1", "3"):
            run("example", "-q", "-j", jobs, "-o", out + jobs, "--tiles", "16", "--steps", "4")
        digests = {n: hashlib.sha256(open(os.path.join(out, n), "rb").read()).hexdigest() for n in sorted(os.listdir(out))}
        self.assertEqual(digests, {
            "app.vpkg": "fec42b4a7091277ad97c11ffba4f0c8d89026a89609b1f24ebcbe7eb5ad1cc6b",
            "reference.npz": "17a8c974123a548f171205e9d18e688e922ad9f3c110274801976b4024d5a343",
            "run.vprof": "5771315ba2e0e14f452b9dddd7fe72c43d11af25509d46bbc6f6ba45a584ac0a",
            "runtime_output.bin": "e34d3119d108b564b21586f421b124ee3b6fecd785fa20ba2f960df5b83ff4d5",
        })
        for jobs in ("1", "3"):
            with open(os.path.join(out + jobs, "app.vpkg"), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digests["app.vpkg"], f"-j {jobs}")


if __name__ == "__main__":
    unittest.main(verbosity=2)

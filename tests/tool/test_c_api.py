"""The interface for C, driven from its C test (tests/c/c_api_test.c) on the
example's package and run: its tile images are `vorn-package image`'s, its
samples and cycles `report --json`'s, its profile the tool's bytes."""
import json
import os
import subprocess
import tempfile
import unittest

from support import run

C_TEST = os.environ.get("VORN_PACKAGE_C_TEST", "")
C_LOADER = os.environ.get("VORN_PACKAGE_C_LOADER", "")


@unittest.skipUnless(C_TEST, "the C test is not built")
class CInterface(unittest.TestCase):
    def test_every_function_against_the_tool(self):
        with tempfile.TemporaryDirectory() as d:
            run("example", "-o", d, "--tiles", "6", "--steps", "12")
            package, output = os.path.join(d, "app.vpkg"), os.path.join(d, "runtime_output.bin")
            report = os.path.join(d, "run.vprof")
            run("profile", package, output, "--clock-hz", "1500000000", "-o", report)
            out = os.path.join(d, "out")
            os.mkdir(out)
            done = subprocess.run([C_TEST, package, report, output, "1500000000", out], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            # Each tile's image: the tool's flat image, placed in the window and padded with zeros.
            listing = json.loads(run("inspect", package, "--json").stdout)
            tiles = [t["physical_tile"] for t in listing["tiles"]]
            self.assertTrue(tiles)
            for tile in tiles:
                flat = os.path.join(d, f"image-{tile}.bin")
                run("image", package, "--tile", str(tile), "-o", flat)
                with open(flat, "rb") as f:
                    expected = f.read()
                with open(os.path.join(out, f"tile-{tile}.bin"), "rb") as f:
                    window = f.read()
                self.assertEqual(len(window), 0x9c000)
                base = min(s["address"] for s in next(t for t in listing["tiles"] if t["physical_tile"] == tile)["segments"])
                at = base - 0x4c000
                self.assertEqual(window[at:at + len(expected)], expected, f"tile {tile}")
                self.assertEqual(window[:at] + window[at + len(expected):], bytes(0x9c000 - len(expected)))
            # Per tile, its samples and their cycles.
            summary = json.loads(run("report", report, "--json").stdout)
            with open(os.path.join(out, "report.txt")) as f:
                rows = [tuple(int(x) for x in line.split()) for line in f]
            self.assertEqual(rows, [(t["physical_tile"], t["steps"], t["cycles"]) for t in summary["tiles"]])
            # The loader example: the same images, the same report.
            if C_LOADER:
                loaded = os.path.join(d, "loaded")
                os.mkdir(loaded)
                done = subprocess.run([C_LOADER, package, output, "1500000000", loaded], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"{len(tiles)} tiles", done.stdout)
                for tile in tiles:
                    with open(os.path.join(loaded, f"tile-{tile}.bin"), "rb") as a, \
                            open(os.path.join(out, f"tile-{tile}.bin"), "rb") as b:
                        self.assertEqual(a.read(), b.read())
                with open(os.path.join(loaded, "run.vprof"), "rb") as a, open(report, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                done = subprocess.run([C_LOADER, report, output, "1", loaded], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertIn("this is a profile report, not an application package", done.stderr)


if __name__ == "__main__":
    unittest.main()

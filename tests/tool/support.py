"""What the tool's tests share: the tool and its helpers (from the
environment the build sets: VORN_PACKAGE_TOOL, VORN_PACKAGE_TILE_IMAGE_DUMP,
VORN_PACKAGE_TRACE_DUMP), running it, the files a test makes, a PNG read
back as a viewer reads it, and a base class with a small package and its
runs made once per file."""
import os
import struct
import subprocess
import tempfile
import unittest
import zlib


TOOL = os.environ["VORN_PACKAGE_TOOL"]
DUMP = os.environ.get("VORN_PACKAGE_TILE_IMAGE_DUMP", "")
TRACE_DUMP = os.environ.get("VORN_PACKAGE_TRACE_DUMP", "")
NS = "{http://www.w3.org/2000/svg}"
# The JSON trace's summary tracks are threads numbered past any tile's.
SUMMARY_TID = 1 << 32


def run(*args, expect=0, preexec_fn=None):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, preexec_fn=preexec_fn)
    if p.returncode != expect:
        raise AssertionError(f"{args}: exit {p.returncode}, expected {expect}\n{p.stdout}\n{p.stderr}")
    return p


def make_report(directory, tiles, steps, clock_hz="1500000000", seed="21", slow=None):
    """An example package of `tiles` x `steps` and the report of its run
    (another run with `seed`; a kernel slower with `slow`, KERNEL=PCT)."""
    run("example", "-o", directory, "--tiles", str(tiles), "--steps", str(steps), "--seed", seed,
        *(("--slow", slow) if slow else ()))
    report = os.path.join(directory, "run.vprof")
    run("profile", os.path.join(directory, "app.vpkg"), os.path.join(directory, "runtime_output.bin"),
        "--clock-hz", clock_hz, "-o", report)
    return report


def read_png(path):
    """An 8-bit palette PNG decoded as a viewer does: (width, height, rows of
    RGB tuples)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, idat = 8, {}, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 3), "an 8-bit palette image"
    palette = [tuple(chunks[b"PLTE"][i:i + 3]) for i in range(0, len(chunks[b"PLTE"]), 3)]
    raw, rows, previous = zlib.decompress(idat), [], bytearray(width)
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(width):
            left = row[x - 1] if x else 0
            up, corner = previous[x], previous[x - 1] if x else 0
            if kind == 1:
                row[x] = (row[x] + left) & 255
            elif kind == 2:
                row[x] = (row[x] + up) & 255
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([palette[i] for i in row])
        previous = row
    return width, height, rows


class ToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        run("example", "-o", cls.dir, "--tiles", "6", "--steps", "5")
        cls.pkg = os.path.join(cls.dir, "app.vpkg")
        cls.out = os.path.join(cls.dir, "runtime_output.bin")
        cls.report = os.path.join(cls.dir, "run.vprof")
        run("profile", cls.pkg, cls.out, "--clock-hz", "1000000", "-o", cls.report)
        cls.fast_report = os.path.join(cls.dir, "fast.vprof")
        run("profile", cls.pkg, cls.out, "--clock-hz", "1500000000", "-o", cls.fast_report)

    def path(self, name):
        return os.path.join(self.dir, name)

    def check_untouched(self, directory, target, before):
        with open(target, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([n for n in os.listdir(directory) if n.startswith(".")], [], "temporary files left behind")

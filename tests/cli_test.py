#!/usr/bin/env python3
"""End-to-end checks of the vorn-package tool on files it makes itself.

    cli_test.py TOOL TILE_IMAGE_DUMP TRACE_DUMP
"""
import base64
import csv
import gzip
import io
import json
import os
import pwd
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
import xml.etree.ElementTree as ET

TOOL, DUMP, TRACE_DUMP = sys.argv[1:4]
del sys.argv[1:4]
NS = "{http://www.w3.org/2000/svg}"
# The JSON trace's summary tracks are threads numbered past any tile's.
SUMMARY_TID = 1 << 32


def run(*args, expect=0, preexec_fn=None):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, preexec_fn=preexec_fn)
    if p.returncode != expect:
        raise AssertionError(f"{args}: exit {p.returncode}, expected {expect}\n{p.stdout}\n{p.stderr}")
    return p


def make_report(directory, tiles, steps, clock_hz="1500000000"):
    """An example package of `tiles` x `steps` and the report of its run."""
    run("example", "-o", directory, "--tiles", str(tiles), "--steps", str(steps))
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


class Cli(unittest.TestCase):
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

    def test_inspect(self):
        j = json.loads(run("inspect", self.pkg, "--json").stdout)
        self.assertEqual(j["header"], {"schema_version": 5, "target": "vorn21", "tile_memory_base": 0x4c000,
                                       "tile_memory_size": 0x9c000, "compiler_version": "vorn-package example"})
        self.assertEqual([t["physical_tile"] for t in j["tiles"]], list(range(6)))
        self.assertEqual(j["tiles"][0]["load_base"], 0x4c000)
        self.assertEqual(j["tiles"][0]["image_bytes"], 0x4000)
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

    def test_report(self):
        j = json.loads(run("report", self.report, "--json", "--top", "3").stdout)
        self.assertEqual(j["clock_hz"], 1000000)
        self.assertEqual(len(j["tiles"]), 6)
        self.assertLessEqual(len(j["top_kernels"]), 3)
        self.assertEqual(sum(t["cycles"] for t in j["tiles"]), j["total_cycles"])
        for t in j["tiles"]:
            self.assertAlmostEqual(sum(t["kind_share_percent"].values()), 100.0, places=6)
            self.assertAlmostEqual(t["time_us"], t["cycles"], places=6)  # 1 MHz: one cycle per µs
        self.assertIn("Top kernels", run("report", self.report).stdout)

    def events(self, path, opener=open):
        with opener(path, "rt") as f:
            return json.load(f)["traceEvents"]

    def viewer_slices(self, events):
        """The slices of each track as a viewer that parses numbers as doubles
        sees them: begin/end pairs matched on a stack per thread. Checks that
        every track is a proper stack and returns {tid: [(begin, end, event,
        depth)]} in order of their begin events."""
        stacks, slices = {}, {}
        for e in events:
            if e["ph"] == "B":
                stacks.setdefault(e["tid"], []).append(e)
                slices.setdefault(e["tid"], []).append(None)
                e["_index"] = len(slices[e["tid"]]) - 1
            elif e["ph"] == "E":
                begin = stacks[e["tid"]].pop()
                self.assertGreaterEqual(e["ts"], begin["ts"])
                self.assertEqual(e.get("name"), begin["name"])  # some viewers match an end by name
                slices[e["tid"]][begin["_index"]] = (begin["ts"], e["ts"], begin, len(stacks[e["tid"]]))
            elif e["ph"] == "X":
                # Complete events: the viewer adds ts + dur itself, and nests a
                # slice in every one that has not ended when it starts.
                end = e["ts"] + e["dur"]
                track = slices.setdefault(e["tid"], [])
                depth = sum(1 for s in track if s[0] <= e["ts"] < s[1])
                track.append((e["ts"], end, e, depth))
            else:
                self.assertEqual(e["ph"], "M", e)
        for tid, stack in stacks.items():
            self.assertEqual(stack, [], f"slices of tile {tid} still open at the end")
        return slices

    def check_summaries(self, events, report_path):
        """The summary tracks as a viewer shows them: two threads sorted above
        the tiles, a slice per superstep and per epoch in key order, none
        overlapping the one before, with the group's imbalance as arguments.
        Returns {track name: [(begin, end, event)]}."""
        summary = SUMMARY_TID
        names = {e["tid"]: e["args"]["name"] for e in events if e.get("name") == "thread_name" and e["tid"] >= summary}
        self.assertEqual(names, {summary: "supersteps", summary + 1: "epochs"})
        order = {e["tid"]: e["args"]["sort_index"] for e in events if e.get("name") == "thread_sort_index"}
        self.assertLess(max(order[summary], order[summary + 1]), min(v for k, v in order.items() if k < summary))
        first_tile_event = next(i for i, e in enumerate(events) if e["ph"] == "B" and e["tid"] < summary)
        self.assertTrue(all(e["tid"] < summary for e in events[first_tile_event:] if e["ph"] in "BE"))
        viewed = self.viewer_slices([e for e in events if e["ph"] not in "BE" or e["tid"] >= summary])
        out = {}
        for tid, (track, key, word) in {summary: ("supersteps", "phase", "superstep"),
                                        summary + 1: ("epochs", "epoch", "epoch")}.items():
            rows = {r["key"]: r for r in json.loads(run("imbalance", report_path, "--by", key, "--json").stdout)["rows"]}
            slices = viewed[tid]
            self.assertEqual([s[2]["name"] for s in slices], [f"{word} {k}" for k in sorted(rows)])
            for (begin, end, event, depth), k in zip(slices, sorted(rows)):
                self.assertEqual(depth, 0)
                self.assertEqual(event["args"], {a: rows[k][a] for a in ("straggler_tile", "imbalance_cycles", "busy_min",
                                                                          "busy_median", "busy_max")})
            for a, b in zip(slices, slices[1:]):
                self.assertLessEqual(a[1], b[0])
            out[track] = slices
        return out

    def check_trace(self, trace, report, clock_hz):
        events = self.events(trace)
        names = {e["tid"]: e["args"]["name"] for e in events if e.get("name") == "thread_name" and e["tid"] < SUMMARY_TID}
        self.assertEqual(names, {t["physical_tile"]: f"tile {t['physical_tile']}" for t in report["tiles"]})
        slices = self.viewer_slices(events)
        for tile in report["tiles"]:
            track = slices[tile["physical_tile"]]
            steps = [s for s in track if s[3] == 0]
            self.assertEqual(len(steps), tile["steps"])
            self.assertTrue(all(s[2]["cat"] != "exchange" for s in steps))
            # Durations add up to the report's cycles, and no step ends after
            # the next one starts, as doubles, wrapped counter or not.
            self.assertAlmostEqual(sum(e - b for b, e, _, _ in steps), tile["cycles"] * 1e6 / clock_hz, places=3)
            self.assertEqual(sum(s[2]["args"]["cycles"] for s in steps), tile["cycles"])
            for a, b in zip(steps, steps[1:]):
                self.assertLessEqual(a[1], b[0], (a[2], b[2]))
            parent = None
            for s in track:
                if s[3] == 0:
                    parent, previous_end = s, s[0]
                    continue
                self.assertEqual(s[2]["cat"], "exchange")
                self.assertTrue(parent[0] <= s[0] and s[1] <= parent[1], (parent[2], s[2]))
                self.assertLessEqual(previous_end, s[0])
                previous_end = s[1]
        return events

    def test_trace(self):
        trace = self.path("trace.json")
        run("trace", self.report, "-o", trace)
        events = self.check_trace(trace, json.loads(run("report", self.report, "--json").stdout), 1000000)
        summaries = self.check_summaries(events, self.report)
        # A superstep spans its samples on every tile.
        tiles = self.viewer_slices(events)
        for begin, end, event, _ in summaries["supersteps"]:
            phase = int(event["name"].split()[1])
            spans = [(s[0], s[1]) for tid, track in tiles.items() if tid < SUMMARY_TID for s in track
                     if s[3] == 0 and s[2]["args"]["phase"] == phase]
            self.assertEqual(end, max(e for _, e in spans))
            self.assertGreaterEqual(begin, min(b for b, _ in spans))
        # A clock that does not divide 10^6: every stamp is rounded, and one
        # tile's counter wraps during the run.
        run("trace", self.fast_report, "-o", trace)
        report = json.loads(run("report", self.fast_report, "--json").stdout)
        events = self.check_trace(trace, report, 1500000000)
        self.assertTrue(any(e["ph"] == "B" and e["args"]["end_cycle"] < e["args"].get("start_cycle", 0)
                            for e in events if e.get("cat") not in (None, "exchange", "summary")), "no wrapped counter")
        run("trace", self.report, "-o", self.path("trace.json.gz"), "--tiles", "1,3-4")
        tids = {e["tid"] for e in self.events(self.path("trace.json.gz"), gzip.open) if e["ph"] == "B"}
        self.assertEqual(tids, {1, 3, 4, SUMMARY_TID, SUMMARY_TID + 1})
        run("trace", self.report, "-o", trace, "--tiles", "x", expect=2)

    def followed(self, trace):
        """A Perfetto trace as the trace processor follows it (trace_dump):
        the tracks in display order with their slices."""
        p = subprocess.run([TRACE_DUMP, trace], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def check_perfetto(self, trace, json_trace, opener=open):
        """The Perfetto trace shows what a viewer of the JSON trace of the same
        report sees: a device track with the tiles beneath it in tile-number
        order (grouped by 64 when there are more), and on each tile's track
        the same slices with the same arguments at the same times (within
        1 ns). Returns the followed trace."""
        followed = self.followed(trace)
        tracks = followed["tracks"]
        self.assertEqual((tracks[0]["name"], tracks[0]["level"]), ("vorn21 device", 0))
        viewed = self.viewer_slices(self.events(json_trace, opener))
        # The summary tracks first under the device, with the JSON trace's slices.
        self.assertEqual([(t["name"], t["level"]) for t in tracks[1:3]], [("supersteps", 1), ("epochs", 1)])
        for track, tid in zip(tracks[1:3], (SUMMARY_TID, SUMMARY_TID + 1)):
            self.assertEqual(len(track["slices"]), len(viewed[tid]))
            for s, (begin, end, event, _) in zip(track["slices"], viewed.pop(tid)):
                self.assertEqual((s["name"], s["cat"], s["depth"]), (event["name"], "summary", 0))
                self.assertLessEqual(abs(s["begin_ns"] - begin * 1000), 1)
                self.assertLessEqual(abs(s["end_ns"] - end * 1000), 1)
                self.assertEqual(s["args"], {k: str(v) for k, v in event["args"].items()})
        tiles = sorted(viewed)
        tile_tracks = [t for t in tracks if t["name"].startswith("tile ")]
        self.assertEqual([t["name"] for t in tile_tracks], [f"tile {n}" for n in tiles])
        groups = [t for t in tracks if t["name"].startswith("tiles ")]
        if len(tiles) > 64:
            self.assertEqual([g["name"] for g in groups],
                             [f"tiles {tiles[i]}\u2013{tiles[min(i + 63, len(tiles) - 1)]}" for i in range(0, len(tiles), 64)])
            self.assertTrue(all(g["level"] == 1 for g in groups) and all(t["level"] == 2 for t in tile_tracks))
        else:
            self.assertEqual(groups, [])
            self.assertTrue(all(t["level"] == 1 for t in tile_tracks))
        for track in tile_tracks:
            expected = viewed[int(track["name"].split()[1])]
            self.assertEqual(len(track["slices"]), len(expected))
            for s, (begin, end, event, depth) in zip(track["slices"], expected):
                self.assertEqual((s["name"], s["cat"], s["depth"]), (event["name"], event["cat"], depth))
                self.assertLessEqual(abs(s["begin_ns"] - begin * 1000), 1, (s, event))
                self.assertLessEqual(abs(s["end_ns"] - end * 1000), 1, (s, event))
                args = {k: str(v) for k, v in event["args"].items()}
                if "operation" in args and "operation" not in s["args"]:
                    self.assertEqual(args.pop("operation"), s["name"])
                self.assertEqual(s["args"], args)
        # No slice ends after the next one on its track begins.
        for track in tile_tracks:
            steps = [s for s in track["slices"] if s["depth"] == 0]
            for a, b in zip(steps, steps[1:]):
                self.assertLessEqual(a["end_ns"], b["begin_ns"])
        return followed

    def test_perfetto_trace(self):
        json_trace, trace = self.path("trace.json"), self.path("trace.pftrace")
        for report in (self.report, self.fast_report):  # 1 MHz, and 1.5 GHz, which does not divide 10^9
            with self.subTest(report=report):
                slices = run("trace", report, "-o", trace).stdout.split(": ")[1]
                self.assertEqual(run("trace", report, "-o", json_trace).stdout.split(": ")[1], slices)
                followed = self.check_perfetto(trace, json_trace)
                self.assertEqual(followed["sequences"], 9)  # the tracks', one per summary and per tile
        # The wrapped counter of the fast report: its tile's slices run on.
        tile1 = [t for t in followed["tracks"] if t["name"] == "tile 1"][0]
        self.assertTrue(any(int(s["args"]["end_cycle"]) < int(s["args"]["start_cycle"]) for s in tile1["slices"]
                            if s["depth"] == 0), "no wrapped counter")
        # Some tiles, gzipped, and the format named instead of implied.
        run("trace", self.fast_report, "-o", self.path("part.pftrace.gz"), "--tiles", "1,3-4")
        run("trace", self.fast_report, "-o", self.path("part.json.gz"), "--tiles", "1,3-4")
        with gzip.open(self.path("part.pftrace.gz"), "rb") as f:
            self.assertNotEqual(f.read(1), b"{")
        followed = self.check_perfetto(self.path("part.pftrace.gz"), self.path("part.json.gz"), gzip.open)
        self.assertEqual([t["name"] for t in followed["tracks"]],
                         ["vorn21 device", "supersteps", "epochs", "tile 1", "tile 3", "tile 4"])
        run("trace", self.fast_report, "-o", self.path("named.json"), "--format", "perfetto")
        self.check_perfetto(self.path("named.json"), json_trace)
        run("trace", self.fast_report, "-o", self.path("named.pftrace"), "--format", "json")
        self.assertEqual(self.events(self.path("named.pftrace")), self.events(json_trace))
        run("trace", self.fast_report, "-o", trace, "--format", "xml", expect=2)

    def test_perfetto_trace_groups_many_tiles(self):
        report = make_report(self.path("many"), 130, 3, clock_hz="999999937")
        run("trace", report, "-o", self.path("many.pftrace"))
        run("trace", report, "-o", self.path("many.json"))
        followed = self.check_perfetto(self.path("many.pftrace"), self.path("many.json"))
        names = [t["name"] for t in followed["tracks"]]
        self.assertEqual(names[:6], ["vorn21 device", "supersteps", "epochs", "tiles 0\u201363", "tile 0", "tile 1"])
        self.assertEqual(names[names.index("tile 9") + 1], "tile 10")  # tile order, not the names' order

    def test_a_run_longer_than_a_trace_can_show(self):
        # Four steps of 2^32 - 1 cycles each at 1 Hz: 1.7e19 ns, past the
        # signed 64-bit nanoseconds of a trace. Both formats refuse it.
        directory = self.path("long")
        run("example", "-o", directory, "--tiles", "1", "--steps", "4")
        output = os.path.join(directory, "runtime_output.bin")
        with open(output, "r+b") as f:
            f.seek(-5 * 4, os.SEEK_END)
            f.write(struct.pack("<5I", 0, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC))
        report = os.path.join(directory, "run.vprof")
        run("profile", os.path.join(directory, "app.vpkg"), output, "--clock-hz", "1", "-o", report)
        for name in ("long.json", "long.pftrace"):
            p = run("trace", report, "-o", self.path(name), expect=1)
            self.assertEqual(p.stderr, f"vorn-package: {report}: tile 0 runs for 17179869180 cycles, longer than a "
                                       "trace can show at 1 Hz\n")
            self.assertFalse(os.path.exists(self.path(name)))

    def run_pair(self, name, steps=30, *slow):
        """A demonstration run, and another of the same program with `slow`."""
        reports = []
        for suffix, extra in (("base", ()), ("new", slow)):
            directory = self.path(f"{name}-{suffix}")
            run("example", "-o", directory, "--tiles", "8", "--steps", str(steps), *extra)
            reports.append(os.path.join(directory, "run.vprof"))
            run("profile", os.path.join(directory, "app.vpkg"), os.path.join(directory, "runtime_output.bin"),
                "--clock-hz", "1500000000", "-o", reports[-1])
        return reports

    def test_compare(self):
        base = self.run_pair("kernels", 30)[0]
        kernels = [k["name"] for k in json.loads(run("report", base, "--json").stdout)["top_kernels"]]
        slowed = [k for k in kernels if k not in ("barrier", "exchange_send")][0]
        base, new = self.run_pair("slow", 30, "--slow", f"{slowed}=25")
        j = json.loads(run("compare", base, new, "--json").stdout)
        self.assertEqual((j["by"], j["base"]["path"], j["new"]["path"]), ("kernel", base, new))
        first = j["rows"][0]
        self.assertEqual(first["key"], slowed)  # the slowed kernel first
        self.assertAlmostEqual(first["delta_percent"], 25.0, delta=0.5)
        self.assertEqual(first["delta_cycles"], first["new_cycles"] - first["base_cycles"])
        deltas = [abs(r["delta_cycles"]) for r in j["rows"]]
        self.assertEqual(deltas, sorted(deltas, reverse=True))
        self.assertGreater(j["new"]["run_cycles"], j["base"]["run_cycles"])
        self.assertAlmostEqual(j["run_delta_percent"],
                               100 * (j["new"]["run_cycles"] - j["base"]["run_cycles"]) / j["base"]["run_cycles"])
        # The gate: 1 above the limit, 0 within it or for an unchanged run.
        grew = j["run_delta_percent"]
        p = run("compare", base, new, "--fail-above", "0.5", expect=1)
        self.assertTrue(p.stderr.startswith(f"vorn-package: the run grew by +{grew:.1f}% (from {j['base']['run_cycles']} "
                                            f"to {j['new']['run_cycles']} cycles), more than 0.5%"), p.stderr)
        run("compare", base, new, "--fail-above", f"{grew * 2:.3f}", expect=0)
        run("compare", base, base, "--fail-above", "0", expect=0)
        # Keys in one run only: a longer run has operations the shorter lacks.
        shorter, longer = self.run_pair("lengths", 30)[0], self.run_pair("lengths2", 36)[0]
        j = json.loads(run("compare", shorter, longer, "--by", "phase", "--json").stdout)
        only_new = [r for r in j["rows"] if r["base_cycles"] == 0]
        self.assertEqual(sorted(r["key"] for r in only_new), [10, 11])  # integers, not texts
        self.assertTrue(all(r["delta_percent"] is None and r["delta_cycles"] == r["new_cycles"] for r in only_new))
        self.assertEqual(len(json.loads(run("compare", base, new, "--json", "--top", "2").stdout)["rows"]), 2)
        # Text: aligned columns, signed changes, the largest first.
        text = run("compare", base, new, "--by", "kind").stdout.splitlines()
        self.assertTrue(text[0].startswith("Comparison by kind:"))
        header = next(i for i, line in enumerate(text) if line.strip().startswith("Kind"))
        rows = text[header + 1:]
        self.assertEqual(len({len(line) for line in [text[header]] + rows}), 1, text)
        self.assertTrue(rows[0].split()[0] in ("Compute", "Synchronization") and "+" in rows[0])
        # Trouble of any kind is 2: 1 is the verdict.
        run("compare", base, self.path("missing.vprof"), expect=2)
        self.assertIn("not a profile report", run("compare", base, self.pkg, expect=2).stderr)
        run("compare", base, new, "--by", "colour", expect=2)

    def test_imbalance(self):
        directory = self.path("lockstep")
        out = run("example", "-o", directory, "--tiles", "8", "--steps", "60").stdout
        planted = [int(t) for t in re.findall(r"tile (\d+)", out.splitlines()[-1])]
        report = os.path.join(directory, "run.vprof")
        run("profile", os.path.join(directory, "app.vpkg"), os.path.join(directory, "runtime_output.bin"),
            "--clock-hz", "1500000000", "-o", report)
        j = json.loads(run("imbalance", report, "--by", "epoch", "--json").stdout)
        self.assertEqual(j["by"], "epoch")
        self.assertEqual({r["key"]: r["straggler_tile"] for r in j["rows"]},
                         {e: planted[e % len(planted)] for e in range(5)})  # each epoch's straggler named
        for r in j["rows"]:
            self.assertEqual(r["tiles"], 8)
            self.assertTrue(r["busy_min"] <= r["busy_median"] <= r["busy_max"])
            self.assertGreater(r["sync_cycles"], 0)
        by_phase = json.loads(run("imbalance", report, "--json").stdout)  # phase by default
        self.assertEqual(by_phase["by"], "phase")
        self.assertEqual(len(by_phase["rows"]), 20)
        self.assertTrue(all(r["straggler_tile"] in planted for r in by_phase["rows"][:5]))
        imbalances = [r["imbalance_cycles"] for r in by_phase["rows"]]
        self.assertEqual(imbalances, sorted(imbalances, reverse=True))
        self.assertEqual(len(json.loads(run("imbalance", report, "--json", "--top", "3").stdout)["rows"]), 3)
        text = run("imbalance", report, "--by", "tile").stdout
        self.assertIn("Straggler", text)
        p = run("imbalance", self.pkg, expect=1)
        self.assertIn("this is an application package, not a profile report", p.stderr)

    def test_timeline(self):
        svg = self.path("timeline.svg")
        run("timeline", self.report, "-o", svg)
        root = ET.parse(svg).getroot()
        self.assertEqual(root.tag, NS + "svg")
        rows = root.findall(NS + "g")
        self.assertEqual(len(rows), 6)
        # Few steps: every one drawn alone, with its details.
        self.assertEqual(len(rows[0].findall(NS + "rect")), 5)
        self.assertIn("| step 0 |", rows[0].find(NS + "rect").find(NS + "title").text)
        self.assertRegex("".join(t.text or "" for t in root.iter(NS + "text")), r"\d (µs|ms|s)")

    def test_timeline_merges_steps_narrower_than_a_pixel(self):
        report = make_report(self.path("many-steps"), 2, 6000)
        svg = self.path("many.svg")
        run("timeline", report, "-o", svg)
        for row in ET.parse(svg).getroot().findall(NS + "g"):
            rects = row.findall(NS + "rect")
            self.assertLessEqual(len(rects), 1200)  # no more shapes than the row has pixels
            steps, merged = 0, 0
            for r in rects:
                title = r.find(NS + "title").text
                m = re.match(r"(\d+) steps (\d+)–(\d+) \| (\d+) cycles", title)
                if m:
                    merged += 1
                    steps += int(m.group(1))
                    self.assertEqual(int(m.group(3)) - int(m.group(2)) + 1, int(m.group(1)))
                else:
                    steps += 1
            self.assertEqual(steps, 6000)  # every step is in exactly one shape
            self.assertGreater(merged, 0)

    def test_timeline_of_many_tiles_is_bounded(self):
        sizes = []
        for steps in (4, 40):
            d = self.path(f"wide{steps}")
            report = make_report(d, 1472, steps)
            svg = os.path.join(d, "timeline.svg")
            run("timeline", report, "-o", svg)
            sizes.append(os.path.getsize(svg))
            root = ET.parse(svg).getroot()
            self.assertEqual(root.findall(NS + "g"), [])  # no row of shapes
            image = root.find(NS + "image")
            uri = image.get("{http://www.w3.org/1999/xlink}href")
            self.assertTrue(uri.startswith("data:image/png;base64,"))
            png = base64.b64decode(uri.split(",", 1)[1])
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            width, height = struct.unpack(">II", png[16:24])
            self.assertEqual((width, height), (1200, 1472))  # a pixel per tile and time column
            tiles = [r for r in root.findall(NS + "rect") if r.get("class") == "tile"]
            self.assertEqual(len(tiles), 1472)
            self.assertTrue(tiles[5].find(NS + "title").text.startswith(f"tile 5 | {steps} steps |"))
            labels = [t.text for t in root.findall(NS + "text") if (t.text or "").startswith("tile ")]
            self.assertEqual(labels[:3], ["tile 0", "tile 20", "tile 40"])
        self.assertLess(max(sizes), 5 << 20)
        self.assertLess(sizes[1], 2 * sizes[0])  # ten times the steps, not ten times the picture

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

    def test_version(self):
        out = run("--version").stdout
        self.assertRegex(out, r"^vorn-package \d+\.\d+\.\d+\n$")
        self.assertIn("--version", run("--help").stdout)

    def test_errors(self):
        run(expect=2)  # no command
        run("inspect", expect=2)
        run("inspect", self.pkg, "--no-such-option", expect=2)
        p = run("inspect", self.path("missing.vpkg"), expect=2)
        self.assertEqual(len(p.stderr.splitlines()), 1)
        self.assertTrue(p.stderr.startswith("vorn-package: "))
        empty = self.path("empty.vpkg")
        open(empty, "wb").close()
        p = run("inspect", empty, expect=1)
        self.assertEqual(p.stderr, f"vorn-package: {empty}: input of 0 bytes is too short for a message segment table\n")
        p = run("report", self.out, expect=1)  # raw runtime output is no report
        self.assertEqual(len(p.stderr.splitlines()), 1)
        p = run("profile", self.pkg, empty, "--clock-hz", "1", "-o", self.path("x"), expect=1)
        self.assertEqual(p.stderr, f"vorn-package: {empty}: profile binding exceeds runtime output\n")
        p = run("-vv", "image", self.pkg, "--tile", "2", "-o", self.path("traced.bin"))
        self.assertIn('TRACE vorn_package: reconstructing tile image physical_tile=2 load_base="0x4c000" image_bytes=16384',
                      p.stderr)
        # -v says what each command read and wrote, and how it ended.
        traced = self.path("traced.bin")
        lines = p.stderr.splitlines()
        self.assertIn(f"INFO vorn-package: wrote {traced}: {os.path.getsize(traced)} bytes", lines)
        self.assertTrue(any(l.startswith(f"INFO vorn-package: {self.pkg}: an application package of "
                                         f"{os.path.getsize(self.pkg)} bytes") for l in lines), lines)
        self.assertTrue(lines[-1].startswith("INFO vorn-package: image ended with exit status 0 after "), lines)
        p = run("-v", "report", self.report)
        self.assertRegex(p.stderr, rf"^INFO vorn-package: {re.escape(self.report)}: a profile report of "
                                   rf"{os.path.getsize(self.report)} bytes, \d+ tiles, \d+ samples, clock \d+ Hz; "
                                   r"read and checked in [0-9.]+ s\nINFO vorn-package: report ended with exit status 0")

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

    def test_input_changed_while_being_read(self):
        # The tool maps its inputs. Here the package is shortened while the
        # tool, having checked it, still waits for the end of the runtime
        # output (a FIFO): touching the package's pages then faults, which
        # must end the command with one line and exit 2, not a crash.
        shrinking = self.path("shrinking.vpkg")
        with open(self.pkg, "rb") as f, open(shrinking, "wb") as g:
            g.write(f.read())
        fifo = self.path("runtime_output.fifo")
        os.mkfifo(fifo)
        out = self.path("changed")
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, "run.vprof")
        tool = subprocess.Popen([TOOL, "profile", shrinking, fifo, "--clock-hz", "1000", "-o", target],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with open(fifo, "wb") as writer, open(self.out, "rb") as output:
            writer.write(output.read())
            os.truncate(shrinking, 0)
        stdout, stderr = tool.communicate(timeout=60)
        self.assertEqual((tool.returncode, stdout, stderr), (2, "", f"vorn-package: {shrinking}: changed while being read\n"))
        self.assertEqual(os.listdir(out), [])

    def test_an_input_shortened_without_a_fault_is_no_answer(self):
        # Shortened to 100 bytes, a file keeps its first page, whose tail
        # reads as zeros without a fault: the tool would read "no tiles" and
        # answer with it. The first input is shortened while the tool waits
        # for the second (a FIFO).
        for command, original in ((["compare"], self.report), (["diff"], self.pkg)):
            with self.subTest(command=command[0]):
                shrinking = self.path("shrinking" + os.path.splitext(original)[1])
                with open(original, "rb") as f, open(shrinking, "wb") as g:
                    g.write(f.read())
                fifo = self.path("second.fifo")
                if os.path.exists(fifo):
                    os.unlink(fifo)
                os.mkfifo(fifo)
                tool = subprocess.Popen([TOOL, *command, shrinking, fifo, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                with open(fifo, "wb") as writer, open(original, "rb") as second:
                    os.truncate(shrinking, 100)
                    writer.write(second.read())
                stdout, stderr = tool.communicate(timeout=60)
                self.assertEqual((tool.returncode, stdout, stderr),
                                 (2, "", f"vorn-package: {shrinking}: changed while being read\n"))

    def check_untouched(self, directory, target, before):
        with open(target, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual([n for n in os.listdir(directory) if n.startswith(".")], [], "temporary files left behind")

    def test_outputs_on_a_full_disk(self):
        big_report = make_report(self.path("big"), 8, 600)

        def disk_full(limit):
            def limit_file_size():
                # Writes past the limit fail with EFBIG instead of killing.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            return limit_file_size

        out = self.path("full")
        os.makedirs(out, exist_ok=True)
        # Each command's target exists beforehand and must survive intact.
        cases = [
            # 64 KiB of a trace of several MiB: the failure comes halfway.
            (["trace", big_report, "-o"], "trace.json", 64 << 10),
            (["trace", big_report, "-o"], "trace.json.gz", 16 << 10),
            (["timeline", self.report, "-o"], "timeline.svg", 1024),
            (["profile", self.pkg, self.out, "--clock-hz", "1000", "-o"], "run.vprof", 1024),
            (["image", self.pkg, "--tile", "1", "-o"], "tile.bin", 1024),
        ]
        for command, name, limit in cases:
            with self.subTest(command=command[0], target=name):
                target = os.path.join(out, name)
                with open(target, "wb") as f:
                    f.write(b"earlier contents")
                p = run(*command, target, expect=2, preexec_fn=disk_full(limit))
                self.assertEqual(p.stderr, f"vorn-package: {target}: File too large\n")
                self.check_untouched(out, target, b"earlier contents")
        # Several files appear together or not at all, and a directory the run
        # made goes with them.
        for command in (["example", "-o", os.path.join(out, "example")], ["image", self.pkg, "--all", "-o", os.path.join(out, "images")]):
            with self.subTest(command=command[0]):
                p = run(*command, expect=2, preexec_fn=disk_full(8 << 10))
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
                self.assertFalse(os.path.exists(command[-1]), os.listdir(out))

    def test_outputs_in_an_unwritable_directory(self):
        locked = self.path("locked")
        os.makedirs(locked, exist_ok=True)
        target = os.path.join(locked, "timeline.svg")
        with open(target, "wb") as f:
            f.write(b"earlier contents")
        os.chmod(locked, 0o555)
        preexec = None
        if os.geteuid() == 0:
            # Root writes anywhere; the tool runs as nobody instead, reading
            # files it may read.
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.dir, 0o755)
            for name in os.listdir(self.dir):
                if os.path.isfile(self.path(name)):
                    os.chmod(self.path(name), 0o644)

            def preexec():
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)
        try:
            p = run("timeline", self.report, "-o", target, expect=2, preexec_fn=preexec)
            self.assertEqual(p.stderr, f"vorn-package: {target}: Permission denied\n")
            self.check_untouched(locked, target, b"earlier contents")
            # A file its user may not write, in a directory they may: not
            # replaced either, as cp would not.
            os.chmod(locked, 0o777)
            os.chmod(target, 0o444)
            p = run("timeline", self.report, "-o", target, expect=2, preexec_fn=preexec)
            self.assertEqual(p.stderr, f"vorn-package: {target}: Permission denied\n")
            self.check_untouched(locked, target, b"earlier contents")
        finally:
            os.chmod(locked, 0o755)

    def test_outputs_never_replace_an_input(self):
        report = self.path("same.vprof")
        with open(self.report, "rb") as f:
            before = f.read()
        with open(report, "wb") as f:
            f.write(before)
        link = self.path("same-link")
        if not os.path.lexists(link):
            os.symlink(report, link)
        pkg = self.path("same.vpkg")
        with open(self.pkg, "rb") as f, open(pkg, "wb") as g:
            g.write(f.read())
        # The same file through its own name, a symlink and another path.
        for command in (["trace", report, "-o", report], ["trace", report, "-o", link],
                        ["timeline", report, "-o", os.path.join(self.dir, ".", "same.vprof")],
                        ["image", pkg, "--tile", "0", "-o", pkg], ["profile", pkg, self.out, "--clock-hz", "1", "-o", pkg]):
            with self.subTest(command=command):
                p = run(*command, expect=2)
                self.assertEqual(p.stderr, f"vorn-package: {command[-1]}: is also an input of this command; "
                                           "not overwriting it\n")
        with open(report, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_output_targets(self):
        # Standard output, for the formats that stream: the same bytes as a file.
        for command, name in ((["trace", self.report], "piped.json"), (["timeline", self.report], "piped.svg"),
                              (["image", self.pkg, "--tile", "1"], "piped.bin"),
                              (["profile", self.pkg, self.out, "--clock-hz", "1000000"], "piped.vprof")):
            with self.subTest(command=command[0]):
                target = self.path(name)
                run(*command, "-o", target)
                piped = subprocess.run([TOOL, *command, "-o", "-"], capture_output=True, check=True).stdout
                with open(target, "rb") as f:
                    self.assertEqual(piped, f.read())
        run("image", self.pkg, "--all", "-o", "-", expect=2)
        # A symlink is followed: the file it names is replaced, the link stays.
        real, link = self.path("real.json"), self.path("link.json")
        with open(real, "w") as f:
            f.write("old")
        if not os.path.lexists(link):
            os.symlink("real.json", link)
        run("trace", self.report, "-o", link)
        self.assertTrue(os.path.islink(link))
        with open(real) as f:
            self.assertEqual(json.load(f)["otherData"]["source"], "vorn-package")
        # A FIFO is written in place, not replaced by a file.
        fifo = self.path("trace.fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        run("trace", self.report, "-o", fifo)
        self.assertEqual(json.loads(reader.communicate()[0])["otherData"]["source"], "vorn-package")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        # A replaced file keeps its mode, and its owner when root writes it.
        kept = self.path("kept.json")
        with open(kept, "w") as f:
            f.write("old")
        os.chmod(kept, 0o640)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(kept, nobody.pw_uid, nobody.pw_gid)
        before = os.stat(kept)
        run("trace", self.report, "-o", kept)
        after = os.stat(kept)
        self.assertNotEqual(before.st_ino, after.st_ino)
        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                         (0o640, before.st_uid, before.st_gid))
        # A name of the system's full length; a directory is no file.
        long_name = self.path("n" * 250 + ".json")
        run("trace", self.report, "-o", long_name)
        self.assertTrue(os.path.isfile(long_name))
        p = run("trace", self.report, "-o", self.dir, expect=2)
        self.assertEqual(p.stderr, f"vorn-package: {self.dir}: Is a directory\n")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [], "temporary files left behind")

    def test_killed_while_writing_leaves_no_file(self):
        big = make_report(self.path("killed"), 64, 3000)
        target = self.path("killed.json")
        for delay in (0.05, 0.2):
            with self.subTest(delay=delay):
                p = subprocess.Popen([TOOL, "trace", big, "-o", target], stdout=subprocess.DEVNULL)
                time.sleep(delay)
                p.kill()
                p.wait()
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])
                if os.path.exists(target):  # it finished first: then it is whole
                    with open(target) as f:
                        json.load(f)
                    os.remove(target)

    def test_sets_of_files_are_all_or_none_under_any_kill(self):
        """`image --all` and `example` killed at random moments leave the
        old set or the new one, never a mix, and nothing outside the one
        hidden place the next run clears; an interrupt before the set is in
        place changes nothing and ends the command by the signal, one after
        it lets the command end as it would have."""
        import hashlib
        import random
        random.seed(36)
        source = self.path("sets-source")
        run("example", "-o", source, "--tiles", "300", "--steps", "60")
        package = os.path.join(source, "app.vpkg")

        def contents(directory):
            return {n: hashlib.sha256(open(os.path.join(directory, n), "rb").read()).hexdigest()
                    for n in sorted(os.listdir(directory))}

        commands = {
            "image": (["image", self.pkg, "--all", "-o"], ["image", package, "--all", "-o"]),
            "example": (["example", "--tiles", "3", "--steps", "3", "-o"],
                        ["example", "--tiles", "300", "--steps", "200", "--seed", "5", "-o"]),
        }
        for name, (old_command, new_command) in commands.items():
            parent = self.path(f"sets-{name}")
            os.makedirs(parent)
            target = os.path.join(parent, "out")
            started = time.monotonic()
            run(*new_command, target)
            took = time.monotonic() - started
            new = contents(target)
            shutil.rmtree(target)
            run(*old_command, target)
            old = contents(target)
            self.assertNotEqual(old, new)
            outcomes = {"old": 0, "new": 0}
            for attempt in range(130):
                signal_number = signal.SIGKILL if attempt < 100 else signal.SIGTERM
                with self.subTest(command=name, attempt=attempt):
                    p = subprocess.Popen([TOOL, *new_command, target], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    time.sleep(random.uniform(0, 1.5 * took))
                    p.send_signal(signal_number)
                    status = p.wait()
                    now = contents(target)
                    self.assertIn(now, (old, new))
                    outcome = "new" if now == new else "old"
                    outcomes[outcome] += 1
                    if signal_number == signal.SIGTERM:
                        # Killed by the signal: nothing changed; finished: 0.
                        self.assertEqual(status, 0 if outcome == "new" else -signal.SIGTERM)
                    leftovers = set(os.listdir(parent)) - {"out", ".out.vp-partial"}
                    self.assertEqual(leftovers, set())
                    if outcome == "new":
                        run(*old_command, target)  # back to the old set for the next kill
            self.assertGreater(outcomes["old"], 0, outcomes)
            self.assertGreater(outcomes["new"], 0, outcomes)
            # The next run clears what a killed one left.
            run(*new_command, target)
            self.assertEqual((sorted(os.listdir(parent)), contents(target)), (["out"], new))
            # A directory with files of others is not the command's to replace.
            with open(os.path.join(target, "notes.txt"), "w") as f:
                f.write("mine")
            p = run(*old_command, target, expect=2)
            self.assertIn("holds files this command does not write (notes.txt)", p.stderr)
            self.assertEqual(set(os.listdir(target)), set(new) | {"notes.txt"})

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

    def test_what_a_newcomer_reads(self):
        # -v after the command as before it.
        self.assertIn("INFO vorn-package:", run("validate", self.pkg, "-v").stderr)
        # A usage line that names what it takes.
        self.assertIn("Usage: vorn-package memory [OPTIONS] PACKAGE [NEW]", run("memory", "--help").stdout)
        # memory -o says what it wrote.
        picture = self.path("said.svg")
        self.assertIn(f"Picture: {picture}: the memory of 6 tiles (SVG,", run("memory", self.pkg, "-o", picture).stdout)
        self.assertTrue(run("memory", self.pkg, "--json", "-o", picture).stderr.startswith(
            f"vorn-package: wrote {picture}: the memory of 6 tiles"))
        # A run over a second reads its time axis in seconds, not "1e+06 µs".
        slow = make_report(self.path("slow-clock"), 2, 4, clock_hz="1000")
        svg = ET.parse(self.timeline_of(slow)).getroot()
        ticks = [t.text for t in svg.iter("{http://www.w3.org/2000/svg}text") if t.text and t.text[0].isdigit()]
        self.assertTrue(ticks and all(t.endswith(" s") for t in ticks if t != "0 s"), ticks)
        self.assertFalse(any("e+" in t for t in ticks), ticks)

    def timeline_of(self, report):
        out = report + ".svg"
        run("timeline", report, "-o", out)
        return out

    def test_standard_output_errors(self):
        commands = (["inspect", self.pkg], ["inspect", "--json", self.pkg], ["validate", self.pkg],
                    ["report", self.report], ["report", "--json", self.report],
                    ["compare", self.report, self.fast_report], ["imbalance", "--json", self.report],
                    ["trace", self.report, "-o", "-"])
        with open("/dev/full", "w") as full:
            for command in commands:
                with self.subTest(command=command):
                    p = subprocess.run([TOOL, *command], stdout=full, stderr=subprocess.PIPE, text=True)
                    self.assertEqual((p.returncode, p.stderr),
                                     (2, "vorn-package: write error: No space left on device\n"))

    def test_option_values(self):
        cases = [
            (["profile", self.pkg, self.out, "--clock-hz", "-1", "-o", "x"], "--clock-hz: '-1' is not a whole number"),
            (["profile", self.pkg, self.out, "--clock-hz", "0", "-o", "x"],
             "--clock-hz: 0 is out of range: it takes 1 to 18446744073709551615"),
            (["profile", self.pkg, self.out, "--clock-hz", "18446744073709551616", "-o", "x"],
             "--clock-hz: 18446744073709551616 is out of range: it takes 1 to 18446744073709551615"),
            (["profile", self.pkg, self.out, "--clock-hz", "1e9", "-o", "x"], "--clock-hz: '1e9' is not a whole number"),
            (["report", self.report, "--top", "-1"], "--top: '-1' is not a whole number"),
            (["imbalance", self.report, "--top", "x"], "--top: 'x' is not a whole number"),
            (["compare", self.report, self.report, "--fail-above", "nan"],
             "--fail-above: 'nan' is not a finite number of at least 0"),
            (["compare", self.report, self.report, "--fail-above", "-3"],
             "--fail-above: '-3' is not a finite number of at least 0"),
            (["example", "-o", self.path("big"), "--tiles", "4294967295"],
             "--tiles: 4294967295 is out of range: it takes 1 to 1472"),
            (["example", "-o", self.path("big"), "--steps", "0"], "--steps: 0 is out of range: it takes 1 to 20000"),
        ]
        for command, message in cases:
            with self.subTest(command=command):
                p = run(*command, expect=2)
                self.assertEqual(p.stderr.splitlines()[0], f"vorn-package: {message}")
        self.assertFalse(os.path.exists(self.path("big")))
        p = run("trace", self.report, "--tiles", "2,99", "-o", self.path("selected.json"), expect=2)
        self.assertEqual(p.stderr, f"vorn-package: --tiles: {self.report} has no tile 99 (its tiles: 0-5)\n")
        p = run("trace", self.report, "--tiles", "50-60", "-o", self.path("selected.json"), expect=2)
        self.assertEqual(p.stderr, f"vorn-package: --tiles: {self.report} has no tile 50, 60 (its tiles: 0-5)\n")
        # Strict: what is not plainly a list of tiles of the file is refused.
        usage = "; write tiles as 1,3,8-12\n"
        for text, why in [("0,", "has an empty item (a separator at an end, or two in a row)"),
                          (",0", "has an empty item (a separator at an end, or two in a row)"),
                          ("0,,1", "has an empty item (a separator at an end, or two in a row)"),
                          (" 1", "has ' 1', which is no tile number"),
                          ("1 ,2", "has '1 ', which is no tile number"),
                          ("+1", "has '+1', which is no tile number"),
                          ("1-", "has an empty item (a separator at an end, or two in a row)"),
                          ("3-1", "has the range '3-1', which does not ascend"),
                          ("1-2-3", "has '2-3', which is no tile number"),
                          ("4294967296", "has '4294967296', which is no tile number")]:
            with self.subTest(tiles=text):
                p = run("trace", self.report, "--tiles", text, "-o", self.path("selected.json"), expect=2)
                self.assertEqual(p.stderr, f"vorn-package: --tiles: '{text}' {why}{usage}")
        p = run("trace", self.report, "--tiles", "0-99999", "-o", self.path("selected.json"), expect=2)
        self.assertEqual(p.stderr, f"vorn-package: --tiles: {self.report} has no tile 99999 (its tiles: 0-5)\n")
        self.assertFalse(os.path.exists(self.path("selected.json")))
        run("trace", self.report, "--tiles", "0-1,3,5-5", "-o", self.path("selected.json"))

    def test_inputs_that_are_not_files(self):
        # A stream is read only as far as its framing announces, and refused
        # at once when that is absurd: neither /dev/zero nor /dev/urandom is
        # read on and on.
        for path, status, message in [
                ("/dev/zero", 1, "damaged file: the message has no root"),
                ("/dev/urandom", 1, "segment table announces"),
        ]:
            p = subprocess.run([TOOL, "report", path], capture_output=True, text=True, timeout=10)
            self.assertEqual(p.returncode, status, p.stderr)
            self.assertTrue(p.stderr.startswith(f"vorn-package: {path}: {message}"), p.stderr)
        huge = struct.pack("<II", 0, 0xFFFFFFFF) + bytes(64)  # one segment of 32 GiB
        p = subprocess.run([TOOL, "inspect", "/dev/stdin"], input=huge, capture_output=True, timeout=10)
        self.assertEqual((p.returncode, p.stderr.decode()), (2, "vorn-package: /dev/stdin: not a regular file, and "
                                                                "longer than 2 GiB; save it to a file first\n"))
        with open(self.pkg, "rb") as f:
            p = subprocess.run([TOOL, "inspect", "/dev/stdin"], stdin=f, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("Tiles (6):", p.stdout)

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

    def test_memory(self):
        base, grown = self.path("mem"), self.path("mem-grown")
        run("example", "-o", base, "--tiles", "16", "--steps", "6")
        run("example", "-o", grown, "--tiles", "16", "--steps", "6", "--grow", "w.attn=10")
        # A growth that does not fit is refused, not made by dropping tensors.
        too_big = self.path("mem-too-big")
        p = run("example", "-o", too_big, "--tiles", "16", "--steps", "6", "--grow", "w.attn=1000", expect=2)
        self.assertRegex(p.stderr, r"^vorn-package: --grow: the grown tensors do not fit tile \d+'s memory: w.attn "
                                   r"needs \d+ bytes and finds \d+\n$")
        self.assertFalse(os.path.exists(too_big))
        pkg, new = os.path.join(base, "app.vpkg"), os.path.join(grown, "app.vpkg")
        window = 638976
        by_tile = json.loads(run("memory", pkg, "--by", "tile", "--json").stdout)
        summary, tiles = by_tile["summary"], by_tile["rows"]
        self.assertEqual((by_tile["by"], summary["tiles"], len(tiles)), ("tile", 16, 16))
        used = sorted((t["used"], t["key"]) for t in tiles)
        self.assertEqual((summary["used_max"], summary["max_tile"]), used[-1])
        self.assertEqual((summary["used_median"], summary["median_tile"]), used[7])
        self.assertEqual((summary["used_p99"], summary["p99_tile"]), used[15])
        self.assertEqual(summary["used_total"], sum(u for u, _ in used))
        self.assertEqual(summary["tiles_over_90_percent"], sum(u > 0.9 * window for u, _ in used))
        self.assertGreaterEqual(summary["tiles_over_90_percent"], 1)
        labels = json.loads(run("memory", pkg, "--json").stdout)["rows"]
        self.assertEqual(sum(r["bytes"] for r in labels), summary["used_total"])  # every used byte has one label
        self.assertEqual([r["bytes"] for r in labels], sorted((r["bytes"] for r in labels), reverse=True))
        # One tile's map covers its window exactly, free runs included.
        fullest = summary["max_tile"]
        runs = json.loads(run("memory", pkg, "--tile", str(fullest), "--json").stdout)
        self.assertEqual(runs["by"], "address")
        self.assertEqual((runs["rows"][0]["start"], runs["rows"][-1]["end"]), (0x4c000, 0xe8000))
        self.assertTrue(all(a["end"] == b["start"] for a, b in zip(runs["rows"], runs["rows"][1:])))
        self.assertEqual(sum(r["bytes"] for r in runs["rows"] if r["kind"] != "free"), used[-1][0])
        # CSV and Markdown carry the JSON's rows.
        rows = list(csv.reader(io.StringIO(run("memory", pkg, "--format", "csv").stdout)))
        self.assertEqual(rows[0], ["key", "kind", "bytes", "tiles", "max_tile_bytes", "max_tile"])
        self.assertEqual([(r[0], int(r[2])) for r in rows[1:]], [(r["key"], r["bytes"]) for r in labels])
        markdown = run("memory", pkg, "--format", "markdown").stdout.splitlines()
        self.assertEqual(len(markdown), 2 + len(labels))
        self.assertTrue(all(line.startswith("| ") and line.endswith(" |") for line in markdown))
        # The gate on free bytes.
        least = window - used[-1][0]
        run("memory", pkg, "--min-free", str(least))
        p = run("memory", pkg, "--min-free", str(least + 1), expect=1)
        self.assertEqual(p.stderr, f"vorn-package: tile {fullest} has {least} free bytes, fewer than {least + 1}\n")
        # Two builds: the grown tensor first, the gate on the fullest tile.
        diff = json.loads(run("memory", pkg, new, "--json", "--min-change", "1").stdout)
        self.assertEqual(diff["rows"][0]["key"], "w.attn")
        self.assertGreater(diff["rows"][0]["delta_bytes"], 0)
        self.assertTrue(all(abs(r["delta_bytes"]) >= 1 for r in diff["rows"]))
        self.assertEqual(diff["old"], {"path": pkg, "used_max": summary["used_max"], "max_tile": fullest})
        growth = 100 * (diff["new"]["used_max"] - diff["old"]["used_max"]) / diff["old"]["used_max"]
        self.assertGreater(growth, 0)
        run("memory", pkg, new, "--fail-above", f"{growth + 0.01:.2f}")
        p = run("memory", pkg, new, "--fail-above", f"{growth / 2:.3f}", expect=1)
        self.assertIn("the fullest tile grew by", p.stderr)
        comment = run("memory", pkg, new, "--format", "markdown", "--min-change", "1").stdout
        self.assertIn("**Fullest tile:**", comment)
        self.assertIn("| w.attn |", comment)
        by_tile_diff = json.loads(run("memory", pkg, new, "--by", "tile", "--json").stdout)["rows"]
        self.assertEqual(len(by_tile_diff), 16)
        self.assertTrue(all(isinstance(r["key"], int) for r in by_tile_diff))
        # A damaged package is refused.
        damaged = self.path("mem-damaged.vpkg")
        with open(pkg, "rb") as f, open(damaged, "wb") as g:
            g.write(f.read()[:200])
        run("memory", damaged, expect=1)
        # With a gate, 1 is only the gate: an input that cannot be read, is
        # damaged, invalid or of the other kind is trouble.
        with open(self.pkg, "rb") as f:
            data = f.read()
        invalid = self.path("mem-invalid.vpkg")  # a segment outside the tile memory window
        with open(invalid, "wb") as f:
            f.write(data.replace(struct.pack("<II", 0x4c000, 4096), struct.pack("<II", 0x10, 4096), 1))
        run("memory", invalid, expect=1)
        for broken in (damaged, invalid, self.report, self.path("missing.vpkg")):
            with self.subTest(broken=os.path.basename(broken)):
                run("memory", broken, "--min-free", "1", expect=2)
                run("memory", pkg, broken, "--fail-above", "1", expect=2)
                run("memory", broken, pkg, "--fail-above", "1", expect=2)

    def test_memory_pictures(self):
        directory = self.path("mem-picture")
        run("example", "-o", directory, "--tiles", "40", "--steps", "3")
        pkg = os.path.join(directory, "app.vpkg")
        summary = json.loads(run("memory", pkg, "--json").stdout)["summary"]
        tiles = {r["key"]: r for r in json.loads(run("memory", pkg, "--by", "tile", "--json").stdout)["rows"]}
        grid = self.path("tiles.svg")
        run("memory", pkg, "-o", grid)
        root = ET.parse(grid).getroot()
        cells = [r for r in root.iter(NS + "rect") if r.get("class") == "tile"]
        self.assertEqual(sorted(int(c.get("data-tile")) for c in cells), sorted(tiles))
        for c in cells:
            t = tiles[int(c.get("data-tile"))]
            self.assertEqual(int(c.get("data-used")), t["used"])
            hover = c.find(NS + "title").text
            self.assertTrue(hover.startswith(f"tile {t['key']}: used {t['used']} bytes"), hover)
            self.assertIn(f"largest free block {t['largest_free']} bytes", hover)
            self.assertIn(f"largest label {t['top_label']} (", hover)
        marked = {r.get("class"): [] for r in root.iter(NS + "rect")}
        for r in root.iter(NS + "rect"):
            if r.get("class") in ("fullest", "over90"):
                marked[r.get("class")].append(int(r.get("data-tile")))
        self.assertEqual(marked["fullest"], [summary["max_tile"]])
        over = sorted(k for k, t in tiles.items() if t["used"] > 0.9 * 638976 and k != summary["max_tile"])
        self.assertEqual(sorted(marked.get("over90", [])), over)
        strip = self.path("tile.svg")
        run("memory", pkg, "--tile", str(summary["max_tile"]), "-o", strip)
        runs = json.loads(run("memory", pkg, "--tile", str(summary["max_tile"]), "--json").stdout)["rows"]
        drawn = [(int(r.get("data-start")), int(r.get("data-end")))
                 for r in ET.parse(strip).getroot().iter(NS + "rect") if r.get("class") == "run"]
        self.assertEqual(drawn, [(r["start"], r["end"]) for r in runs])

    def test_imbalance_picture(self):
        # 16 tiles x 20 supersteps: cells of 24 x 24 pixels, none merged; the
        # plot starts at (64, 40) (the picture's layout).
        directory = self.path("heat")
        report = make_report(directory, 16, 60)
        rows = json.loads(run("imbalance", report, "--json").stdout)["rows"]
        picture = os.path.join(directory, "heat.png")
        run("imbalance", report, "-o", picture)
        width, height, pixels = read_png(picture)
        cell_w, cell_h = min(24, 1000 // len(rows)), min(24, 700 // 16)
        self.assertEqual((width, height), (max(64 + len(rows) * cell_w + 24, 560), 40 + 16 * cell_h + 80))
        red = (230, 30, 40)
        for r in rows:
            x = 64 + r["key"] * cell_w + cell_w // 2
            marked = [y for y in range(40, 40 + 16 * cell_h) if pixels[y][x] == red]
            self.assertEqual({(y - 40) // cell_h for y in marked}, {r["straggler_tile"]}, r)
        # Device scale stays bounded, merged, and its stragglers still show.
        big = make_report(self.path("heat-big"), 1472, 60)
        picture = self.path("heat-big.png")
        run("imbalance", big, "--by", "epoch", "-o", picture)
        width, height, pixels = read_png(picture)
        self.assertLessEqual(height, 40 + 1200 + 80)
        late = json.loads(run("imbalance", big, "--by", "epoch", "--json").stdout)["stragglers"]
        plot_h = min(1472, 1200)
        red_rows = {(y - 40) * 1472 // plot_h for y in range(40, 40 + plot_h) if red in pixels[y]}
        for s in late[:3]:
            self.assertTrue(any(abs(t - s["tile"]) <= 2 for t in red_rows), (s, sorted(red_rows)[:20]))

    def test_table_formats(self):
        # CSV is exactly the JSON's rows: read by pandas, it has the JSON's
        # columns in its order, with numbers where numbers are.
        import pandas as pd
        pkg = self.pkg
        grown = self.path("formats-grown")
        run("example", "-o", grown, "--tiles", "6", "--steps", "5", "--grow", "w.attn=5")
        machine_tables = [(["compare", self.report, self.fast_report, "--by", "kernel"], "rows"),
                          (["compare", self.report, self.fast_report, "--by", "phase"], "rows"),
                          (["imbalance", self.report, "--by", "epoch"], "rows"),
                          (["imbalance", self.report, "--by", "kind"], "rows"),
                          (["memory", pkg], "rows"), (["memory", pkg, "--by", "tile"], "rows"),
                          (["memory", pkg, "--tile", "1"], "rows"),
                          (["memory", pkg, os.path.join(grown, "app.vpkg")], "rows"),
                          (["report", self.report], "tiles")]
        for command, key in machine_tables:
            with self.subTest(command=command):
                rows = json.loads(run(*command, "--json").stdout)[key]
                self.assertTrue(rows)
                frame = pd.read_csv(io.StringIO(run(*command, "--format", "csv").stdout), keep_default_na=False,
                                    na_values=[""])
                expected = pd.json_normalize(rows)
                self.assertEqual(list(frame.columns), list(expected.columns))
                for column in frame.columns:
                    values = [None if pd.isna(v) else v for v in expected[column]]
                    got = [None if pd.isna(v) else v for v in frame[column]]
                    if any(isinstance(v, float) for v in values + got):
                        self.assertEqual([v is None for v in got], [v is None for v in values], column)
                        for a, b in zip(got, values):
                            if a is not None:
                                self.assertAlmostEqual(a, b, places=9, msg=column)
                    else:
                        self.assertEqual([str(v) for v in got], [str(v) for v in values], column)
                    if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values if v is not None):
                        self.assertTrue(pd.api.types.is_numeric_dtype(frame[column]), column)
        cases = [(["compare", self.report, self.fast_report, "--by", "kernel"], "delta_cycles", 3),
                 (["imbalance", self.report, "--by", "epoch"], "imbalance_cycles", 6)]
        for command, column, index in cases:
            with self.subTest(command=command[0]):
                rows = json.loads(run(*command, "--json").stdout)["rows"]
                markdown = run(*command, "--format", "markdown").stdout.splitlines()
                self.assertTrue(markdown[0].startswith("### "), markdown[0])
                self.assertEqual(len([line for line in markdown if line.startswith("| ")]), 2 + len(rows))
                self.assertEqual(json.loads(run(*command, "--format", "json").stdout)["rows"], rows)
        run("imbalance", self.report, "--format", "xml", expect=2)

    def test_table_formats_of_several_tables(self):
        # CSV holds the main table, read back as a spreadsheet would; Markdown
        # holds every table, each read back row by row.
        def markdown_tables(text):
            tables, current = [], None
            for line in text.splitlines():
                if line.startswith("|"):
                    cells = [c.strip() for c in line.strip("|").split(" | ")]
                    if current is None:
                        current = [cells]
                        tables.append(current)
                    elif not all(set(c) <= set("-: ") for c in cells):
                        current.append(cells)
                else:
                    current = None
            return tables

        report = json.loads(run("report", self.report, "--json").stdout)
        table = list(csv.reader(io.StringIO(run("report", self.report, "--format", "csv").stdout)))
        self.assertEqual(table[0], ["physical_tile", "steps", "cycles", "time_us", "kind_share_percent.Exchange",
                                    "kind_share_percent.Compute", "kind_share_percent.Synchronization",
                                    "kind_share_percent.Idle"])
        self.assertEqual([[str(t["physical_tile"]), str(t["steps"]), str(t["cycles"])] for t in report["tiles"]],
                         [row[:3] for row in table[1:]])
        self.assertEqual([t["kind_share_percent"]["Compute"] for t in report["tiles"]],
                         [float(row[5]) for row in table[1:]])
        tiles, kernels, operations = markdown_tables(run("report", self.report, "--format", "markdown").stdout)
        self.assertEqual([row[:3] for row in tiles[1:]], [row[:3] for row in table[1:]])
        self.assertEqual([k["name"] for k in report["top_kernels"]], [row[0].replace("\\_", "_") for row in kernels[1:]])
        self.assertEqual(len(operations) - 1, len(report["top_operations"]))

        package = json.loads(run("inspect", self.pkg, "--json").stdout)
        table = list(csv.DictReader(io.StringIO(run("inspect", self.pkg, "--format", "csv").stdout)))
        # The JSON's tile rows: nested values as JSON, numbers as they are.
        self.assertEqual([{k: json.loads(v) for k, v in row.items()} for row in table], package["tiles"])
        markdown = run("inspect", self.pkg, "--format", "markdown").stdout
        self.assertIn("**Valid.**", markdown)
        sections = markdown_tables(markdown)
        lists = [package["tiles"], *(package["bindings"][d] for d in ("inputs", "outputs", "weights"))]
        self.assertEqual([len(t) - 1 for t in sections[:4]], [len(rows) for rows in lists])

        other = self.path("formats")
        run("example", "-o", other, "--tiles", "7", "--steps", "5")
        new = os.path.join(other, "app.vpkg")
        changes = json.loads(run("diff", self.pkg, new, "--json", expect=1).stdout)["changes"]
        table = list(csv.reader(io.StringIO(run("diff", self.pkg, new, "--format", "csv", expect=1).stdout)))
        # CSV holds the JSON's rows: its fields as the header, values as JSON has them.
        self.assertEqual(table[0], list(changes[0]))
        cell = lambda v: "" if v is None else v if isinstance(v, str) else json.dumps(v, separators=(",", ":"))
        self.assertEqual([[cell(v) for v in c.values()] for c in changes], table[1:])
        (rows,) = markdown_tables(run("diff", self.pkg, new, "--format", "markdown", expect=1).stdout)
        self.assertEqual(len(rows) - 1, len(changes))
        self.assertIn("No changes.", run("diff", self.pkg, self.pkg, "--format", "markdown").stdout)
        # Equal packages: the header alone (text mode reads "\r\n" as "\n").
        self.assertEqual(run("diff", self.pkg, self.pkg, "--format", "csv").stdout,
                         "change,what,id,occurrence,field,old,new\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)

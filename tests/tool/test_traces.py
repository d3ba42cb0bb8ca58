"""Traces followed as their viewers follow them, and the timeline picture."""
import base64
import gzip
import json
import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET

from support import NS, SUMMARY_TID, TRACE_DUMP, ToolTest, make_report, run


class Traces(ToolTest):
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

    def test_budget_and_window(self):
        """The size estimated before writing against the size written (both
        formats, a window, some tiles), the refusal past the budget, and a
        window of supersteps as the viewer follows it."""
        report = make_report(self.path("budget"), 40, 60)
        for name in ("whole.pftrace", "whole.json"):
            for extra in ([], ["--supersteps", "5-9"], ["--tiles", "3-30", "--supersteps", "0,19"]):
                with self.subTest(name=name, extra=extra):
                    trace = self.path(name)
                    run("trace", report, "-o", trace, *extra)
                    size = os.path.getsize(trace)
                    # A budget a byte short of the estimate is refused; the
                    # estimate is within 5 % of the trace written.
                    p = run("trace", report, "-o", self.path("refused-" + name), "--budget", "1K", *extra, expect=2)
                    self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                    self.assertIn("past the budget of 1 KiB (--budget), more than a trace viewer opens; write part of "
                                  "the run with --supersteps A-B or --tiles LIST, or raise --budget", p.stderr)
                    about = p.stderr.split("the trace would be about ")[1].split(",")[0]
                    value, unit = about.split()
                    estimate = float(value) * {"kB": 1e3, "MB": 1e6, "GB": 1e9}[unit]
                    self.assertLess(abs(estimate - size) / size, 0.05 + 0.5 / float(value), (about, size))
                    self.assertFalse(os.path.exists(self.path("refused-" + name)))
        # A budget above the trace writes it; sizes in bytes and with suffixes.
        run("trace", report, "-o", self.path("whole.json"))
        run("trace", report, "-o", self.path("fits.json"), "--budget", "2G")
        run("trace", report, "-o", self.path("fits.json"), "--budget", str(os.path.getsize(self.path("whole.json")) * 2))
        for bad in ("0", "12X", "1.5M", "-1", "M", "99999999999999999999", "1 M"):
            with self.subTest(budget=bad):
                p = run("trace", report, "-o", self.path("x.json"), "--budget", bad, expect=2)
                self.assertIn("is no size: write bytes, or a number with K, M or G (of 1024s), as 512M", p.stderr)
        # The window: every step of supersteps 5-9 on every tile, nothing
        # else, at the times of the whole run; the summary tracks whole.
        run("trace", report, "-o", self.path("window.json"), "--supersteps", "5-9")
        whole = self.viewer_slices(self.events(self.path("whole.json")))
        window = self.viewer_slices(self.events(self.path("window.json")))
        self.assertEqual(set(whole), set(window))
        for tid in whole:
            if tid >= SUMMARY_TID:
                self.assertEqual([s[:2] for s in window[tid]], [s[:2] for s in whole[tid]])
            else:
                expected = [s[:2] for s in whole[tid] if 5 <= s[2]["args"].get("phase", -1) <= 9 or
                            (s[3] > 0 and any(p[0] <= s[0] and s[1] <= p[1] and 5 <= p[2]["args"]["phase"] <= 9
                                              for p in whole[tid] if p[3] == 0))]
                self.assertEqual([s[:2] for s in window[tid]], expected)
                self.assertTrue(window[tid])
        run("trace", report, "-o", self.path("window.pftrace"), "--supersteps", "5-9")
        self.check_perfetto(self.path("window.pftrace"), self.path("window.json"))
        p = run("trace", report, "-o", self.path("x.json"), "--supersteps", "5-99", expect=2)
        self.assertIn("--supersteps: " + report + " has no superstep 99 (its supersteps: 0-19)", p.stderr)
        p = run("trace", report, "-o", self.path("x.json"), "--supersteps", "9-5", expect=2)
        self.assertIn("has the range '9-5', which does not ascend; write supersteps as 1,3,8-12", p.stderr)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)

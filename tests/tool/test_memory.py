"""Where each tile's memory goes: the tables, the gates, the pictures."""
import csv
import io
import json
import os
import struct
import unittest
import xml.etree.ElementTree as ET

from support import NS, ToolTest, run


class Memory(ToolTest):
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
        self.assertTrue(markdown[0].startswith("### Tile memory of "), markdown[0])
        table = [line for line in markdown if line.startswith("| ")]
        self.assertEqual(len(table), 2 + len(labels))
        self.assertTrue(all(line.endswith(" |") for line in table))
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


if __name__ == "__main__":
    unittest.main(verbosity=2)

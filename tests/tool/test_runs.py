"""Commands on runs: report, compare, imbalance, and their tables in every format."""
import csv
import io
import json
import os
import re
import unittest


from support import ToolTest, make_report, read_png, run


class Runs(ToolTest):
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

    def test_whatif(self):
        # The example runs in true lockstep, so the model fits it exactly, and
        # a run made slower projected back lands on the real faster run.
        for seed in ("21", "5"):
            base = make_report(self.path(f"whatif-{seed}"), 8, 60, seed=seed)
            plain = json.loads(run("whatif", base, "--json").stdout)["summary"]
            self.assertEqual(plain["model_cycles"], plain["run_cycles"])
            # Two kernels of compute and the exchange (as long on every tile).
            kernels = [k["name"] for k in json.loads(run("report", base, "--json").stdout)["top_kernels"]]
            kernels = [k for k in kernels if k not in ("barrier", "exchange_send")][:2] + ["exchange_send"]
            for kernel in kernels:
                with self.subTest(seed=seed, kernel=kernel):
                    slow = make_report(self.path(f"whatif-{seed}-{kernel}"), 8, 60, seed=seed, slow=f"{kernel}=20")
                    j = json.loads(run("whatif", slow, "--json", "--faster", f"{kernel}=16.666667").stdout)
                    s = j["summary"]
                    self.assertEqual(s["faster"], {kernel: 16.666667})
                    self.assertGreater(s["run_cycles"], plain["run_cycles"])
                    self.assertLess(abs(s["projected_cycles"] - plain["run_cycles"]) / plain["run_cycles"], 0.0005)
                    self.assertAlmostEqual(s["saving_cycles"], s["run_cycles"] - s["projected_cycles"], places=6)
                    self.assertAlmostEqual(s["saving_percent"], 100 * s["saving_cycles"] / s["run_cycles"])
        j = json.loads(run("whatif", base, "--json").stdout)
        rows = j["rows"]
        self.assertEqual(j["by"], "kernel")
        self.assertEqual([(r["saving_if_free_cycles"], r["key"]) for r in rows],
                         sorted(((r["saving_if_free_cycles"], r["key"]) for r in rows), key=lambda t: (-t[0], t[1])))
        for r in rows:
            self.assertLessEqual(r["critical_cycles"], r["cycles"])
            self.assertLessEqual(r["saving_if_free_cycles"], r["critical_cycles"])  # barriers never shrink
            self.assertAlmostEqual(r["saving_if_free_percent"], 100 * r["saving_if_free_cycles"] / plain["run_cycles"])
            # Free is --faster KEY=100 alone.
            alone = json.loads(run("whatif", base, "--json", "--faster", f"{r['key']}=100").stdout)["summary"]
            self.assertAlmostEqual(alone["saving_cycles"], r["saving_if_free_cycles"], places=6)
        self.assertNotIn("barrier", [r["key"] for r in json.loads(run("whatif", base, "--json", "--by", "kind").stdout)["rows"]])
        self.assertNotIn("Synchronization",
                         [r["key"] for r in json.loads(run("whatif", base, "--json", "--by", "kind").stdout)["rows"]])
        # The text answers the question, rounded for people.
        text = run("whatif", base).stdout
        top = rows[0]
        self.assertIn(f"Speed up {top['key']} first: if it took no time the run would be "
                      f"{round(top['saving_if_free_cycles'])} cycles ({top['saving_if_free_percent']:.1f}%) shorter; "
                      f"20% faster saves ", text)
        self.assertIn("the model fits the run exactly", text)
        self.assertEqual(len(json.loads(run("whatif", base, "--json", "--top", "2").stdout)["rows"]), 2)
        # What was asked is wrong: usage (2); the run is wrong: 1.
        for bad in ("nope=10", f"{top['key']}=0", f"{top['key']}=101", f"{top['key']}", "=5", f"{top['key']}=ten"):
            with self.subTest(faster=bad):
                self.assertIn("--faster", run("whatif", base, "--faster", bad, expect=2).stderr)
        run("whatif", base, "--by", "tile", expect=2)
        self.assertIn("not a profile report", run("whatif", self.pkg, expect=1).stderr)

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
        self.assertEqual(height, 40 + 1200 + 80 + 28)  # two lines under the legend say the cells merged
        late = json.loads(run("imbalance", big, "--by", "epoch", "--json").stdout)["stragglers"]
        plot_h = min(1472, 1200)
        red_rows = {(y - 40) * 1472 // plot_h for y in range(40, 40 + plot_h) if red in pixels[y]}
        for s in late[:3]:
            self.assertTrue(any(abs(t - s["tile"]) <= 2 for t in red_rows), (s, sorted(red_rows)[:20]))
        # A long run: supersteps merge into the picture's columns, and each
        # superstep's straggler still marks the column that holds it.
        long = make_report(self.path("heat-long"), 12, 6000)
        picture = self.path("heat-long.png")
        run("imbalance", long, "--by", "phase", "-o", picture)
        width, height, pixels = read_png(picture)
        self.assertEqual((width, height), (64 + 1600 + 24, 40 + 12 * 24 + 80 + 28))
        self.assertLess(os.path.getsize(picture), 2 << 20)
        rows = json.loads(run("imbalance", long, "--by", "phase", "--json").stdout)["rows"]
        for r in rows[::97]:
            x = 64 + r["key"] * 1600 // len(rows)
            marked = {(y - 40) // 24 for y in range(40, 40 + 12 * 24) if pixels[y][x] == red}
            self.assertIn(r["straggler_tile"], marked, r)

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
                          (["whatif", self.report], "rows"), (["whatif", self.report, "--by", "operation"], "rows"),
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
                 (["imbalance", self.report, "--by", "epoch"], "imbalance_cycles", 6),
                 (["whatif", self.report, "--top", "100"], "saving_if_free_cycles", 4)]
        for command, column, index in cases:
            with self.subTest(command=command[0]):
                rows = json.loads(run(*command, "--json").stdout)["rows"]
                markdown = run(*command, "--format", "markdown").stdout.splitlines()
                self.assertTrue(markdown[0].startswith("### "), markdown[0])
                # The main table: before any further table's heading.
                main = markdown[:next((i for i, line in enumerate(markdown) if line.startswith("####")), len(markdown))]
                self.assertEqual(len([line for line in main if line.startswith("| ")]), 2 + len(rows))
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

"""The command line: versions, usage errors, option values, what a newcomer reads."""
import os
import re
import unittest
import xml.etree.ElementTree as ET

from support import ToolTest, make_report, run


class CommandLine(ToolTest):
    def test_version(self):
        out = run("--version").stdout
        self.assertRegex(out, r"^vorn-package \d+\.\d+\.\d+\n$")
        self.assertIn("--version", run("--help").stdout)

    def test_the_manual_has_every_command_and_option_of_help(self):
        # The manual page is made from the command line --help describes: it
        # cannot fall behind, and this holds it to that.
        with open(os.environ["VORN_PACKAGE_MANUAL"], encoding="utf-8") as f:
            page = f.read()
        text = page.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")
        self.assertIn(run("--version").stdout.split()[1], page.splitlines()[0])
        listed = run("--help").stdout.split("Subcommands:\n")[1]
        commands = [line.split()[0] for line in listed.splitlines() if line.startswith("  ")]
        self.assertGreaterEqual(len(commands), 16)
        for command in commands:
            with self.subTest(command=command):
                self.assertIn(f".SS {command}\n", page)
                section = text.split(f".SS {command}\n")[1].split(".SS ")[0]
                help_text = run(command, "--help").stdout
                options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", help_text.split("Options:")[1]))
                options -= {"-h", "--help"}
                options = {o for o in options if re.search(rf"^\s+(?:-\w,)?{re.escape(o)}\b|,{re.escape(o)}\b",
                                                           help_text, re.M)}
                self.assertTrue(options or command == "validate", help_text)
                for option in options:
                    self.assertRegex(section, re.compile(rf"(^|[ ,]){re.escape(option)}\b", re.M), option)
                positionals = help_text.split("Positionals:")[1].split("Options:")[0] if "Positionals:" in help_text else ""
                for name in re.findall(r"^  ([A-Z_]+) ", positionals, re.M):
                    self.assertIn(name, section.split("\n")[1])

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
        self.assertIn('TRACE vorn_package: reconstructing tile image physical_tile=2 load_base="0x4c000" image_bytes=295616',  # to its last weight's end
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
        # An empty list is a list of nothing, not the whole run.
        for option, many in (("--tiles", "tiles"), ("--supersteps", "supersteps")):
            p = run("trace", self.report, option, "", "-o", self.path("selected.json"), expect=2)
            self.assertEqual(p.stderr, f"vorn-package: {option}: no {many} given\n")
        p = run("trace", self.report, "--tiles", "0-99999", "-o", self.path("selected.json"), expect=2)
        self.assertEqual(p.stderr, f"vorn-package: --tiles: {self.report} has no tile 99999 (its tiles: 0-5)\n")
        self.assertFalse(os.path.exists(self.path("selected.json")))
        run("trace", self.report, "--tiles", "0-1,3,5-5", "-o", self.path("selected.json"))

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


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Inputs rewritten in place (or shortened) while a command reads them. The
tool maps its inputs, so a rewrite reaches what it reads: each command must
end with "FILE: changed while being read" (exit 2) or, when the damage came
before it opened the file, the damaged file's error; never a signal, and
never an answer other than the file's."""
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from support import TOOL, make_report, run


def rewrite(path, rng, size):
    """Random bytes over part of the file, in place (as `dd conv=notrunc`),
    or the file shortened."""
    if rng.random() < 0.7:
        at = rng.randrange(0, max(size - 4096, 1))
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(os.urandom(min(rng.choice((8, 4096, 1 << 20, 16 << 20)), size - at)))
    else:
        os.truncate(path, rng.randrange(0, size))


class Races(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.report = make_report(cls.dir, 256, 300)
        cls.pkg = os.path.join(cls.dir, "app.vpkg")
        cls.out = os.path.join(cls.dir, "runtime_output.bin")
        cls.reference = os.path.join(cls.dir, "reference.npz")

    def path(self, name):
        return os.path.join(self.dir, name)

    def answer(self, args):
        p = subprocess.run([TOOL, *args], capture_output=True, text=True)
        return p.returncode, p.stdout

    def test_an_input_rewritten_after_it_was_checked(self):
        # The first input is opened and checked; the tool then waits for the
        # second (a FIFO) while the first is rewritten in place, so every
        # read of it afterwards meets other bytes.
        rng = random.Random(7)
        cases = [(["compare"], self.report, self.report, []),
                 (["diff"], self.pkg, self.pkg, []),
                 (["profile"], self.pkg, self.out, ["--clock-hz", "1000", "-o", self.path("never.vprof")]),
                 (["verify"], self.pkg, self.out, ["--reference", self.reference])]
        for command, first, second, rest in cases:
            for attempt in range(4):
                with self.subTest(command=command[0], attempt=attempt):
                    changing = self.path("changing" + os.path.splitext(first)[1])
                    shutil.copyfile(first, changing)
                    fifo = self.path("second.fifo")
                    if os.path.exists(fifo):
                        os.unlink(fifo)
                    os.mkfifo(fifo)
                    tool = subprocess.Popen([TOOL, *command, changing, fifo, *rest], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
                    with open(fifo, "wb") as writer, open(second, "rb") as data:
                        size = os.path.getsize(changing)
                        with open(changing, "r+b") as f:
                            f.seek(rng.randrange(0, size // 2))
                            f.write(os.urandom(size // 4))
                        writer.write(data.read())
                    stdout, stderr = tool.communicate(timeout=120)
                    self.assertEqual((tool.returncode, stdout, stderr),
                                     (2, "", f"vorn-package: {changing}: changed while being read\n"))
                    self.assertFalse(os.path.exists(self.path("never.vprof")))

    def test_rewrites_at_random_moments(self):
        # Every command that reads a report or a package, raced against a
        # rewrite or a truncation at a random moment of its run.
        html = self.path("page.html")
        commands = [
            (self.report, ["report", "{}"]), (self.report, ["whatif", "{}"]),
            (self.report, ["imbalance", "{}", "--json"]), (self.report, ["compare", self.report, "{}"]),
            (self.report, ["trace", "{}", "-o", self.path("t.json")]),
            (self.report, ["trace", "{}", "-o", self.path("t.pftrace")]),
            (self.report, ["timeline", "{}", "-o", self.path("t.svg")]),
            (self.report, ["html", "{}", "-o", html]),
            (self.pkg, ["inspect", "{}", "--json"]), (self.pkg, ["validate", "{}"]),
            (self.pkg, ["memory", "{}", "--by", "tile"]), (self.pkg, ["diff", self.pkg, "{}"]),
            (self.pkg, ["image", "{}", "--all", "-o", self.path("images")]),
            (self.pkg, ["tensors", "{}"]), (self.pkg, ["tensors", "{}", "-o", self.path("t.npz")]),
            (self.pkg, ["profile", "{}", self.out, "--clock-hz", "1000", "-o", self.path("p.vprof")]),
            (self.pkg, ["verify", "{}", self.out, "--reference", self.reference]),
            (self.pkg, ["html", self.report, "--package", "{}", "-o", html]),
        ]
        rng = random.Random(2026)
        races = 0
        outcomes = {}
        for original, template in commands:
            changing = self.path("changing" + os.path.splitext(original)[1])
            args = [changing if a == "{}" else a for a in template]
            shutil.copyfile(original, changing)
            # How long the command takes, and what it answers, on the file.
            started = time.monotonic()
            expected = self.answer(args)
            took = time.monotonic() - started
            for _ in range(12):
                shutil.copyfile(original, changing)
                size = os.path.getsize(changing)
                tool = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                time.sleep(rng.uniform(0, took * 1.1))
                rewrite(changing, rng, size)
                stdout, stderr = tool.communicate(timeout=300)
                races += 1
                with self.subTest(command=template[0], stderr=stderr):
                    self.assertIn(tool.returncode, (0, 1, 2), "ended by a signal or an unknown status")
                    outcome = "changed" if "changed while being read" in stderr else tool.returncode
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                    if tool.returncode == expected[0] and stdout == expected[1]:
                        continue  # done before the rewrite reached it
                    if stderr:
                        self.assertTrue(stderr.startswith("vorn-package: ") and stderr.count("\n") == 1, stderr)
                    if outcome != "changed":
                        # Damaged before it was opened: the answer must be the
                        # damaged file's own.
                        self.assertEqual((tool.returncode, stdout), self.answer(args))
        self.assertGreaterEqual(races, 200)
        # The rewrites reached the commands mid-read, not only before or after.
        self.assertGreater(outcomes.get("changed", 0), races // 4, outcomes)


if __name__ == "__main__":
    unittest.main()

"""Threads and progress: every output is the same bytes with one thread or
many, and a command shows no progress where nobody watches a terminal."""
import os
import pty
import subprocess
import unittest

from support import TOOL, ToolTest, run


class Jobs(ToolTest):
    def test_the_same_bytes_with_one_thread_and_many(self):
        directory = self.path("jobs")
        outputs = {}
        for jobs in ("1", "2", "5"):
            d = os.path.join(directory, jobs)
            run("-j", jobs, "example", "-o", d, "--tiles", "40", "--steps", "60")
            report = os.path.join(d, "run.vprof")
            run("profile", "--jobs", jobs, os.path.join(d, "app.vpkg"), os.path.join(d, "runtime_output.bin"),
                "--clock-hz", "1500000000", "-o", report)
            produced = {}
            for name in ("app.vpkg", "runtime_output.bin", "run.vprof"):
                with open(os.path.join(d, name), "rb") as f:
                    produced[name] = f.read()
            for command in (("report", report, "--json"), ("imbalance", report, "--json"),
                            ("whatif", report, "--json"), ("compare", report, report, "--json"),
                            ("validate", os.path.join(d, "app.vpkg"))):
                produced[command[0]] = run("-j", jobs, *command).stdout.replace(d, "DIR")
            run("-j", jobs, "trace", report, "-o", os.path.join(d, "t.pftrace"))
            run("-j", jobs, "imbalance", report, "-o", os.path.join(d, "heat.svg"))
            run("-j", jobs, "html", report, "--package", os.path.join(d, "app.vpkg"), "-o", os.path.join(d, "page.html"))
            for name in ("t.pftrace", "heat.svg", "page.html"):
                with open(os.path.join(d, name), "rb") as f:
                    produced[name] = f.read().replace(d.encode(), b"DIR")
            outputs[jobs] = produced
        for jobs in ("2", "5"):
            for name, value in outputs["1"].items():
                self.assertEqual(outputs[jobs][name], value, f"{name} with {jobs} threads")

    def test_jobs_is_a_whole_number_of_threads(self):
        for bad in ("0", "-1", "two", ""):
            p = run("-j", bad, "report", self.report, expect=2)
            self.assertIn("--jobs", p.stderr)

    def test_no_progress_in_a_pipe_nor_on_a_terminal_for_a_short_command(self):
        # In a pipe: stderr stays empty.
        p = run("report", self.report)
        self.assertEqual(p.stderr, "")
        # On a terminal, a command of well under a second shows nothing
        # either, and its output is unchanged.
        leader, follower = pty.openpty()
        try:
            q = subprocess.run([TOOL, "report", self.report], stdout=subprocess.PIPE, stderr=follower, text=True)
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if follower >= 0:
                os.close(follower)
            os.close(leader)
        self.assertEqual(q.returncode, 0)
        self.assertEqual(q.stdout, p.stdout)
        self.assertEqual(shown, b"")


if __name__ == "__main__":
    unittest.main()

"""Inputs that change or are no files, and outputs written whole or not at all."""
import json
import os
import pwd
import resource
import shutil
import signal
import stat
import struct
import subprocess
import time
import unittest


from support import TOOL, ToolTest, make_report, run


class Files(ToolTest):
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

    def test_output_names_are_escaped_on_the_terminal(self):
        # An -o path is echoed in each summary; a path holding an escape, a
        # bell or a direction control shows them escaped, as names from files.
        hostile = self.path("out\x1b[31m\x07\u202e")
        os.makedirs(hostile, exist_ok=True)
        shown = hostile.replace("\x1b", "\\x1b").replace("\x07", "\\x07").replace("\u202e", "\\u202e")
        commands = [["trace", self.report, "-o", os.path.join(hostile, "t.json")],
                    ["timeline", self.report, "-o", os.path.join(hostile, "t.svg")],
                    ["html", self.report, "-o", os.path.join(hostile, "p.html")],
                    ["tensors", self.pkg, "-o", os.path.join(hostile, "t.npz")],
                    ["profile", self.pkg, self.out, "--clock-hz", "1000", "-o", os.path.join(hostile, "r.vprof")],
                    ["image", self.pkg, "--tile", "0", "-o", os.path.join(hostile, "tile.bin")],
                    ["example", "-o", os.path.join(hostile, "demo"), "--tiles", "2", "--steps", "3"]]
        for command in commands:
            with self.subTest(command=command[0]):
                out = run(*command).stdout
                self.assertIn(shown, out)
                for raw in ("\x1b", "\x07", "\u202e"):
                    self.assertNotIn(raw, out)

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


if __name__ == "__main__":
    unittest.main(verbosity=2)

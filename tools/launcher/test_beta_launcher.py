#!/usr/bin/python3
"""Tests of the reference launcher's reading of beta-guard's output.

Usage: test_beta_launcher.py [STDERR_FILE]

STDERR_FILE holds the standard error of a real `beta-guard stage` run that
staged at least one file; the end-to-end test of the launcher makes one and
passes it here. Without it the test of real output is skipped.
"""

import io
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import beta_launcher as bl  # noqa: E402

REAL_STDERR = None


class RealOutput(unittest.TestCase):
    def setUp(self):
        if REAL_STDERR is None:
            self.skipTest("no captured beta-guard output given")
        self.lines = Path(REAL_STDERR).read_text(encoding="utf-8").splitlines(keepends=True)

    def test_every_line_of_a_real_run_parses_to_its_own_members(self):
        self.assertGreater(len(self.lines), 3)
        for line in self.lines:
            report = bl.parse_progress_line(line)
            self.assertIsNotNone(report, line)
            data = json.loads(line[len(bl.PREFIX):])
            self.assertEqual(report.phase, data["Phase"])
            self.assertEqual(report.message, data["Message"])
            if "TotalBytes" in data:
                self.assertEqual(report.total_bytes, data["TotalBytes"])
                self.assertEqual(report.downloaded_bytes, data["DownloadedBytes"])
                self.assertEqual(report.current_file_path, data["CurrentFilePath"])
                self.assertEqual(report.session_downloaded_bytes, data["SessionDownloadedBytes"])

    def test_a_real_run_goes_from_phase_0_to_phase_6_through_downloads(self):
        reports = [bl.parse_progress_line(line) for line in self.lines]
        self.assertEqual(reports[0], bl.ProgressLine(0, "Checking signed update metadata..."))
        self.assertEqual(reports[0].total_bytes, 0)
        self.assertEqual(reports[-1].phase, 6)
        self.assertEqual(reports[-1].downloaded_bytes, reports[-1].total_bytes)
        self.assertIn(4, {r.phase for r in reports})
        # A file's own line has the file, and the view draws it without error.
        view = bl.ProgressView(_console())
        for r in reports:
            view.show(r)


def _console():
    from rich.console import Console

    return Console(file=io.StringIO(), width=120)


class Parser(unittest.TestCase):
    def test_lines_that_are_no_progress_report(self):
        for line in [
            "",
            "Invalid downloaded file\n",
            "VTO_PROGRESS",
            "VTO_PROGRESS {",
            "VTO_PROGRESS []",
            'VTO_PROGRESS {"Message": "no phase"}',
            'VTO_PROGRESS {"Phase": true}',
            'VTO_PROGRESS {"Phase": 4.0}',
            'VTO_PROGRESS {"Phase": 4, "DownloadedBytes": "1"}',
            'VTO_PROGRESS {"Phase": 4, "TotalBytes": false}',
            'vto_progress {"Phase": 4}',
            ' VTO_PROGRESS {"Phase": 4}',
        ]:
            with self.subTest(line=line):
                self.assertIsNone(bl.parse_progress_line(line))

    def test_line_ends_and_escapes(self):
        line = ('VTO_PROGRESS {"Phase": 4, "TotalFiles": 2, "FileIndex": 1, "CurrentFilePath": "Data/Op\\u00e7\\u00f5es.txt",'
                ' "DownloadedBytes": 5, "TotalBytes": 9, "SessionDownloadedBytes": 3, "CurrentFileBytes": 5,'
                ' "CurrentFileTotalBytes": 7, "Message": ""}')
        expected = bl.ProgressLine(4, "", 2, 1, "Data/Opções.txt", 5, 9, 3, 5, 7)
        for end in ["", "\n", "\r\n"]:
            with self.subTest(end=repr(end)):
                self.assertEqual(bl.parse_progress_line(line + end), expected)
        self.assertEqual(expected.text, "Downloading")


class Meter(unittest.TestCase):
    def test_rate_over_the_window_of_network_bytes(self):
        now = [0.0]
        meter = bl.RateMeter(window=5.0, clock=lambda: now[0])
        self.assertIsNone(meter.rate())
        for t, b in [(0, 0), (1, 100), (2, 300), (10, 300 + 8 * 50)]:
            now[0] = t
            meter.add(b)
        # The samples older than five seconds are gone but the last two.
        self.assertAlmostEqual(meter.rate(), 50.0)

    def test_formatting(self):
        self.assertEqual(bl.human_bytes(512), "512 B")
        self.assertEqual(bl.human_bytes(1536), "1.5 KiB")
        self.assertEqual(bl.human_bytes(3 * 1024 ** 3), "3.0 GiB")
        self.assertEqual(bl.human_duration(3661.4), "1:01:01")


class Handoff(unittest.TestCase):
    def test_only_the_launchers_own_file_asks_for_a_handoff(self):
        for changed, expected in [
            (["VTO Launcher.exe"], True),
            (["vto.exe", "vto launcher.EXE"], True),
            (["vto.exe", "Data/VTO Launcher.exe"], False),
            (["VTO Launcher.exe.bak"], False),
            ([], False),
        ]:
            with self.subTest(changed=changed):
                self.assertEqual(bl.replaces_launcher(changed), expected)

    def test_own_start_time_is_field_22_of_its_stat(self):
        stat = Path("/proc/self/stat").read_text()
        self.assertEqual(bl.own_start_time(), int(stat[stat.rindex(")") + 1:].split()[19]))

    def test_the_newest_started_worker_is_reported(self):
        import os
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            client = Path(tmp)
            said = []
            self.assertEqual(bl.report_handoff(client, said.append), 0)
            self.assertEqual(said, ["No update was handed over"])
            workers = client / ".launcher" / "workers"
            cases = [
                ("worker-a", {"state": "activated", "backup": "None", "version": 7}, 0,
                 "Update activated: version 7"),
                ("worker-b", {"state": "failed", "error": "Launcher changed before restart"}, 2,
                 "Update failed: Launcher changed before restart"),
                ("worker-c", None, 2, "The update worker stopped before installing (worker-c)"),
            ]
            for stamp, (name, result, status, text) in enumerate(cases, start=1):
                with self.subTest(name=name):
                    (workers / name).mkdir(parents=True)
                    ready = workers / name / "ready.json"
                    ready.write_text('{"state": "waiting-for-launcher", "pid": 1}')
                    os.utime(ready, ns=(stamp * 10**9, stamp * 10**9))
                    if result is not None:
                        (workers / name / "result.json").write_text(json.dumps(result))
                    # A directory without a ready marker was never started.
                    (workers / f"worker-z{stamp}").mkdir()
                    said = []
                    self.assertEqual(bl.report_handoff(client, said.append), status)
                    self.assertEqual(said, [text])


class RunsDirectly(unittest.TestCase):
    def test_the_launcher_runs_as_a_program_whatever_python3_is_on_the_path(self):
        launcher = Path(__file__).resolve().parent / "beta_launcher.py"
        self.assertTrue(os.access(launcher, os.X_OK), "beta_launcher.py is not executable")
        # The interpreter Debian's python3-rich is installed for, not the
        # first python3 on PATH.
        self.assertEqual(launcher.read_text(encoding="utf-8").splitlines()[0], "#!/usr/bin/python3")
        with tempfile.TemporaryDirectory() as tmp:
            fake = Path(tmp) / "python3"
            fake.write_text("#!/bin/sh\nexit 9\n")
            fake.chmod(0o755)
            env = dict(os.environ, PATH=tmp + os.pathsep + os.environ.get("PATH", ""))
            done = subprocess.run([str(launcher), "--help"], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("usage:", done.stdout)


class Interrupt(unittest.TestCase):
    def test_ctrl_c_passes_the_signal_on_waits_and_ends_in_one_line(self):
        launcher = Path(__file__).resolve().parent / "beta_launcher.py"
        with tempfile.TemporaryDirectory() as tmp:
            marks = Path(tmp)
            # A stand-in for beta-guard that says when it starts, and on
            # SIGINT takes a moment to finish before it records its end.
            program = marks / "program"
            program.write_text(
                "#!/usr/bin/python3\n"
                "import pathlib, signal, sys, time\n"
                f"marks = pathlib.Path({str(marks)!r})\n"
                "def stop(*_):\n"
                "    (marks / 'interrupted').touch()\n"
                "    time.sleep(0.5)\n"
                "    (marks / 'ended').touch()\n"
                "    sys.exit(130)\n"
                "signal.signal(signal.SIGINT, stop)\n"
                "(marks / 'started').touch()\n"
                "for _ in range(400):  # it ends by itself should no signal come\n"
                "    time.sleep(0.05)\n")
            program.chmod(0o755)
            proc = subprocess.Popen([str(launcher), "stage", "--client", tmp, "--state", tmp, "--program",
                                     str(program), "--stage-only"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            while not (marks / "started").exists() and proc.poll() is None:
                time.sleep(0.02)
            # The launcher alone is interrupted: it must pass the signal on.
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate()
            self.assertEqual(proc.returncode, 130, err)
            self.assertTrue((marks / "interrupted").exists())
            self.assertTrue((marks / "ended").exists(), "the launcher did not wait for the program")
        self.assertEqual(out.count("Staging interrupted; run it again to resume"), 1, out)
        self.assertNotIn("Traceback", err)
        self.assertNotIn("Traceback", out)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        REAL_STDERR = sys.argv.pop(1)
    unittest.main()

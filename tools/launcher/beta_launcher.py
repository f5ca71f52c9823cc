#!/usr/bin/python3
"""Reference launcher: drives `beta-guard stage` and `activate`, and shows the progress.

This is the part of a game launcher that talks to beta-guard, kept small
enough to read in one sitting:

* run `beta-guard stage --client DIR --state DIR` as a console process;
* read its standard error line by line: a line "VTO_PROGRESS {json}" is a
  progress report, drawn here as a live bar (phase message, percentage,
  bytes done and total, transfer rate, time left, current file); any other
  line is text of the program, the last one being its failure message;
* read its standard output, which holds exactly one JSON document (the
  CommandResult) when the run succeeds;
* after a successful stage with files to install, run `beta-guard activate
  --staged <StagedDirectory>`: at once with --yes, after a yes at the prompt
  when standard input is a terminal, never with --stage-only or when nobody
  can be asked;
* when the release replaces this launcher itself (or with --handoff), hand
  the installation to a worker instead: copy beta-guard into a new
  `.launcher/workers/worker-<32 hex>/`, start the copy with `handoff`, this
  process's id and start time and its `ready.json`, wait for that marker and
  exit; the worker installs once this process has ended and starts the
  launcher again, with no arguments, in the client directory;
* started with no arguments, report what the last worker left in its
  `result.json`: "activated" with the version, or "failed" with the error;
* exit with the program's own status: 0 on success, 2 on any failure.

The progress lines only inform; what gets installed is decided by
beta-guard's signature and hash checks, never by this program.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Callable, Optional

PREFIX = "VTO_PROGRESS "

# What a phase is doing when its line carries no message of its own.
PHASE_TEXT = {
    0: "Checking signed update metadata...",
    3: "Checking changed files...",
    4: "Downloading",
    5: "Verifying",
    6: "Preparing installation and launcher restart...",
}


@dataclass(frozen=True)
class ProgressLine:
    """One progress report. The phase-0 line has only Phase and Message; the
    counters then read 0 and the path "".
    """

    phase: int
    message: str = ""
    total_files: int = 0
    file_index: int = 0
    current_file_path: str = ""
    downloaded_bytes: int = 0
    total_bytes: int = 0
    session_downloaded_bytes: int = 0
    current_file_bytes: int = 0
    current_file_total_bytes: int = 0

    @property
    def text(self) -> str:
        """The message, or what the phase is doing when there is none."""
        return self.message or PHASE_TEXT.get(self.phase, f"Phase {self.phase}")


_FIELDS = {
    "Message": ("message", str),
    "TotalFiles": ("total_files", int),
    "FileIndex": ("file_index", int),
    "CurrentFilePath": ("current_file_path", str),
    "DownloadedBytes": ("downloaded_bytes", int),
    "TotalBytes": ("total_bytes", int),
    "SessionDownloadedBytes": ("session_downloaded_bytes", int),
    "CurrentFileBytes": ("current_file_bytes", int),
    "CurrentFileTotalBytes": ("current_file_total_bytes", int),
}


def parse_progress_line(line: str) -> Optional[ProgressLine]:
    """Returns the report of a "VTO_PROGRESS {json}" line (with or without its
    line end), or None for any other line, a malformed one included: a
    launcher shows progress, it never fails because of it.
    """
    line = line.rstrip("\r\n")
    if not line.startswith(PREFIX):
        return None
    try:
        data = json.loads(line[len(PREFIX):])
    except ValueError:
        return None
    if not isinstance(data, dict) or type(data.get("Phase")) is not int:
        return None
    values = {"phase": data["Phase"]}
    for member, (name, kind) in _FIELDS.items():
        if member in data:
            value = data[member]
            # bool is an int in Python; a count never is one.
            if type(value) is not kind:
                return None
            values[name] = value
    return ProgressLine(**values)


class RateMeter:
    """Bytes per second received over the network, over the last few seconds
    of reports (SessionDownloadedBytes, so bytes reused from disk or saved by
    an earlier run do not count as speed).
    """

    def __init__(self, window: float = 5.0, clock: Callable[[], float] = time.monotonic):
        self._window = window
        self._clock = clock
        self._samples: deque[tuple[float, int]] = deque()

    def add(self, session_bytes: int) -> None:
        now = self._clock()
        self._samples.append((now, session_bytes))
        while len(self._samples) > 2 and now - self._samples[0][0] > self._window:
            self._samples.popleft()

    def rate(self) -> Optional[float]:
        if len(self._samples) < 2:
            return None
        (t0, b0), (t1, b1) = self._samples[0], self._samples[-1]
        return (b1 - b0) / (t1 - t0) if t1 > t0 else None


def human_bytes(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} GiB"


def human_duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}"


class ProgressView:
    """The live bar, drawn with rich on the given console."""

    def __init__(self, console):
        from rich.progress import BarColumn, DownloadColumn, Progress, TaskProgressColumn, TextColumn

        self._progress = Progress(
            TextColumn("{task.description}", markup=False),
            BarColumn(),
            TaskProgressColumn(),
            DownloadColumn(binary_units=True),
            TextColumn("{task.fields[rate]}"),
            TextColumn("{task.fields[eta]}"),
            TextColumn("{task.fields[file]}", style="cyan", markup=False),
            console=console,
            refresh_per_second=8,
        )
        self._task = self._progress.add_task(PHASE_TEXT[0], total=None, rate="", eta="", file="")
        self._meter = RateMeter()

    def __enter__(self) -> "ProgressView":
        self._progress.start()
        return self

    def __exit__(self, *exc) -> None:
        self._progress.stop()

    def show(self, p: ProgressLine) -> None:
        self._meter.add(p.session_downloaded_bytes)
        rate = self._meter.rate() if p.phase in (4, 5) else None
        remaining = max(p.total_bytes - p.downloaded_bytes, 0)
        eta = f"{human_duration(remaining / rate)} left" if rate and remaining else ""
        file = ""
        if p.current_file_path:
            file = f"{p.file_index}/{p.total_files} {p.current_file_path}"
        if p.phase == 0:
            total, completed = None, 0
        elif p.phase == 6:
            # Nothing left to fetch: a full bar even when there was nothing to.
            total, completed = max(p.total_bytes, 1), max(p.total_bytes, 1)
        else:
            total, completed = max(p.total_bytes, 1), min(p.downloaded_bytes, max(p.total_bytes, 1))
        self._progress.update(
            self._task,
            description=p.text,
            total=total,
            completed=completed,
            rate=f"{human_bytes(rate)}/s" if rate else "",
            eta=eta,
            file=file,
        )


@dataclass
class StageOutcome:
    status: int
    result: Optional[dict]  # the CommandResult, on success
    failure: str            # the last line of the program's other text, on failure


class StagingInterrupted(Exception):
    """Staging was interrupted (Ctrl-C); the program has ended."""


def stop_on_interrupt(proc: subprocess.Popen) -> None:
    """Passes an interrupt on to `proc` and waits for it to end: it keeps what
    it staged, and a later run resumes from there. A further Ctrl-C while it
    finishes is passed on too."""
    while True:
        try:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            proc.wait()
            return
        except KeyboardInterrupt:
            continue


def run_stage(program: str, client: str, state: str, on_progress: Callable[[ProgressLine], None],
              on_text: Callable[[str], None] = lambda _line: None) -> StageOutcome:
    """Runs `program stage` and feeds its progress reports to `on_progress`
    and its other standard-error lines to `on_text` as they arrive. Raises
    StagingInterrupted, once the program has ended, on Ctrl-C.
    """
    command = [program, "stage", "--client", client, "--state", state]
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          encoding="utf-8", errors="replace") as proc:
        out: list[str] = []
        # Standard output is read beside standard error, so that a large
        # result never blocks the program while this loop waits on the other.
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True)
        reader.start()
        failure = ""
        try:
            for line in proc.stderr:
                report = parse_progress_line(line)
                if report is not None:
                    on_progress(report)
                elif line.strip():
                    failure = line.rstrip("\r\n")
                    on_text(failure)
            status = proc.wait()
        except KeyboardInterrupt:
            stop_on_interrupt(proc)
            reader.join()
            raise StagingInterrupted() from None
        reader.join()
    result = None
    if status == 0:
        result = json.loads("".join(out))
    return StageOutcome(status, result, failure)


def run_activate(program: str, client: str, state: str, staged: str) -> StageOutcome:
    """Runs `program activate` on the candidate `staged`; it writes no progress."""
    command = [program, "activate", "--client", client, "--state", state, "--staged", staged]
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, encoding="utf-8",
                          errors="replace")
    lines = [line for line in proc.stderr.splitlines() if line.strip()]
    result = json.loads(proc.stdout) if proc.returncode == 0 else None
    return StageOutcome(proc.returncode, result, lines[-1] if lines else "")


def changed_files(staged_directory: str) -> list[str]:
    """The release paths the candidate holds, from its finished marker."""
    try:
        marker = json.loads(Path(staged_directory, "update.json").read_text(encoding="utf-8"))
        return list(marker.get("changed", []))
    except (OSError, ValueError):
        return []


LAUNCHER_KEY = "vto launcher.exe"
WORKERS = Path(".launcher", "workers")


def replaces_launcher(changed: list[str]) -> bool:
    """Whether the staged files include this launcher's own executable (the
    release path "VTO Launcher.exe" in any letter case)."""
    return any(path.casefold() == LAUNCHER_KEY for path in changed)


def own_start_time() -> int:
    """This process's start time as beta-guard's `--parent-start` wants it.

    Linux: field 22 of /proc/self/stat, the clock ticks between the system's
    boot and this process's start (the command name in field 2 may hold
    spaces, so fields are counted after its closing parenthesis). Windows
    would pass the creation FILETIME of GetProcessTimes instead.
    """
    stat = Path("/proc/self/stat").read_text(encoding="ascii", errors="replace")
    return int(stat[stat.rindex(")") + 2:].split()[19])


def start_handoff(program: str, client: str, state: str, staged: str,
                  wait_limit: float = 120.0, poll: float = 0.05) -> tuple[bool, str]:
    """Starts a worker copy of `program` that installs `staged` once this
    process has ended; returns (True, worker directory) once the worker says it
    is waiting, or (False, reason) when it ended first or never said so.
    """
    source = shutil.which(program) or program
    # The worker finds itself by the kernel's path of its own program, so
    # every path it is given is absolute and free of "." and "..".
    client, state, staged = (os.path.abspath(p) for p in (client, state, staged))
    workers = Path(client, WORKERS)
    workers.mkdir(parents=True, exist_ok=True)
    worker = workers / f"worker-{uuid.uuid4().hex}"
    worker.mkdir()
    copy = worker / Path(source).name
    # A full copy, never a link: the worker refuses a hard-linked program.
    shutil.copyfile(source, copy)
    shutil.copymode(source, copy)
    ready = worker / "ready.json"
    command = [str(copy), "handoff", "--client", client, "--state", state, "--staged", staged,
               "--parent-pid", str(os.getpid()), "--parent-start", str(own_start_time()), "--ready", str(ready)]
    # Its own session, so that closing this terminal or a Ctrl-C here does not
    # end the worker with this process; its messages still reach the console.
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + wait_limit
    while not ready.exists():
        if proc.poll() is not None:
            return False, f"the worker ended with status {proc.returncode} before it was ready"
        if time.monotonic() > deadline:
            return False, "the worker did not say it was ready"
        time.sleep(poll)
    return True, str(worker)


def last_handoff(client: Path) -> Optional[tuple[Path, Optional[dict]]]:
    """The newest worker directory with a ready marker, and its result (None
    when the worker stopped before installing), or None when there is none."""
    workers = client / WORKERS
    if not workers.is_dir():
        return None
    started = [d for d in workers.iterdir() if d.name.startswith("worker-") and (d / "ready.json").is_file()]
    if not started:
        return None
    newest = max(started, key=lambda d: (d / "ready.json").stat().st_mtime_ns)
    try:
        return newest, json.loads((newest / "result.json").read_text(encoding="utf-8"))
    except FileNotFoundError:
        return newest, None


def report_handoff(client: Path, say: Callable[[str], None]) -> int:
    """Reports the last handoff's result; returns the exit status."""
    found = last_handoff(client)
    if found is None:
        say("No update was handed over")
        return 0
    worker, result = found
    if result is None:
        say(f"The update worker stopped before installing ({worker.name})")
        return 2
    if result.get("state") == "activated":
        say(f"Update activated: version {result.get('version')}")
        return 0
    say(f"Update failed: {result.get('error', '?')}")
    return 2


def default_program() -> str:
    return os.environ.get("BETA_GUARD", "beta-guard")


def main(argv: Optional[list[str]] = None, stdout: IO[str] = sys.stdout) -> int:
    parser = argparse.ArgumentParser(description="Stage the signed release for a game client with beta-guard, then install it.")
    parser.add_argument("action", nargs="?", default="stage", choices=["stage"])
    parser.add_argument("--client", required=True, help="the game client directory")
    parser.add_argument("--state", required=True, help="beta-guard's state directory")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--yes", action="store_true", help="install the staged release without asking")
    choice.add_argument("--stage-only", action="store_true", help="stage, and never install")
    parser.add_argument("--handoff", action="store_true",
                        help="install through a worker that restarts the launcher, even when it is not replaced")
    parser.add_argument("--program", default=default_program(),
                        help="the beta-guard program (default: $BETA_GUARD or beta-guard on PATH)")
    if argv is None:
        argv = sys.argv[1:]
    if not argv:
        # Started again by a handoff worker: in the client directory, with no
        # arguments. A script started from a descriptor is named /dev/fd/N
        # and that descriptor stays open: it is closed here.
        if sys.argv and sys.argv[0].startswith("/dev/fd/"):
            try:
                os.close(int(sys.argv[0][len("/dev/fd/"):]))
            except (ValueError, OSError):
                pass
        return report_handoff(Path.cwd(), lambda text: print(text, file=stdout, flush=True))
    args = parser.parse_args(argv)

    from rich.console import Console
    from rich.markup import escape

    console = Console(file=stdout, highlight=False)
    # Paths and messages stay whole on one line, for eyes and for scripts.
    say = lambda text: console.print(text, soft_wrap=True)
    try:
        with ProgressView(console) as view:
            outcome = run_stage(args.program, args.client, args.state, view.show)
    except OSError as error:
        say(f"[bold red]Cannot run {escape(args.program)}:[/] {escape(str(error))}")
        return 2
    except StagingInterrupted:
        say("Staging interrupted; run it again to resume")
        return 130

    if outcome.status != 0:
        say(f"[bold red]Staging failed[/] (status {outcome.status}): {escape(outcome.failure)}")
        return outcome.status
    result = outcome.result
    manifest = result.get("Manifest", {})
    staged = result["StagedDirectory"]
    changed = changed_files(staged)
    say(f"[bold green]Staged[/] {manifest.get('Channel', '?')} version {manifest.get('Version', '?')}: "
                  f"{len(changed)} file{'s' if len(changed) != 1 else ''} to install")
    for path in changed:
        say(f"  {escape(path)}")
    say(f"Candidate: {escape(staged)}")
    if not changed or args.stage_only:
        return 0
    if not args.yes:
        if not sys.stdin.isatty():
            say("Not installed: nobody to ask (use --yes to install without asking)")
            return 0
        if input("Install it now? [y/N] ").strip().lower() not in ("y", "yes"):
            say("Not installed")
            return 0
    if args.handoff or replaces_launcher(changed):
        ok, detail = start_handoff(args.program, args.client, args.state, staged)
        if not ok:
            say(f"[bold red]Handoff failed[/]: {escape(detail)}")
            return 2
        say(f"Handing the installation to {escape(detail)}; the launcher restarts when it is done")
        return 0
    installed = run_activate(args.program, args.client, args.state, staged)
    if installed.status != 0:
        say(f"[bold red]Installation failed[/] (status {installed.status}): {escape(installed.failure)}")
        return installed.status
    say(f"[bold green]Installed[/] {manifest.get('Channel', '?')} version {manifest.get('Version', '?')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

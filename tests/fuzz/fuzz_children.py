"""Cases run in forked children with a time and a memory limit, for the
fuzzers whose cases are programs over _lintara (argument_fuzz.py,
signal_fuzz.py, thread_fuzz.py).

`Children(workers, memory_mb, scratch).run(cases, child, time_limit,
on_end)` forks a child per case, at most `workers` at once. The child gets
model_fuzz.limit_child's settings (default SIGINT and SIGTERM, no core
file, an address-space limit of the parent's size plus `memory_mb` outside
the sanitizer), its standard output and error go to a file, and it calls
`child(case, fd)`, which reports JSON lines to the parent with
model_fuzz.send and leaves by os._exit. The parent kills a child that runs
longer than `time_limit(case)` seconds (with `idle=True`: that long since
its last message, for a child that reports as it goes), and under the
sanitizer one whose resident size passes `memory_mb`, and calls
`on_end(case, ended)` with how it ended (`Ended`). `abnormal_end(ended, stage, asan)` says whether that
was a crash, a hang or out of memory.

The time limit bounds the work a case tests, not the making of its inputs
or the checking of its results: a child sends {"clock": "off"} (in any
message) before such a stretch and {"clock": "on"} after it, and only the
time on the clock counts towards the limit (tests/python/child_clock.py,
which also bounds a stretch off the clock).
"""

from __future__ import annotations

import collections
import json
import os
import select
import signal
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable

from model_fuzz import (ASAN_OOM_PATTERNS, SANITIZER_PATTERNS, fork_child, limit_child, send,
                        status_bytes)

sys.path.insert(1, str(Path(__file__).resolve().parents[1] / "python"))
from child_clock import Clock  # noqa: E402

# Lines of standard error that say the process aborted.
ABORT_PATTERNS = ("Critical nanobind error", "terminate called", "Fatal Python error")


@dataclass
class Ended:
    """How a child ended: its messages (the JSON lines it sent, in order),
    its wait status, why the parent killed it ("hang", "oom" or None), the
    tail of its standard output and error, its seconds."""
    messages: list[dict] = field(default_factory=list)
    status: int = 0
    killed: str | None = None
    stderr: str = ""
    seconds: float = 0.0

    @property
    def signal(self) -> int:
        return os.WTERMSIG(self.status) if os.WIFSIGNALED(self.status) else 0

    @property
    def exit_code(self) -> int:
        return os.WEXITSTATUS(self.status) if os.WIFEXITED(self.status) else -1


def first_matching(text: str, patterns: tuple[str, ...]) -> str | None:
    """The first line of `text` that holds one of the patterns."""
    return next((line for line in text.splitlines() if any(p in line for p in patterns)), None)


def abnormal_end(ended: Ended, stage: str, asan: bool,
                 finished: bool = True) -> tuple[str, str] | None:
    """(outcome, message) when the child did not end as a child should
    (`finished`: it sent its last report and left with status 0): "hang" or
    "oom" when the parent killed it, "oom" for SIGKILL (the kernel's) or the
    sanitizer's allocator, "crash" for another signal, a sanitizer report or
    a child that left without finishing, "fuzzer_error" (or "oom" for a
    MemoryError) for a child that left with status 3 after sending
    {"fuzzer_error": message, "memory": bool} last; None otherwise. `stage`
    is where it was, for the message."""
    if ended.killed:
        limit = "time limit" if ended.killed == "hang" else "memory limit"
        return ended.killed, f"{limit} at {stage}"
    stderr = ended.stderr
    if ended.signal:
        abort = first_matching(stderr, ABORT_PATTERNS)
        message = f"signal {signal.Signals(ended.signal).name} at {stage}"
        return ("oom" if ended.signal == signal.SIGKILL else "crash",
                message + (f": {abort[:200]}" if abort else ""))
    sanitizer = first_matching(stderr, SANITIZER_PATTERNS)
    if sanitizer is not None:
        return "crash", f"{sanitizer.strip()[:200]} at {stage}"
    if ended.exit_code == 3 and ended.messages and "fuzzer_error" in ended.messages[-1]:
        # The child's code failed, and said so (out of memory where it says that).
        last = ended.messages[-1]
        return ("oom" if last.get("memory") else "fuzzer_error"), last["fuzzer_error"]
    if not finished or ended.exit_code != 0:
        # (A sanitizer's allocation warning counts only here: CPython survives
        # the allocations it refuses, such as a length hint of 2^40, by itself.)
        if asan and any(p in stderr for p in ASAN_OOM_PATTERNS):
            return "oom", f"sanitizer: out of memory at {stage}"
        return "crash", f"exit code {ended.exit_code} at {stage}"
    return None


def clock_lines(clock: Clock, read: list, buffer: bytearray, now: float) -> None:
    """Gives `clock` the complete lines of `buffer` from `read[0]` on, and
    moves `read[0]` past them."""
    end = buffer.rfind(b"\n")
    if end >= read[0]:
        for line in bytes(buffer[read[0]:end]).split(b"\n"):
            clock.note(line, now)
        read[0] = end + 1


def drain(fd: int, buffer: bytearray) -> None:
    while True:
        try:
            chunk = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            return
        if not chunk:
            return
        buffer.extend(chunk)


def parse_messages(buffer: bytes) -> list[dict]:
    messages = []
    for line in buffer.decode("ascii", "replace").splitlines():
        try:
            messages.append(json.loads(line))
        except json.JSONDecodeError:
            pass
    return messages


class Children:
    """Forks a child per case, at most `workers` at once."""

    def __init__(self, workers: int, memory_mb: int, scratch: Path):
        self.workers, self.scratch = workers, scratch
        self.asan = os.environ.get("LINTARA_FUZZ_ASAN") == "1"
        self.address_limit = None if self.asan else status_bytes("VmSize") + (memory_mb << 20)
        self.rss_limit = (memory_mb << 20) + (status_bytes("VmRSS") if self.asan else 0)
        self.started = 0

    def _fork(self, case: Any, child: Callable[[Any, int], None], stderr_path: Path) -> tuple:
        address_limit = self.address_limit

        def body(fd: int) -> None:
            try:
                limit_child(address_limit)
                out = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(out, 1)
                os.dup2(out, 2)
                os.close(out)
                child(case, fd)
            finally:
                os._exit(3)

        return fork_child(body)

    def run(self, cases: Iterable, child: Callable[[Any, int], None],
            time_limit: Callable[[Any], float], on_end: Callable[[Any, Ended], None],
            idle: bool = False) -> None:
        running: dict[int, tuple[Any, int, bytearray, float, Path]] = {}
        heard: dict[int, float] = {}  # read end -> when the child last sent something
        clocks: dict[int, tuple[Clock, list]] = {}  # read end -> the child's clock, bytes read
        pending = iter(cases)
        exhausted = False
        while True:
            while not exhausted and len(running) < self.workers:
                case = next(pending, None)
                if case is None:
                    exhausted = True
                    break
                self.started += 1
                stderr_path = self.scratch / f"child-{os.getpid()}-{self.started}.err"
                pid, read_fd = self._fork(case, child, stderr_path)
                running[pid] = (case, read_fd, bytearray(), time.monotonic(), stderr_path)
                clocks[read_fd] = (Clock(running[pid][3]), [0])
            if not running:
                return
            fds = {entry[1]: entry[2] for entry in running.values()}
            try:
                readable, _, _ = select.select(list(fds), [], [], 0.02)
            except InterruptedError:
                readable = []
            now = time.monotonic()
            for fd in readable:
                drain(fd, fds[fd])
                heard[fd] = now
                clock_lines(*clocks[fd], fds[fd], now)
            for pid, (case, fd, buffer, started, stderr_path) in list(running.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                killed = None
                if not done:
                    if idle:
                        hung = now - max(started, heard.get(fd, started)) > time_limit(case)
                    else:
                        hung = clocks[fd][0].over(now, time_limit(case))
                    if hung:
                        killed = "hang"
                    elif self.asan and status_bytes("VmRSS", pid) > self.rss_limit:
                        killed = "oom"
                    if not killed:
                        continue
                    os.kill(pid, signal.SIGKILL)
                    _, status = os.waitpid(pid, 0)
                del running[pid]
                heard.pop(fd, None)
                clocks.pop(fd, None)
                drain(fd, buffer)
                os.close(fd)
                try:
                    stderr = stderr_path.read_text(errors="replace")[-20000:]
                    stderr_path.unlink()
                except OSError:
                    stderr = ""
                on_end(case, Ended(parse_messages(bytes(buffer)), status, killed, stderr,
                                   now - started))


def exception_report(error: BaseException, **extra: Any) -> dict:
    """What a child sends of an exception: its class, the classes above it
    and its message (which may hold anything, so escaped into ASCII by
    send), its trailing white space stripped in linear time (a message may
    end with millions of spaces before a quote)."""
    try:
        message = str(error)
    except BaseException:  # noqa: BLE001 - a message that cannot be read is a message too
        message = "<message cannot be read>"
    return {"type": type(error).__name__, "mro": [c.__name__ for c in type(error).__mro__],
            "message": message.rstrip()[:2000], **extra}


def send_fuzzer_error(fd: int, error: BaseException) -> None:
    """Tells the parent that the child's own code failed (abnormal_end reads
    it when the child then leaves with status 3)."""
    try:
        send(fd, {"fuzzer_error": f"{type(error).__name__}: {error}"[:2000],
                  "memory": isinstance(error, MemoryError)})
    except BaseException:  # noqa: BLE001 - the parent sees the status alone
        pass


def run_child(fd: int, work: Callable[[], dict]) -> None:
    """The body of a child whose work returns a report: sends {"stage":
    "done", "out": report}, or the fuzzer's error; never returns. The parent
    forks with one thread (a fork copies no other thread, but may copy the
    locks they held)."""
    code = 0
    try:
        if len(os.listdir("/proc/self/task")) != 1:
            raise RuntimeError(f"forked with {len(os.listdir('/proc/self/task'))} threads")
        send(fd, {"stage": "done", "out": work()})
    except BaseException as error:  # noqa: BLE001 - the fuzzer's own failure
        send_fuzzer_error(fd, error)
        code = 3
    os._exit(code)


def last_report(ended: Ended) -> tuple[str, dict | None]:
    """(the last stage a run_child child reported, its final message: the
    report or the fuzzer's error; None when it sent neither)."""
    stage, final = "started", None
    for message in ended.messages:
        if "stage" in message:
            stage = message["stage"]
        if message.get("stage") == "done" or "fuzzer_error" in message:
            final = message
    return stage, final


def write_finding(directory: Path, info: dict, repro: str) -> Path:
    """Saves a finding: `info` as finding.json and the reproducer `repro`
    as repro.py in `directory` (made if missing)."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "finding.json").write_text(json.dumps(info, indent=1, default=str) + "\n")
    (directory / "repro.py").write_text(repro, encoding="utf-8")
    return directory


def print_counts(stats: dict, title: str, columns: tuple, out, width: int = 9) -> None:
    """A table of counters: a row per name in `stats` (a Counter each), a
    column per key of `columns`, and the totals."""
    first = max([len(title)] + [len(name) for name in stats]) + 1
    print(f"{title:<{first}}" + "".join(f"{c[:width - 1]:>{width}}" for c in columns), file=out)
    totals: collections.Counter = collections.Counter()
    for name in sorted(stats):
        totals.update(stats[name])
        print(f"{name:<{first}}" + "".join(f"{stats[name][c]:>{width}}" for c in columns),
              file=out)
    print(f"{'total':<{first}}" + "".join(f"{totals[c]:>{width}}" for c in columns), file=out)

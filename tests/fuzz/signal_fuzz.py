#!/usr/bin/env python3
"""Signal fuzzer: every computing entry point of _lintara (the rows of
tests/python/lab_models.py: pipeline runs, processors' runs and direct
calls, the plans, the subword tokenizers, the transformer encoder) called
from the main thread with inputs sized so that the call takes from a few
milliseconds to about two seconds, and a signal at a random moment of it,
each case in a forked child with a time and a memory limit.

    python3 tests/fuzz/signal_fuzz.py [--cases N] [--seed S] [--workers W]
    python3 tests/fuzz/signal_fuzz.py --rows 'Pipeline.*,pos.*' --cases 200
    python3 tests/fuzz/signal_fuzz.py --replay OUT/findings/NAME [--tries 5]
    python3 tests/fuzz/signal_fuzz.py --case '{"row": "Pipeline.bulk_process-strs", ...}'

A case is a row and its size, the form of its sequence arguments (lists,
or sequences whose items Python code gives: a collections.UserList, or a
reader over a generator with __len__, __getitem__ and __iter__), the moment
of the signal (at the call's start, in its first 60 ms, anywhere in it,
while its sequence arguments are read, or past its end; as a share of the
length of the same call, or of its reading, measured uninterrupted in the
child just before),
how it is sent (setitimer's SIGALRM; os.kill of this process or
signal.pthread_kill of the main thread from another thread, with SIGINT,
SIGALRM or SIGUSR1), the handler (SIGINT's default one, one that raises
KeyboardInterrupt, one that raises the fuzzer's own SignalFuzzError, one
that only counts its calls) and sometimes worker threads computing other
rows meanwhile, on the same objects (the same pipeline among them).

Outcomes, per case:
  raised     the handler's exception came within CPU_LATENCY of the calling
             (main) thread's CPU time after the signal (tests/python/
             signal_record.py: a thread that sends reads the main thread's
             clock right before its kill; for a timer, the thread's CPU
             time at the call's start plus the timer's delay is the most it
             can have had when the timer went off): inside the call, or at
             the first instruction after it (then the call's result equals
             the uninterrupted one);
  completed  the handler did not raise (it ran, within that bound), and the
             call returned its full result, equal to the uninterrupted one;
and the findings:
  lost       the handler's exception (or, for a counting handler, its call)
             never came;
  late       it came later than that (a machine's load does not stretch
             CPU time);
  wrong      the call returned a result other than the uninterrupted one;
  rerun      the same call on the same objects afterwards, uninterrupted,
             failed or gave another result;
  exception  an exception of another class (in the call, the rerun or a
             worker thread);
  crash, hang, oom, fuzzer_error as in the other fuzzers.
Each distinct finding (row, outcome, exception class) is minimised (no
workers, a smaller size, the simplest sending and handler that still give
it in one of --tries runs) and saved under OUT/findings/ with finding.json and
repro.py (a program of its own: it runs the case in this process).
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import json
import os
import random
import shutil
import signal
import sys
import threading
import time
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from fuzz_children import (Ended, abnormal_end, exception_report, last_report,  # noqa: E402
                           print_counts, write_finding)
from fuzz_lab import (Lab, LabRunner, import_lab, lab_options, lab_paths,  # noqa: E402
                      measure_sizes, size_for, start_thread, timed)
from model_fuzz import campaign_arguments, fuzzer_arguments, prepare  # noqa: E402
from signal_record import (AFTER, CPU_LATENCY, FINISHED, SignalRecord, explain,  # noqa: E402
                           handler_runs, latency_bound)

PASSING = ("raised", "completed")
FINDINGS = ("lost", "late", "wrong", "rerun", "exception", "crash", "hang", "oom", "fuzzer_error")
MOMENTS = ("start", "early", "during", "after", "conversion")
# The forms of a call's sequence arguments (wrapped()).
WRAPS = ("list", "userlist", "reader")
SENDERS = ("setitimer", "kill", "pthread_kill")
HANDLERS = ("default", "keyboard", "custom", "count")
# The calls of worker threads take about this long.
WORKER_SECONDS = 0.05


class SignalFuzzError(Exception):
    """Raised by the fuzzer's "custom" handler."""


@dataclass
class Case:
    index: int
    row: str
    n: int
    moment: str  # one of MOMENTS
    at: float  # where in the moment's stretch, 0..1
    sender: str  # one of SENDERS
    signal: str  # SIGINT, SIGALRM or SIGUSR1
    handler: str  # one of HANDLERS
    workers: list = field(default_factory=list)  # [row, n] computed on worker threads
    delay: float | None = None  # seconds after the call's start: instead of moment and at
    wrap: str = "list"  # one of WRAPS

    def describe(self) -> str:
        when = (f"{self.delay * 1000:.1f} ms" if self.delay is not None
                else f"{self.moment} {self.at:.2f}")
        workers = f", workers {self.workers}" if self.workers else ""
        wrap = f" (sequences as {self.wrap})" if self.wrap != "list" else ""
        return (f"{self.row} n={self.n}{wrap}: {self.signal} by {self.sender} at {when}, "
                f"handler {self.handler}{workers}")


def signal_delay(case: Case, seconds: float, reading: tuple[float, float] | None) -> float:
    """Seconds from the call's start to the signal, for a call measured to
    take `seconds` and to read its Python-implemented sequences from
    `reading[0]` to `reading[1]` seconds in (None: it has none, and a
    signal "while they are read" goes at the start)."""
    if case.delay is not None:
        return case.delay
    if case.moment == "conversion":
        return reading[0] + case.at * (reading[1] - reading[0]) if reading else 0.0
    return {"start": 0.0, "early": case.at * min(seconds, 0.06), "during": case.at * seconds,
            "after": seconds * (1.0 + 0.5 * case.at) + 0.005}[case.moment]


def draw_case(seed: int, index: int, rows: list[str], sizes: dict, rng=None) -> Case:
    rng = rng or random.Random(f"signal/{seed}/{index}")
    row = rows[rng.randrange(len(rows))]
    # Lengths from a few milliseconds to two seconds, evenly on a log scale.
    seconds = 0.003 * (2.0 / 0.003) ** rng.random()
    r = rng.random()
    moment = "start" if r < 0.1 else "early" if r < 0.35 else "during" if r < 0.85 else "after"
    sender = rng.choice(SENDERS)
    signum = "SIGALRM" if sender == "setitimer" else rng.choice(["SIGINT", "SIGALRM", "SIGUSR1"])
    handlers = ["keyboard", "custom", "count"] + (["default"] if signum == "SIGINT" else [])
    workers = []
    if rng.random() < 0.25:
        same = [r for r in rows if r.split(".")[0] == row.split(".")[0]]
        for _ in range(rng.randint(1, 2)):
            other = rng.choice(same if rng.random() < 0.5 else rows)
            workers.append([other, size_for(sizes[other], WORKER_SECONDS)])
    case = Case(index, row, size_for(sizes[row], seconds), moment, rng.random(), sender, signum,
                rng.choice(handlers), workers)
    # The form of the sequences draws from a generator of its own: a seed's
    # other draws stay what they were.
    forms = random.Random(f"signal-wrap/{seed}/{index}")
    if forms.random() < 0.5:
        case.wrap = forms.choice(WRAPS[1:])
        if forms.random() < 0.5:
            case.moment, case.at = "conversion", forms.random()
    return case


# ---------------------------------------------------------------------------
# Sequence arguments that Python code reads.

class Reading:
    """When the items of a call's wrapped sequences were first and last
    read (monotonic seconds)."""

    def __init__(self):
        self.first: float | None = None
        self.last: float | None = None

    def note(self) -> None:
        now = time.monotonic()
        if self.first is None:
            self.first = now
        self.last = now

    def window(self, started: float) -> tuple[float, float] | None:
        if self.first is None:
            return None
        return self.first - started, self.last - started


class NotedUserList(collections.UserList):
    """A UserList that notes when its items are read."""

    def __init__(self, items, reading: Reading):
        super().__init__(items)
        self.reading = reading

    def __getitem__(self, index):
        self.reading.note()
        return super().__getitem__(index)


class Reader:
    """A sequence whose items come from a generator, once: __len__,
    __getitem__ in order and __iter__, each noting when it reads."""

    def __init__(self, items, reading: Reading):
        self.size, self.position, self.reading = len(items), 0, reading
        self.source = (item for item in items)

    def __len__(self):
        return self.size - self.position

    def __getitem__(self, index):
        self.reading.note()
        if index != self.position:
            raise IndexError(index)
        try:
            item = next(self.source)
        except StopIteration:
            raise IndexError(index) from None
        self.position += 1
        return item

    def __iter__(self):
        for item in self.source:
            self.reading.note()
            self.position += 1
            yield item


def in_reading(names: list, files: list) -> bool:
    """Whether the innermost frames of a handler's run (their functions and
    files, as signal_record notes them) lie in the reading of a wrapped
    sequence (the methods above, or UserList's own)."""
    return any(name in ("note", "__getitem__", "__iter__", "__len__")
               and (file == __file__ or "collections" in file) for name, file in zip(names, files))


def wrapped(args: tuple, wrap: str) -> tuple[tuple, Reading]:
    """The arguments with each list among them in the form `wrap`."""
    reading = Reading()
    if wrap == "list":
        return args, reading
    form = NotedUserList if wrap == "userlist" else Reader
    return tuple(form(arg, reading) if type(arg) is list else arg for arg in args), reading


# ---------------------------------------------------------------------------
# One case, in the child (or, for a reproducer, in this process).

# The exceptions each handler raises.
EXPECTED = {"default": (KeyboardInterrupt,), "keyboard": (KeyboardInterrupt,),
            "custom": (SignalFuzzError,), "count": ()}


def call_moments(record: dict, started_cpu: float, delay: float) -> dict:
    """The moments of a case's call from its signal's record (seconds from
    the call's start): the signal (the kill called, or the timer due), the
    call's return, the exception caught, the handler's runs while the case
    ran and later, and whether its first run lay in the reading of a
    wrapped sequence; and the main thread's CPU time at the signal (for a
    timer, the most it can have been: its CPU time when the call began,
    `started_cpu`, and the `delay`), at the exception and at the handler's
    first run, however late."""
    started = next(moment for moment, name in record["phases"] if name == "calling")
    returned = [moment for moment, name in record["phases"] if name == AFTER]
    runs = handler_runs(record)
    cpu = record["cpu"]
    sent_cpu = cpu["sends"][0] if cpu["sends"] else None
    if sent_cpu is None and record["sends"]:
        sent_cpu = started_cpu + delay
    return {"signal_at": record["sends"][0][0] - started if record["sends"] else None,
            "returned_at": returned[0] - started if returned else None,
            "caught_at": None if record["raised"] is None else record["raised"][0] - started,
            "handler_at": [run[0] - started for run in runs],
            "handler_in_reading": bool(runs) and in_reading(*runs[0][2:]),
            "late_handler_at": [run[0] - started for run in record["handled"] if run[1] == FINISHED],
            "signal_cpu": sent_cpu, "caught_cpu": cpu["raised"],
            "handler_cpu": cpu["handled"][0] if cpu["handled"] else None}


class Workers:
    """Threads that run their rows again and again, each call on inputs of
    its own (the same every time), until stopped; each keeps the digests of
    its results and its first exception."""

    def __init__(self, lab: Lab, objects: dict, rows: list, digest):
        self.stop_event = threading.Event()
        # The rows' makers share a counter, started again by each make.
        self.making = threading.Lock()
        self.reports: list[dict] = []
        self.threads = []
        self.started = threading.Barrier(len(rows) + 1)
        for row, n in rows:
            report = {"row": row, "n": n, "calls": 0, "digests": set(), "error": None}
            self.reports.append(report)
            self.threads.append(start_thread(self._run, lab, objects, report, digest))
        self.started.wait()

    def _run(self, lab: Lab, objects: dict, report: dict, digest) -> None:
        self.started.wait()
        while not self.stop_event.is_set():
            try:
                with self.making:
                    function, args = lab.make(objects, report["row"], report["n"])
                report["digests"].add(digest(function(*args)))
            except BaseException as error:  # noqa: BLE001 - reported
                report["error"] = exception_report(error)
                return
            report["calls"] += 1

    def stop(self) -> list[dict]:
        self.stop_event.set()
        for thread in self.threads:
            thread.join()
        return [{**r, "digests": len(r["digests"])} for r in self.reports]


def run_case(lab: Lab, case: Case, report) -> dict:
    """Runs a case and returns what happened; `report(dict)` is told each
    stage as it starts (the parent knows where a child that dies was). The
    time limit bounds the three calls (and the wait for a late signal): the
    inputs of all three are made first, and the results compared, off the
    clock (tests/python/child_clock.py); making a long document may take
    longer than the call that is given it."""
    from interrupted_runs import digest

    signum = getattr(signal, case.signal)
    report({"stage": "inputs", "clock": "off"})
    reference_objects, objects = lab.open(), lab.open()
    reference_call = lab.make(reference_objects, case.row, case.n)
    the_call = lab.make(objects, case.row, case.n)
    rerun_call = lab.make(objects, case.row, case.n)
    if case.moment == "conversion":
        # A sending thread takes the interpreter lock from the reading main
        # thread within a tenth of a millisecond, not five: the reading may
        # take less than that.
        sys.setswitchinterval(1e-4)
    function, args = reference_call
    args, reading = wrapped(args, case.wrap)
    del reference_call
    report({"stage": "reference", "clock": "on"})
    started = time.monotonic()
    result, seconds = timed(function, args)
    window = reading.window(started)
    report({"stage": "reference digest", "clock": "off"})
    reference = digest(result)
    del result, function, args

    out: dict = {"seconds": seconds, "reading": window}
    function, args = the_call
    args, _ = wrapped(args, case.wrap)
    del the_call
    report({"stage": "call", "seconds": seconds, "clock": "on"})
    workers = Workers(lab, objects, case.workers, digest) if case.workers else None
    record = SignalRecord(signum, case.handler, SignalFuzzError)
    delay = signal_delay(case, seconds, window)
    out["delay"] = delay
    result = None
    try:
        try:
            record.phase("calling")
            out["started_cpu"] = time.thread_time()
            if case.sender == "setitimer":
                record.timer(delay)
            else:
                record.kill_from_thread(delay, to_main_thread=case.sender == "pthread_kill")
            result = function(*args)
            # Past the signal (when the thread sends it, after it has), by
            # the time allowed: a pending handler runs at the next
            # instruction.
            record.wait_after(latency_bound(seconds) + 0.05)
        except BaseException as error:  # noqa: BLE001 - every exception is reported
            record.caught(error)
            out["error"] = exception_report(error)
            out["expected"] = isinstance(error, EXPECTED[case.handler])
    finally:
        # Whatever comes later is noted, and raises nothing.
        record.finish()
        out["workers"] = workers.stop() if workers else []
        del function, args
    out["signal"] = record.report()
    out.update(call_moments(out["signal"], out.get("started_cpu", 0.0), delay))
    report({"stage": "call digest", "clock": "off"})
    if result is not None or out["returned_at"] is not None:
        out["same_result"] = digest(result) == reference
    del result

    function, args = rerun_call
    args, _ = wrapped(args, case.wrap)
    del rerun_call
    report({"stage": "rerun", "clock": "on"})
    try:
        result = function(*args)
        report({"stage": "rerun digest", "clock": "off"})
        out["rerun_same"] = digest(result) == reference
    except BaseException as error:  # noqa: BLE001
        out["rerun_error"] = exception_report(error)
    return out


def outcome_of(case: Case, out: dict) -> tuple[str, str]:
    """(outcome, detail) of a child's report (see the module's description);
    a lost or late signal's detail tells what became of it."""
    outcome, detail = call_outcome(case, out)
    if outcome in ("lost", "late") and "signal" in out:
        detail += "; " + explain(out["signal"])
    return outcome, detail


def call_outcome(case: Case, out: dict) -> tuple[str, str]:
    error = out.get("error")
    if error is not None and not out.get("expected"):
        return "exception", f"{error['type']}: {error['message'][:200]}"
    for worker in out.get("workers", []):
        if worker["error"] is not None:
            return "exception", f"worker {worker['row']}: {worker['error']['type']}: " \
                                f"{worker['error']['message'][:200]}"
        if worker["digests"] > 1:
            return "wrong", f"worker {worker['row']}: {worker['digests']} different results"
    sent = out.get("signal_at")
    if out.get("same_result") is False:
        return "wrong", "the call returned another result"
    if "rerun_error" in out:
        e = out["rerun_error"]
        return "rerun", f"{e['type']}: {e['message'][:200]}"
    if out.get("rerun_same") is False:
        return "rerun", "another result"
    if sent is None:
        return "fuzzer_error", "the signal was never sent"
    if case.handler == "count":
        ran = out["handler_at"] or out["late_handler_at"]
        if not ran:
            return "lost", f"the handler never ran (signal at {sent * 1000:.1f} ms)"
        latency, spent = ran[0] - sent, out["handler_cpu"] - out["signal_cpu"]
        if spent > CPU_LATENCY:
            return "late", (f"handler ran {latency:.2f} s after the signal, {spent:.2f} s of the "
                            "calling thread's CPU time")
        return "completed", f"handler after {latency * 1000:.0f} ms ({spent * 1000:.0f} ms of CPU time)"
    if error is None:
        if out["handler_at"]:
            ran = f"ran at {out['handler_at'][0] * 1000:.1f} ms, its exception was lost"
        else:
            ran = "ran later" if out["late_handler_at"] else "never ran"
        return "lost", (f"no exception (signal at {sent * 1000:.1f} ms of a "
                        f"{out['seconds'] * 1000:.0f} ms call; the handler {ran})")
    latency, spent = out["caught_at"] - sent, out["caught_cpu"] - out["signal_cpu"]
    if spent > CPU_LATENCY:
        return "late", (f"exception {latency:.2f} s after the signal, {spent:.2f} s of the calling "
                        f"thread's CPU time, in a call of {out['seconds']:.2f} s")
    where = "in the call" if out["returned_at"] is None else "after the call"
    return "raised", (f"{where}, {max(latency, 0) * 1000:.0f} ms after the signal "
                      f"({max(spent, 0) * 1000:.0f} ms of CPU time)")


@dataclass
class Result:
    case: Case
    outcome: str = ""
    detail: str = ""
    stage: str = "started"
    out: dict = field(default_factory=dict)
    stderr: str = ""
    seconds: float = 0.0

    def signature(self) -> tuple:
        error = self.out.get("error") or {}
        return (self.case.row, self.outcome, error.get("type", ""))


def classify(case: Case, ended: Ended, asan: bool) -> Result:
    result = Result(case, stderr=ended.stderr, seconds=ended.seconds)
    result.stage, done = last_report(ended)
    abnormal = abnormal_end(ended, result.stage, asan, finished=done is not None)
    if abnormal is not None:
        result.outcome, result.detail = abnormal
    elif "fuzzer_error" in done:
        result.outcome, result.detail = "fuzzer_error", done["fuzzer_error"]
    else:
        result.out = done["out"]
        result.outcome, result.detail = outcome_of(case, result.out)
    return result


# ---------------------------------------------------------------------------
# Findings.

def simpler_cases(case: Case, sizes: dict):
    """Cases to try in place of a finding's, simplest first."""
    if case.workers:
        yield replace(case, workers=[])
        if len(case.workers) > 1:
            yield replace(case, workers=case.workers[:1])
    if case.sender != "setitimer":
        yield replace(case, sender="setitimer", signal="SIGALRM",
                      handler="keyboard" if case.handler == "default" else case.handler)
    if case.wrap == "reader":
        yield replace(case, wrap="userlist")
    if case.handler == "default":
        yield replace(case, handler="keyboard")
    if case.handler == "keyboard":
        yield replace(case, handler="custom")
    for smaller in (case.n // 8, case.n // 2):
        if 1 <= smaller < case.n:
            yield replace(case, n=smaller)


def minimise(runner: LabRunner, result: Result, sizes: dict, budget: int) -> Result:
    """The simplest case that gives the same finding in one of --tries runs."""
    best, tried, improved = result, 0, True
    target = result.signature()
    while improved and tried < budget:
        improved = False
        for candidate in simpler_cases(best.case, sizes):
            tried += 1
            same = [r for r in runner.tries(candidate, runner.args.tries)
                    if r.signature()[1:] == target[1:]]
            if same:
                best, improved = same[0], True
                break
            if tried >= budget:
                break
    # The signal where it went in that run, in milliseconds from the start.
    if best.out.get("signal_at") is not None and best.case.delay is None:
        best = replace(best, case=replace(best.case, delay=round(best.out["signal_at"], 4)))
    return best


REPRO = '''\
"""{title}

Found by tests/fuzz/signal_fuzz.py; runs the case in this process (write the
models first: it takes their directory and encoder package) and prints what
happened, its outcome last."""
import json
import sys

sys.path[:0] = [{fuzz!r}]
import signal_fuzz

CASE = {case}
sys.exit(signal_fuzz.reproduce(CASE, {build!r}, {models!r}, {package!r}))
'''


def save_finding(out_dir: Path, number: int, first: Result, minimal: Result, count: int,
                 args, models: Path, package: Path) -> Path:
    name = f"{number:03d}-{first.case.row}-{first.outcome}".replace("/", "_")
    info = {"outcome": minimal.outcome, "detail": minimal.detail, "count": count,
            "first": asdict(first.case), "first_detail": first.detail, "case": asdict(minimal.case),
            "out": minimal.out, "stderr_tail": minimal.stderr[-4000:]}
    return write_finding(out_dir / "findings" / name, info, REPRO.format(
        title=f"{minimal.outcome}: {minimal.case.describe()}", fuzz=str(HERE),
        case=json.dumps(asdict(minimal.case)), build=str(args.build), models=str(models),
        package=str(package)))


def reproduce(case: dict, build: str, models: str, package: str) -> int:
    """Runs a case in this process and prints its report and outcome."""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    lab = Lab(import_lab(Path(build)), Path(models), Path(package))
    case = Case(**case)
    out = run_case(lab, case, lambda message: None)
    outcome, detail = outcome_of(case, out)
    print(json.dumps(out, default=str))
    print(f"{outcome}: {detail}")
    return 0 if outcome in PASSING else 1


# ---------------------------------------------------------------------------
# The campaign.

def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = fuzzer_arguments(__doc__)
    parser.add_argument("--cases", type=int, default=2000, help="cases (default 2000)")
    parser.add_argument("--seed", type=int, default=0, help="seed (default 0)")
    parser.add_argument("--rows", default="",
                        help="comma-separated row patterns (fnmatch) to keep; --list shows them")
    campaign_arguments(parser, "case", "", 4096, "signals-<time>")
    lab_options(parser, 12)
    parser.add_argument("--case", action="append", default=None,
                        help="run this case (JSON: the fields of a finding's \"case\" but "
                             "index and workers) and print its outcome as a JSON line; "
                             "repeatable, the cases run at once")
    parser.add_argument("--list", action="store_true", help="list the rows")
    args = parser.parse_args(argv)
    lab_paths(args, "signals")
    if args.timeout == 30.0:
        # Three calls of up to two seconds each and a second of waiting, on
        # a busy machine (the inputs are made, and the results compared, off
        # the clock).
        args.timeout = 60.0
    return args


def print_table(stats: dict, out) -> None:
    print_counts(stats, "entry point", ("runs", *PASSING, *FINDINGS), out, 10)


def print_breakdown(results: list[Result], out) -> None:
    """Outcomes by moment, form of the sequences, where the handler ran,
    sender, handler and workers."""
    reading = {r.case.index for r in results if r.out.get("handler_in_reading")}
    for key, name in ((lambda c: c.moment, "moment"), (lambda c: c.wrap, "sequences"),
                      (lambda c: "reading" if c.index in reading else "elsewhere",
                       "where the handler ran"),
                      (lambda c: c.sender, "sender"),
                      (lambda c: f"{c.signal}/{c.handler}", "signal/handler"),
                      (lambda c: "workers" if c.workers else "alone", "workers")):
        counts: dict = collections.defaultdict(collections.Counter)
        for result in results:
            counts[key(result.case)][result.outcome] += 1
        print(f"\nby {name}:", file=out)
        for value in sorted(counts):
            print(f"  {value:<18}" + ", ".join(f"{o} {n}" for o, n in counts[value].most_common()),
                  file=out)


def campaign(lab: Lab, args: argparse.Namespace, rows: list[str]) -> int:
    scratch = args.out / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    sizes_path = Path(args.sizes) if args.sizes else args.out / "sizes.json"
    if args.sizes and sizes_path.resolve() != (args.out / "sizes.json"):
        shutil.copy(sizes_path, args.out / "sizes.json")
        sizes_path = args.out / "sizes.json"
    sizes = measure_sizes(lab, rows, args.workers, args.memory_mb, scratch, sizes_path)
    rows = [row for row in rows if row in sizes]
    runner = LabRunner(lab, args, scratch, run_case, classify)
    stats: dict = collections.defaultdict(collections.Counter)
    findings: dict[tuple, list] = {}
    results: list[Result] = []
    log = open(args.out / "results.jsonl", "w", encoding="ascii")
    started = time.monotonic()

    def on_result(result: Result) -> None:
        results.append(result)
        case = result.case
        stats[case.row]["runs"] += 1
        stats[case.row][result.outcome] += 1
        log.write(json.dumps({**asdict(case), "outcome": result.outcome, "detail": result.detail,
                              "stage": result.stage, "out": result.out,
                              "seconds": round(result.seconds, 3)}, default=str) + "\n")
        log.flush()
        if result.outcome in FINDINGS:
            key = result.signature()
            if key not in findings:
                findings[key] = [0, result]
                if not args.quiet:
                    print(f"FINDING {result.outcome}: {case.describe()}: {result.detail}",
                          file=sys.stderr, flush=True)
            findings[key][0] += 1
        if not args.quiet and len(results) % 100 == 0:
            rate = len(results) / (time.monotonic() - started)
            print(f"{len(results)}/{args.cases} cases, {rate:.1f}/s, findings "
                  f"{sum(v[0] for v in findings.values())}", file=sys.stderr, flush=True)

    runner.run((draw_case(args.seed, i, rows, sizes) for i in range(args.cases)), on_result)
    log.close()
    seconds = time.monotonic() - started

    saved = []
    for number, (key, (count, first)) in enumerate(sorted(findings.items()), start=1):
        minimal = first
        if not args.no_minimise and first.outcome != "fuzzer_error":
            minimal = minimise(runner, first, sizes, args.minimise_budget)
        saved.append((first, minimal, count,
                      save_finding(args.out, number, first, minimal, count, args, lab.models,
                                   lab.package)))
    shutil.rmtree(scratch, ignore_errors=True)

    with open(args.out / "summary.txt", "w", encoding="utf-8") as summary:
        for stream in (sys.stdout, summary):
            print(f"{'AddressSanitizer build' if runner.children.asan else 'release build'} "
                  f"({args.build}), seed {args.seed}, {len(results)} cases in {seconds:.0f} s "
                  f"({args.workers} workers)\n", file=stream)
            print_table(stats, stream)
            print_breakdown(results, stream)
            if saved:
                print("\nfindings (outcome, row, exception; count; minimal case -> reproducer):",
                      file=stream)
                for first, minimal, count, path in saved:
                    print(f"  {first.outcome} {first.case.row} ({count}x): {first.detail}\n"
                          f"      minimal: {minimal.outcome}: {minimal.case.describe()}: "
                          f"{minimal.detail}\n      -> {path}", file=stream)
            print(f"\nresults: {args.out / 'results.jsonl'}", file=stream)
    return 1 if saved else 0


def run_cases(lab: Lab, args: argparse.Namespace, cases: list[Case]) -> int:
    scratch = args.out / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    results: list[Result] = []
    LabRunner(lab, args, scratch, run_case, classify).run(cases, results.append)
    shutil.rmtree(scratch, ignore_errors=True)
    for result in sorted(results, key=lambda r: r.case.index):
        print(json.dumps({"outcome": result.outcome, "detail": result.detail,
                          "case": asdict(result.case), "out": result.out,
                          "stderr": result.stderr[-3000:] if result.outcome in FINDINGS else ""},
                         default=str))
    return 1 if any(r.outcome in FINDINGS for r in results) else 0


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    prepare(args)
    lab_models = import_lab(args.build)
    rows = list(lab_models.ROWS)
    if args.list:
        print("\n".join(rows))
        return 0
    patterns = [p for p in args.rows.split(",") if p]
    rows = [r for r in rows if not patterns or any(fnmatch.fnmatch(r, p) for p in patterns)]
    if not rows:
        print("no row chosen (--list shows them)", file=sys.stderr)
        return 2
    lab = Lab.written(lab_models, args.out)
    if args.replay or args.case:
        if args.replay:
            info = json.loads((Path(args.replay) / "finding.json").read_text())
            cases = [Case(**{**info["case"], "index": i}) for i in range(args.tries)]
        else:
            cases = []
            for i, text in enumerate(args.case):
                fields = json.loads(text)
                fields.setdefault("index", i)
                fields.setdefault("workers", [])
                cases.append(Case(**fields))
        return run_cases(lab, args, cases)
    return campaign(lab, args, rows)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""How far apart a computing call's looks for signals lie, in the calling
thread's CPU time, over every kind of work, and how long a fork waits for a
call on another thread.

    python3 bench/interruption_gaps_bench.py [--build-dir build] [--threads 1,2]
                                             [--seconds 1.0] [--forks 20] [--cases GLOB,...]

Run from the repository root after building the Python module. Writes the
models of the signal and thread fuzzers (tests/python/lab_models.py: every
processor, the plans, the three subword tokenizers, the transformer encoder;
the encoder package is compiled once per build) into a scratch directory and
measures, for each case, in a child process per thread count (intra-op
threads through OMP_NUM_THREADS):

- the looks: the call runs on the main thread while an interval timer sends
  SIGALRM every millisecond; Python's handler, which runs at each look,
  notes the main thread's CPU time (time.thread_time) and the wall time. A
  gap is the time between two looks, or between the call's start or end and
  the look next to it, in the calling thread's CPU time and in wall time. A
  call looks at its first interruption point after 50 ms of wall time since
  its last look, so on a quiet machine a gap is 50 ms plus the work up to
  that point; on a busy machine the 50 ms of wall time hold less work (less
  CPU time), and the wall time between looks grows with the time the thread
  waits for a core;
- the fork waits: the same call again while another thread forks at random
  moments (the child leaves at once); a fork waits until the call reaches
  its next interruption point. The wait is the wall time of os.fork() less
  its median time when nothing computes, and the CPU time the computing
  thread spent meanwhile.

The cases are every computing entry point of lab_models.ROWS with inputs
that grow until the call takes --seconds (long texts, long sentences, many
words or documents, as each row grows), and the long shapes: one word of
200,000 and 1,000,000 characters for the morpheme segmenter and the subword
tokenizers, one text of a million characters without a space for the
tokenizers' tokenize, and one long sentence through each processor. A
growing case runs at two sizes, the grown one and a quarter of it, so that
a gap that grows with the input shows; a call's result is let go of after
its end is noted, outside what is measured.

Prints the machine's cores and one table row per case: its two sizes, the
call's time at the larger, the largest gap between two looks in ms of CPU
time at each size and thread count, the stretches before the first look and
after the last, and the largest fork wait (wall and CPU ms) at the first
count and the larger size; then the largest gaps in CPU and wall time, the
cases whose largest gap grew by more than half from the smaller size to the
larger, and the range of the load average (one minute, os.getloadavg) from
the start to the end of the cases.

With --rows it measures the calls that return rows instead (the character
LM's and the transformer encoder's vectors, the segmenter's morphemes), each
at two fixed sizes and each thread count, under three handlers of the
1 ms timer: none (no timer: the call's time alone), one that only notes the
time of each look, and one that also allocates (a list of 100 small lists,
which counts toward the collector's collections and starts them); and the
wait for Ctrl-C, with no other handler: SIGINT at a random moment of the
call (from a tenth to nine tenths of its time), sent by a helper process so
that it arrives whatever the calling thread does (a thread of this process
would first wait for the lock), under a handler that notes the time it runs
and raises KeyboardInterrupt, as Python's own does. For each
signal it notes, in wall time and in the calling thread's CPU time, the
wait from the signal to the end of the call's KeyboardInterrupt (where the
caller catches it), split into the wait for the call's next look (where the
handler runs) and what the call does after the handler raised: stopping,
and letting go of the partial result (the rows made so far and the rest of
what the library computed). The CPU time at the signal is the one the
kernel keeps for the thread (/proc/PID/task/TID/schedstat), read by the
helper just before its kill(); the kernel brings it up to date at each
scheduler tick, so it may lag by up to a tick (4 ms at 250 Hz), which the
CPU wait then counts in. A signal sent after the call ended is counted as
such, not as a wait. The load average is noted at the start and the end of
each call's measurements at each size; the wall times grow with it (the
calling thread waits for a core), the CPU times are what the call takes.

With --rows it prints one table row per call, size and thread count, and
then one summary line per call and size over the thread counts: the largest
gaps under the allocating handler, and the Ctrl-C waits (median and largest,
wall and CPU, and their split), with the load they were measured at.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import itertools
import json
import operator
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from timing import thread_counts  # noqa: E402

# The largest size the growing rows try.
SIZE_LIMIT = 1 << 22


def import_lab(build: Path):
    """The fuzzers' fuzz_lab and, through it, lab_models over `build`."""
    sys.path.insert(0, str(ROOT / "tests" / "fuzz"))
    import fuzz_lab

    return fuzz_lab, fuzz_lab.import_lab(build)


# ---------------------------------------------------------------------------
# Cases: (name, make(lab, n) -> (function, args), grows), where a case that
# does not grow runs at n = 1 only.

def long_sentence_document(L, lab, n: int, until: str):
    """One sentence of 20 n words, annotated by the processors before `until`
    (pos and lemma, run on their own)."""
    document = L.Document.from_dict([[{"id": i + 1, "text": f"word{i}"} for i in range(20 * n)]])
    for name in ("pos", "lemma"):
        if name == until:
            break
        document = lab["processors"][name].process(document)
    return document


def cases(lab_models, L) -> list[tuple[str, object, bool]]:
    rows = [(name, make, True) for name, make in lab_models.ROWS.items()]

    def long_word(method, chars: int, unit: str, as_list: bool):
        """A row of one word of `chars` characters (`unit` repeated), new to
        the tokenizers' caches at every call."""
        def make(lab, n):
            word = f"{next(lab_models.SERIAL)}" + unit * (chars // len(unit))
            return method(lab), ([word] if as_list else word,)
        return make

    for chars in (200_000, 1_000_000):
        label = f"{chars // 1000}k"
        for name, method, as_list, unit in [
            ("MorphSegPlan.segment", lambda lab: lab["morphseg"].segment, False, "ab"),
            ("morphseg.segment", lambda lab: lab["processors"]["morphseg"].segment, False, "ab"),
            ("WordPieceTokenizer.encode", lambda lab: lab["wordpiece"].encode, True, "ab"),
            # Many short pieces: punctuation stands alone.
            ("WordPieceTokenizer.encode-pieces", lambda lab: lab["wordpiece"].encode, True, "a."),
            ("ByteBPETokenizer.encode", lambda lab: lab["bpe"].encode, True, "ab"),
            ("ByteBPETokenizer.tokenize", lambda lab: lab["bpe"].tokenize, False, "ab"),
            ("XLMRobertaTokenizer.encode", lambda lab: lab["unigram"].encode, True, "ab"),
            ("XLMRobertaTokenizer.tokenize", lambda lab: lab["unigram"].tokenize, False, "ab"),
            ("TransformerEncoder.tokenize", lambda lab: lab["encoder"].tokenize, True, "ab"),
        ]:
            rows.append((f"{name}-word-{label}", long_word(method, chars, unit, as_list), False))
    for name in ("pos", "lemma", "depparse", "ner", "sentiment", "constituency", "morphseg", "coref"):
        rows.append((f"{name}.process-long-sentence",
                     lambda lab, n, name=name: (lab["processors"][name].process,
                                                (long_sentence_document(L, lab, n, name),)), True))
    return rows


# ---------------------------------------------------------------------------
# Measuring, in the child.

def clocks() -> tuple[float, float]:
    """The calling thread's CPU time and the monotonic wall time (the clock
    that another process reads too), in seconds."""
    return time.thread_time(), time.clock_gettime(time.CLOCK_MONOTONIC)


def load_average() -> float:
    """The machine's load average over the last minute."""
    return os.getloadavg()[0]


class Looks:
    """Notes the main thread's clocks at every SIGALRM handler call while
    armed (an interval timer of 1 ms)."""

    def __init__(self):
        self.stamps: list[tuple[float, float]] = []
        signal.signal(signal.SIGALRM, lambda signum, frame: self.stamps.append(clocks()))

    def gaps(self, function, args) -> dict:
        """timed_call's measures of one call."""
        self.stamps = []
        return timed_call(function, args, self.stamps, armed=True)


def clocked_call(function, args, noted: list) -> None:
    """Calls function(*args) between two readings of clocks() and appends to
    `noted` the first reading's two clocks, the call's result and the second
    reading's, each as it comes (only the first two when the call raises).
    The readings and the appending are made from C, next to the call, so no
    Python code runs between them: a signal's handler that is due as the
    call returns runs after the second reading, not as if it were a look of
    the call (a collection that an allocating handler starts there goes
    through the whole result, which the collector tracks by then: the
    program's work after the call, not the call's)."""
    reading = ((time.thread_time,), (time.clock_gettime, time.CLOCK_MONOTONIC))
    collections.deque(map(noted.append, itertools.starmap(
        operator.call, reading + ((function, *args),) + reading)), maxlen=0)


def timed_call(function, args, stamps: list[tuple[float, float]], armed: bool) -> dict:
    """Calls function(*args), with the 1 ms interval timer armed when
    `armed` (its handler, set by the caller, appends clocks() to `stamps`):
    the call's looks (the stamps from its start to its end), the gaps
    between the call's start, its looks and its end in ms of CPU time
    ("gaps") and of wall time ("wall_gaps"), its CPU seconds ("cpu") and its
    wall seconds ("seconds"). The result goes after the call's end is
    noted: letting go of it (a list of thousands of documents) is not the
    call's work."""
    noted: list = []
    if armed:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        clocked_call(function, args, noted)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    start, end = (noted[0], noted[1]), (noted[3], noted[4])
    del noted
    looks = [stamp for stamp in stamps if start[1] <= stamp[1] <= end[1]]
    points = [start] + looks + [end]
    return {"looks": len(looks),
            "gaps": [(b[0] - a[0]) * 1e3 for a, b in zip(points, points[1:])],
            "wall_gaps": [(b[1] - a[1]) * 1e3 for a, b in zip(points, points[1:])],
            "cpu": end[0] - start[0], "seconds": end[1] - start[1]}


def thread_label(threads: int) -> str:
    return f"{threads} thread{'s' if threads > 1 else ''}"


def largest_gap(run: dict, key: str = "gaps") -> float:
    """The largest gap between two looks of a run (0 without two looks), in
    CPU time ("gaps") or wall time ("wall_gaps")."""
    return max(run[key][1:-1] or [0.0])


def fork_once(clock: int | None = None) -> tuple[float, float]:
    """Forks (the child leaves at once) and waits for the child; the wall
    seconds of os.fork() in the parent, and the seconds of `clock` (a
    thread's CPU clock) meanwhile."""
    cpu = time.clock_gettime(clock) if clock is not None else 0.0
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    elapsed = time.perf_counter() - started
    cpu = time.clock_gettime(clock) - cpu if clock is not None else 0.0
    os.waitpid(pid, 0)
    return elapsed, cpu


def fork_waits(function, args, forks: int, seconds: float) -> list[tuple[float, float]]:
    """(wall ms, the main thread's CPU ms) of each fork made from another
    thread at random moments of one call of `function`."""
    clock = time.pthread_getcpuclockid(threading.main_thread().ident)
    waits: list[tuple[float, float]] = []
    done = threading.Event()
    rng = random.Random(7)

    def forker():
        while not done.is_set() and len(waits) < forks:
            time.sleep(rng.uniform(0, 2 * seconds / forks))
            if done.is_set():
                break
            wall, cpu = fork_once(clock)
            waits.append((wall * 1e3, cpu * 1e3))

    thread = threading.Thread(target=forker)
    thread.start()
    result = None
    try:
        result = function(*args)
    finally:
        done.set()
        thread.join()
    del result
    return waits


def child(args) -> None:
    fuzz_lab, lab_models = import_lab(Path(args.build_dir).resolve())
    import _lintara as L

    lab = fuzz_lab.Lab(lab_models, Path(args.models), Path(args.package))
    objects = lab.open()
    if args.rows:
        rows_child(args, objects, lab_models)
        return
    looks = Looks()
    idle_forks = sorted(fork_once()[0] * 1e3 for _ in range(9))
    print(json.dumps({"idle_fork_ms": idle_forks[4]}), flush=True)
    wanted = args.cases.split(",") if args.cases else ["*"]
    for name, make, grows in cases(lab_models, L):
        if not any(fnmatch.fnmatchcase(name, pattern) for pattern in wanted):
            continue
        n = args.size.get(name, 1) if args.size else 1
        if grows and not args.size:
            while n < SIZE_LIMIT:
                function, call_args = make(objects, n)
                started = time.perf_counter()
                function(*call_args)
                if time.perf_counter() - started >= args.seconds / 2:
                    break
                n *= 2
            n *= 2 if n < SIZE_LIMIT else 1
        runs = []
        load = [load_average()]
        for size in ([max(1, n // 4), n] if grows and n >= 4 else [n]):
            function, call_args = make(objects, size)
            runs.append({"n": size, **looks.gaps(function, call_args)})
        function, call_args = make(objects, n)
        waits = fork_waits(function, call_args, args.forks, runs[-1]["seconds"]) if args.forks else []
        load.append(load_average())
        print(json.dumps({"case": name, "n": n, "runs": runs, "waits": waits, "load": load}),
              flush=True)


# ---------------------------------------------------------------------------
# The rows (--rows), in the child.

# The row calls and their two sizes n (lab_models.ROWS: n pairs of the lab's
# sentences, 13 words each, for the lists of words; 20 n + 2 ids for
# encode_ids). The report gives each size as the number of items of the
# call's list (ROW_UNITS): 212,992 and 851,968 words, 1,310,722 and
# 5,242,882 ids.
ROW_SIZES = {
    "CharLMPlan.encode": (16_384, 65_536),
    "TransformerEncoder.encode": (16_384, 65_536),
    "TransformerEncoder.encode_ids": (65_536, 262_144),
    "MorphSegPlan.segment_many": (16_384, 65_536),
    "morphseg.segment_many": (16_384, 65_536),
}
ROW_UNITS = {"TransformerEncoder.encode_ids": "ids"}
HANDLERS = ("none", "nothing", "allocating")


def row_size(case: str, items: int) -> str:
    """A row call's size in the items of its list: "851,968 words"."""
    return f"{items:,} {ROW_UNITS.get(case, 'words')}"


def run_with_handler(function, args, handler: str) -> dict:
    """One call under `handler`: timed_call's measures, its looks and the
    largest gap between two of them in ms of CPU time and of wall time."""
    stamps: list[tuple[float, float]] = []
    if handler == "nothing":
        signal.signal(signal.SIGALRM, lambda signum, frame: stamps.append(clocks()))
    elif handler == "allocating":
        def allocating(signum, frame):
            stamps.append(clocks())
            [[i] for i in range(100)]
        signal.signal(signal.SIGALRM, allocating)
    try:
        run = timed_call(function, args, stamps, armed=handler != "none")
    finally:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return {"seconds": run["seconds"], "cpu": run["cpu"], "looks": run["looks"],
            "largest": largest_gap(run), "largest_wall": largest_gap(run, "wall_gaps")}


# The helper process that sends SIGINT: it reads lines "MOMENT PID TID",
# sleeps until MOMENT (CLOCK_MONOTONIC seconds), reads thread TID's CPU time
# as the kernel keeps it, sends SIGINT to PID and answers with the moment its
# kill() returned and that CPU time (seconds).
SENDER = r"""
import os, signal, sys, time
for line in sys.stdin:
    moment, pid, tid = line.split()
    pause = float(moment) - time.clock_gettime(time.CLOCK_MONOTONIC)
    if pause > 0:
        time.sleep(pause)
    with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
        cpu = int(stat.read().split()[0]) / 1e9
    os.kill(int(pid), signal.SIGINT)
    print(repr(time.clock_gettime(time.CLOCK_MONOTONIC)), repr(cpu), flush=True)
"""


class Sender:
    """Sends this process SIGINT at a given moment, from another process."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def send_at(self, moment: float) -> None:
        """Has SIGINT sent at `moment` (clocks()' wall time); the thread
        whose CPU time is noted is the calling one."""
        self.process.stdin.write(f"{moment!r} {os.getpid()} {threading.get_native_id()}\n")
        self.process.stdin.flush()

    def sent(self) -> tuple[float, float]:
        """The calling thread's CPU time and the wall time at the last
        signal (waits until it is sent)."""
        wall, cpu = self.process.stdout.readline().split()
        return float(cpu), float(wall)

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def ctrl_c(function, args, delay: float, sender: Sender) -> dict:
    """One call of `function` with SIGINT sent `delay` seconds after it
    starts, its handler one that notes clocks() and raises KeyboardInterrupt:
    the call's outcome ("stopped", or "after" for a signal sent once the
    call had returned) and, for a stopped call, the waits in ms from the
    signal to the end of its KeyboardInterrupt ("wall", "cpu"), to the
    handler's run ("to_look_wall", "to_look_cpu"), and from the handler's
    run to the end ("after_look_wall", "after_look_cpu": the call stopping
    and letting go of what it made). A signal that arrives after the call's
    last look is handled as soon as the call returns ("at_return")."""
    ran: list[tuple[float, float]] = []
    armed = [True]

    def handler(signum, frame):
        ran.append(clocks())
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    noted: list = []
    try:
        try:
            sender.send_at(clocks()[1] + delay)
            clocked_call(function, args, noted)
            armed[0] = False
        except KeyboardInterrupt:
            pass
        ended = clocks()
        armed[0] = False
        signalled = sender.sent()
        # The handler runs at the first look after the signal: here at once.
        deadline = time.monotonic() + 10
        while not ran and time.monotonic() < deadline:
            time.sleep(0.001)
    finally:
        signal.signal(signal.SIGINT, previous)
    returned = (noted[3], noted[4]) if len(noted) == 5 else None
    del noted
    if returned is not None and signalled[1] >= returned[1]:
        return {"outcome": "after"}
    look = ran[0]
    return {"outcome": "stopped", "at_return": returned is not None,
            "wall": (ended[1] - signalled[1]) * 1e3, "cpu": (ended[0] - signalled[0]) * 1e3,
            "to_look_wall": (look[1] - signalled[1]) * 1e3, "to_look_cpu": (look[0] - signalled[0]) * 1e3,
            "after_look_wall": (ended[1] - look[1]) * 1e3, "after_look_cpu": (ended[0] - look[0]) * 1e3}


def rows_child(args, objects, lab_models) -> None:
    rng = random.Random(11)
    wanted = args.cases.split(",") if args.cases else ["*"]
    sender = Sender()
    try:
        for name, sizes in ROW_SIZES.items():
            if not any(fnmatch.fnmatchcase(name, pattern) for pattern in wanted):
                continue
            make = lab_models.ROWS[name]
            record = {"case": name, "runs": [], "sizes": []}
            for n in sizes:
                load = [load_average()]
                items = len(make(objects, n)[1][0])
                for handler in HANDLERS:
                    function, call_args = make(objects, n)
                    record["runs"].append({"n": n, "handler": handler,
                                           **run_with_handler(function, call_args, handler)})
                seconds = record["runs"][-3]["seconds"]
                interrupts = [ctrl_c(*make(objects, n), rng.uniform(0.1, 0.9) * seconds, sender)
                              for _ in range(args.interrupts)]
                load.append(load_average())
                record["sizes"].append({"n": n, "items": items, "load": load,
                                        "interrupts": interrupts})
            print(json.dumps(record), flush=True)
    finally:
        sender.close()


def spread(values: list[float], digits: int = 0) -> str:
    """'median / largest' of `values`, or '-'."""
    if not values:
        return "-"
    return f"{statistics.median(values):.{digits}f} / {max(values):.{digits}f}"


def load_range(loads: list[float]) -> str:
    return f"{min(loads):.1f}-{max(loads):.1f}"


def rows_report(counts, results) -> None:
    cores = os.cpu_count()
    print(f"Calls that return rows, at two sizes and each thread count, on a machine of {cores} cores, "
          "with its load average (one minute) at the start and end of each size's measurements; "
          "under no handler, a handler of the 1 ms timer that does nothing (notes the time) and one "
          "that allocates: the call's wall and CPU time, its looks and the largest gap between two "
          "looks in ms of the calling thread's CPU time and of wall time; and Ctrl-C (SIGINT at a "
          "random moment of the call): the calls it stopped (of those it was sent during), and the "
          "wait from the signal to the end of the KeyboardInterrupt in ms of wall time and of the "
          "calling thread's CPU time (median / largest), and the largest of its two parts in CPU "
          "time: to the call's next look, and after it (stopping, letting go of the partial result)")
    print()
    print("| call | size | threads | load | none: call, wall / CPU (s) "
          "| nothing: call (s), looks, largest gap CPU / wall (ms) "
          "| allocating: call (s), looks, largest gap CPU / wall (ms) "
          "| Ctrl-C stopped | wait, wall (ms) | wait, CPU (ms) | to the look, CPU | after it, CPU |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in results[counts[0]]:
        for t in counts:
            record = results[t].get(case)
            if not record:
                continue
            for size in record["sizes"]:
                n = size["n"]
                runs = {run["handler"]: run for run in record["runs"] if run["n"] == n}
                stopped = [i for i in size["interrupts"] if i["outcome"] == "stopped"]
                during = [i for i in size["interrupts"] if i["outcome"] != "after"]
                cells = [f"{runs['none']['seconds']:.2f} / {runs['none']['cpu']:.2f}"]
                for handler in ("nothing", "allocating"):
                    run = runs[handler]
                    cells.append(f"{run['seconds']:.2f}, {run['looks']}, "
                                 f"{run['largest']:.1f} / {run['largest_wall']:.1f}")
                print(f"| {case} | {row_size(case, size['items'])} | {t} | {load_range(size['load'])} | "
                      + " | ".join(cells)
                      + f" | {len(stopped)} of {len(during)}"
                      f" | {spread([i['wall'] for i in stopped])} | {spread([i['cpu'] for i in stopped])}"
                      f" | {max((i['to_look_cpu'] for i in stopped), default=0):.0f}"
                      f" | {max((i['after_look_cpu'] for i in stopped), default=0):.0f} |")
    print()
    print("Summary by call and size, over the thread counts (largest gaps under the allocating "
          "handler; Ctrl-C waits median / largest, in ms):")
    for case in results[counts[0]]:
        records = [(t, results[t][case]) for t in counts if case in results[t]]
        for index, (n, items) in enumerate((size["n"], size["items"])
                                           for size in records[0][1]["sizes"]):
            gaps, stopped, loads, sent, after = [], [], [], 0, 0
            for t, record in records:
                run = next(r for r in record["runs"] if r["n"] == n and r["handler"] == "allocating")
                gaps.append(f"{run['largest']:.0f} CPU / {run['largest_wall']:.0f} wall at {t}")
                size = record["sizes"][index]
                loads += size["load"]
                sent += sum(i["outcome"] != "after" for i in size["interrupts"])
                after += sum(i["outcome"] == "after" for i in size["interrupts"])
                stopped += [i for i in size["interrupts"] if i["outcome"] == "stopped"]
            print(f"summary: {case} {row_size(case, items)}: largest gap {', '.join(gaps)}; "
                  f"Ctrl-C stopped {len(stopped)} of {sent} sent during the call ({after} after it), "
                  f"wall {spread([i['wall'] for i in stopped])}, CPU {spread([i['cpu'] for i in stopped])} "
                  f"(to the look {spread([i['to_look_cpu'] for i in stopped])}, "
                  f"after it {spread([i['after_look_cpu'] for i in stopped])}); "
                  f"load {load_range(loads)} on {os.cpu_count()} cores")


# ---------------------------------------------------------------------------
# The parent.

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", default="1,2", help="intra-op thread counts (default 1,2)")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="the time a growing case's call is grown to (default 1.0)")
    parser.add_argument("--forks", type=int, default=20,
                        help="forks during a further call of each case at its larger size, at the first thread count")
    parser.add_argument("--cases", default=None, help="comma-separated globs of case names")
    parser.add_argument("--json", default=None, help="also write the measurements to this file")
    parser.add_argument("--rows", action="store_true",
                        help="measure the calls that return rows under three handlers, and Ctrl-C")
    parser.add_argument("--interrupts", type=int, default=5,
                        help="Ctrl-C waits measured per row call and size (with --rows)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--models", help=argparse.SUPPRESS)
    parser.add_argument("--package", help=argparse.SUPPRESS)
    parser.add_argument("--size", type=json.loads, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0
    build = (ROOT / args.build_dir).resolve()
    if not (build / "python").is_dir():
        sys.exit(f"build the module first: no {args.build_dir}/python")
    fuzz_lab, _ = import_lab(build)
    counts = thread_counts(args.threads)
    results: dict[int, dict] = {}
    idle: dict[int, float] = {}
    with tempfile.TemporaryDirectory(prefix="lintara-gaps-") as scratch:
        models, package = fuzz_lab.write_lab(Path(scratch))
        sizes = None
        for index, threads in enumerate(counts):
            command = [sys.executable, __file__, "--child", "--build-dir", str(build),
                       "--models", str(models), "--package", str(package),
                       "--seconds", str(args.seconds), "--forks", str(args.forks if index == 0 else 0)]
            if args.cases:
                command += ["--cases", args.cases]
            if args.rows:
                command += ["--rows", "--interrupts", str(args.interrupts)]
            if sizes is not None:
                command += ["--size", json.dumps(sizes)]
            env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
            results[threads] = {}
            with subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env) as process:
                for line in process.stdout:
                    record = json.loads(line)
                    if "idle_fork_ms" in record:
                        idle[threads] = record["idle_fork_ms"]
                        continue
                    results[threads][record["case"]] = record
                    if args.rows:
                        print(f"  {thread_label(threads)}: {record['case']} done", file=sys.stderr,
                              flush=True)
                        continue
                    largest = ", ".join(f"{largest_gap(run):.1f} ms at n={run['n']}" for run in record["runs"])
                    print(f"  {thread_label(threads)}: {record['case']}"
                          f" {record['runs'][-1]['seconds']:.2f} s, largest gap between looks {largest}",
                          file=sys.stderr, flush=True)
            if process.returncode != 0:
                sys.exit(f"the child at {threads} threads failed ({process.returncode})")
            # The later counts run each case at the first count's size.
            if not args.rows:
                sizes = {case: record["n"] for case, record in results[threads].items()}
    if args.json:
        Path(args.json).write_text(json.dumps({"idle_fork_ms": idle, "results": results}) + "\n")
    if args.rows:
        rows_report(counts, results)
        return 0

    first = counts[0]
    print(f"On a machine of {os.cpu_count()} cores. Gaps between looks for signals in ms of the calling thread's CPU time: the largest "
          f"between two looks of a call at each size (the smaller size, then the larger) and thread "
          f"count, and at {thread_label(first)} and the larger size the stretch before the first look "
          f"(converting the arguments and the first 50 ms) and after the last (to the call's end, "
          f"with its result); fork waits at {thread_label(first)} and the larger size, largest, in ms of "
          f"wall time beyond an idle fork's {idle[first]:.1f} ms and of the computing thread's CPU time")
    print()
    header = " | ".join(f"between looks, {thread_label(t)}" for t in counts)
    print(f"| case | sizes | call (s) | looks | {header} | before first | after last "
          f"| fork wait, wall | fork wait, CPU |")
    print("|---|---|---|---|" + "---|" * len(counts) + "---|---|---|---|")
    worst = {t: 0.0 for t in counts}
    worst_wall = {t: 0.0 for t in counts}
    loads: list[float] = []
    growing: list[str] = []
    all_waits: list[tuple[float, float]] = []
    for case, record in results[first].items():
        cells = []
        for t in counts:
            other = results[t].get(case)
            if not other:
                cells.append("-")
                continue
            values = [largest_gap(run) for run in other["runs"]]
            worst[t] = max(worst[t], values[-1])
            worst_wall[t] = max(worst_wall[t], largest_gap(other["runs"][-1], "wall_gaps"))
            loads += other["load"]
            cells.append(" → ".join(f"{v:.1f}" for v in values))
            if len(values) > 1 and values[-1] > 1.5 * values[0]:
                growing.append(f"{case} at {thread_label(t)} ({values[0]:.1f} → {values[-1]:.1f} ms)")
        waits = record["waits"]
        all_waits += waits
        wall = f"{max(0.0, max(w for w, _ in waits) - idle[first]):.1f}" if waits else "-"
        cpu = f"{max(c for _, c in waits):.1f}" if waits else "-"
        large = record["runs"][-1]
        gaps = large["gaps"]
        sizes = " / ".join(str(run["n"]) for run in record["runs"])
        print(f"| {case} | {sizes} | {large['seconds']:.2f} | {len(gaps) - 1} | "
              + " | ".join(cells) + f" | {gaps[0]:.1f} | {gaps[-1]:.1f} | {wall} | {cpu} |")
    print()
    print("largest gap between looks at the larger size: " + ", ".join(
        f"{worst[t]:.1f} ms of CPU time ({worst_wall[t]:.1f} ms of wall time) at {thread_label(t)}"
        for t in counts))
    print(f"load average (one minute) from {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} cores")
    print("gaps that grew by more than half from the smaller size to the larger: "
          + ("; ".join(growing) if growing else "none"))
    if all_waits:
        walls = [max(0.0, w - idle[first]) for w, _ in all_waits]
        cpus = [c for _, c in all_waits]
        print(f"fork waits: {len(all_waits)}, wall beyond an idle fork median "
              f"{statistics.median(walls):.1f} ms, largest {max(walls):.1f} ms; computing thread's CPU "
              f"median {statistics.median(cpus):.1f} ms, largest {max(cpus):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())

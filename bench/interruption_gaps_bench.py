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
  notes the main thread's CPU time (time.thread_time). A gap is the CPU time
  between two looks, or between the call's start or end and the look next to
  it. A call looks at its first interruption point after 50 ms of wall time
  since its last look, so on a quiet machine a gap is 50 ms plus the work up
  to that point; on a busy machine the 50 ms of wall time hold less work;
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

Prints one table row per case: its two sizes, the call's time at the larger,
the largest gap between two looks in ms of CPU time at each size and thread
count, the stretches before the first look and after the last, and the
largest fork wait (wall and CPU ms) at the first count and the larger size;
then the cases whose largest gap grew by more than half from the smaller
size to the larger.

With --rows it measures the calls that return rows instead (the character
LM's and the transformer encoder's vectors, the segmenter's morphemes), each
at two fixed sizes and each thread count, under three handlers of the
1 ms timer: none (no timer: the call's time alone), one that only notes the
time of each look, and one that also allocates (a list of 100 small lists,
which counts toward the collector's collections and starts them); and the
wait for Ctrl-C: a signal whose handler is Python's own for SIGINT, at a
random moment of the call (no other handler), the wall time from the signal
to the KeyboardInterrupt the call raises.
"""

from __future__ import annotations

import argparse
import fnmatch
import json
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

class Looks:
    """Notes the main thread's CPU time at every SIGALRM handler call while
    armed (an interval timer of 1 ms)."""

    def __init__(self):
        self.stamps: list[float] = []
        signal.signal(signal.SIGALRM, lambda signum, frame: self.stamps.append(time.thread_time()))

    def gaps(self, function, args) -> tuple[list[float], float]:
        """The gaps of one call (ms of CPU time) and its wall seconds."""
        self.stamps = []
        gaps, _, wall = timed_call(function, args, self.stamps, armed=True)
        return gaps, wall


def timed_call(function, args, stamps: list[float], armed: bool) -> tuple[list[float], float, float]:
    """Calls function(*args), with the 1 ms interval timer armed when
    `armed` (its handler, set by the caller, appends to `stamps`): the gaps
    between the call's start, its stamps and its end (ms of CPU time), its
    CPU seconds and its wall seconds. The result goes after the call's end
    is noted: letting go of it (a list of thousands of documents) is not the
    call's work."""
    result = None
    if armed:
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    start, wall = time.thread_time(), time.perf_counter()
    try:
        result = function(*args)
    finally:
        end, wall = time.thread_time(), time.perf_counter() - wall
        signal.setitimer(signal.ITIMER_REAL, 0)
    del result
    points = [start] + stamps + [end]
    return [(b - a) * 1e3 for a, b in zip(points, points[1:])], end - start, wall


def thread_label(threads: int) -> str:
    return f"{threads} thread{'s' if threads > 1 else ''}"


def largest_gap(run: dict) -> float:
    """The largest gap between two looks of a run (0 without two looks)."""
    return max(run["gaps"][1:-1] or [0.0])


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
        for size in ([max(1, n // 4), n] if grows and n >= 4 else [n]):
            function, call_args = make(objects, size)
            gaps, wall = looks.gaps(function, call_args)
            runs.append({"n": size, "seconds": wall, "gaps": gaps})
        function, call_args = make(objects, n)
        waits = fork_waits(function, call_args, args.forks, runs[-1]["seconds"]) if args.forks else []
        print(json.dumps({"case": name, "n": n, "runs": runs, "waits": waits}), flush=True)


# ---------------------------------------------------------------------------
# The rows (--rows), in the child.

# The row calls and their two sizes (lab_models.ROWS: words, or 20 ids per
# unit for encode_ids: 1.3 and 5.2 million ids).
ROW_SIZES = {
    "CharLMPlan.encode": (16_384, 65_536),
    "TransformerEncoder.encode": (16_384, 65_536),
    "TransformerEncoder.encode_ids": (65_536, 262_144),
    "MorphSegPlan.segment_many": (16_384, 65_536),
    "morphseg.segment_many": (16_384, 65_536),
}
HANDLERS = ("none", "nothing", "allocating")


def run_with_handler(function, args, handler: str) -> dict:
    """One call under `handler`: its wall and CPU seconds, its looks and the
    largest gap between two of them in ms of CPU time."""
    stamps: list[float] = []
    if handler == "nothing":
        signal.signal(signal.SIGALRM, lambda signum, frame: stamps.append(time.thread_time()))
    elif handler == "allocating":
        def allocating(signum, frame):
            stamps.append(time.thread_time())
            [[i] for i in range(100)]
        signal.signal(signal.SIGALRM, allocating)
    try:
        gaps, cpu, wall = timed_call(function, args, stamps, armed=handler != "none")
    finally:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return {"seconds": wall, "cpu": cpu, "looks": len(stamps), "largest": max(gaps[1:-1] or [0.0])}


def interrupt_waits(function_of, seconds: float, count: int, rng: random.Random) -> list[float]:
    """Wall ms from a signal at a random moment of a call to the call's
    KeyboardInterrupt; `function_of()` makes each call. The signal is the
    interval timer's, which arrives whatever the calling thread does (a
    thread of the program that sent it would first wait for the lock), and
    its handler is Python's own for SIGINT, as Ctrl-C's."""
    waits = []
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        for _ in range(count):
            function, args = function_of()
            delay = rng.uniform(0.1, 0.9) * seconds
            try:
                try:
                    start = time.perf_counter()
                    signal.setitimer(signal.ITIMER_REAL, delay)
                    result = function(*args)
                except KeyboardInterrupt:
                    waits.append((time.perf_counter() - start - delay) * 1e3)
                else:
                    # The call ended before the signal: no wait of it.
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    del result
            except KeyboardInterrupt:
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return waits


def rows_child(args, objects, lab_models) -> None:
    rng = random.Random(11)
    wanted = args.cases.split(",") if args.cases else ["*"]
    for name, sizes in ROW_SIZES.items():
        if not any(fnmatch.fnmatchcase(name, pattern) for pattern in wanted):
            continue
        make = lab_models.ROWS[name]
        record = {"case": name, "runs": []}
        for n in sizes:
            for handler in HANDLERS:
                function, call_args = make(objects, n)
                record["runs"].append({"n": n, "handler": handler,
                                       **run_with_handler(function, call_args, handler)})
            seconds = record["runs"][-3]["seconds"]
            record["runs"][-1]["interrupts"] = interrupt_waits(
                lambda: make(objects, n), seconds, args.interrupts, rng) if args.interrupts else []
        print(json.dumps(record), flush=True)


def rows_report(counts, results) -> None:
    print("Calls that return rows, at two sizes and each thread count, under no handler, a "
          "handler of the 1 ms timer that does nothing (notes the time) and one that allocates: "
          "the call's wall time, its looks and the largest gap between two looks in ms of the "
          "calling thread's CPU time; and the wall ms from SIGINT at a random moment of the call to "
          "its KeyboardInterrupt (median / largest, and how many of the calls it stopped)")
    print()
    print("| call | n | threads | none: call (s) | nothing: call (s), looks, largest gap (ms) "
          "| allocating: call (s), looks, largest gap (ms) | Ctrl-C wait (ms) |")
    print("|---|---|---|---|---|---|---|")
    for case in results[counts[0]]:
        for t in counts:
            record = results[t].get(case)
            if not record:
                continue
            for n in dict.fromkeys(run["n"] for run in record["runs"]):
                runs = {run["handler"]: run for run in record["runs"] if run["n"] == n}
                waits = runs["allocating"].get("interrupts", [])
                ctrl_c = (f"{statistics.median(waits):.0f} / {max(waits):.0f} ({len(waits)})"
                          if waits else "-")
                print(f"| {case} | {n} | {t} | {runs['none']['seconds']:.2f} | "
                      f"{runs['nothing']['seconds']:.2f}, {runs['nothing']['looks']}, "
                      f"{runs['nothing']['largest']:.1f} | "
                      f"{runs['allocating']['seconds']:.2f}, {runs['allocating']['looks']}, "
                      f"{runs['allocating']['largest']:.1f} | {ctrl_c} |")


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
    print(f"Gaps between looks for signals in ms of the calling thread's CPU time: the largest "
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
        f"{worst[t]:.1f} ms at {thread_label(t)}" for t in counts))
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

"""The lab of the signal and thread fuzzers: the computing objects of
tests/python/lab_models.py (a pipeline of every processor, its processors,
the plans, the subword tokenizers, the transformer encoder) over a model
directory written once per campaign, with the rows of lab_models.ROWS (every
computing entry point with inputs whose cost grows with a size n), and the
sizes that make each row's call take a given time, measured in a child at
the campaign's start.

The models are written by the parent (a few hundred milliseconds; the
coreference encoder package is compiled once per build, about a minute, as
the Python tests do); the parent never runs a model: every call, the
measuring of sizes included, runs in a forked child.
"""

from __future__ import annotations

import itertools
import json
import math
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from fuzz_children import Children, Ended, run_child  # noqa: E402
from model_fuzz import import_lintara, send, status_bytes  # noqa: E402

# The seconds the measuring of a row stops at, and the largest size it tries.
MEASURE_UNTIL = 0.4
MEASURE_LIMIT = 1 << 22


def import_lab(build: Path):
    """_lintara from `build`, then lab_models and the digest of results
    (tests/python/interrupted_runs.py) over it; returns lab_models."""
    import_lintara(build)
    for path in (ROOT / "tests" / "python", ROOT / "tests"):
        if str(path) not in sys.path:
            sys.path.insert(1, str(path))
    import lab_models

    return lab_models


def write_lab(out: Path) -> tuple[Path, Path]:
    """Writes the lab's model directory under `out` (and, once per build,
    the encoder package); returns (models, package). Also writes two MWT
    expanders that expand what they are given, under models/expanding/: a
    dictionary one ("dictionary", the main job's: "can't", "won't") and a
    seq2seq one ("seq2seq", every marked token into "a b"), for the thread
    fuzzer, where expanding rebuilds a document's storage."""
    import lab_models
    from fixtures.bundle_writer import write_bundle
    from fixtures.lemma_seq2seq_bundles import scripted_model
    from test_coref import encoder_package

    package = encoder_package()
    models = out / "models"
    if not (models / ".complete").exists():
        lab_models.write_models(models, package)
        expanding = models / "expanding"
        config, vocab, tensors = scripted_model(units="abcdefghijklmnopqrstuvwxyz ",
                                                output=["a", " ", "b"])
        config.update(dict_only=False, ensemble_dict=False)
        write_bundle(expanding / "seq2seq", "mwt",
                     {"expansion_dict": {}, "config": config, "vocab": vocab}, tensors)
        write_bundle(expanding / "dictionary", "mwt", lab_models.fixture_models().MWT_ASSETS, {})
        (models / ".complete").write_text("\n")
    return models, package


def marked_document(L, n: int, words: tuple[str, ...]):
    """n sentences of `words`, every third token marked for expansion."""
    return L.Document.from_dict([
        [{"id": i + 1, "text": word, **({"misc": "MWT=Yes"} if i % 3 == 0 else {})}
         for i, word in enumerate((f"Ada{k}",) + words)] for k in range(n)])


# Rows of the two expanding MWT models (write_lab), whose runs rebuild the
# storage of the documents they are given.
EXPANDING_ROWS = {
    "mwt-seq2seq.process": lambda lab, n: (lab["expanding"]["seq2seq"].process, (
        marked_document(lab["module"], n, ("wrote", "the", "first", "program", "in", "London")),)),
    "mwt-dictionary.process": lambda lab, n: (lab["expanding"]["dictionary"].process, (
        marked_document(lab["module"], n, ("can't", "wrote", "won't", "the", "program", ".")),)),
}


class Lab:
    """The lab's objects in a child, opened on first use (each open_lab
    gives objects of their own: caches, pipelines), with the expanding MWT
    processors (under "expanding") and the module (under "module")."""

    def __init__(self, lab_models, models: Path, package: Path):
        self.lab_models, self.models, self.package = lab_models, models, package
        self.rows = {**lab_models.ROWS, **EXPANDING_ROWS}

    @classmethod
    def written(cls, lab_models, out: Path) -> "Lab":
        """The lab of a fuzzer's run, its models written under `out`
        (write_lab)."""
        out.mkdir(parents=True, exist_ok=True)
        return cls(lab_models, *write_lab(out))

    def open(self) -> dict:
        objects = self.lab_models.open_lab(self.models, self.package)
        L = sys.modules["_lintara"]
        objects["module"] = L
        objects["expanding"] = {kind: L.MWTProcessor(self.models / "expanding" / kind)
                                for kind in ("seq2seq", "dictionary")}
        return objects

    def make(self, lab: dict, row: str, n: int):
        """(function, args) of a row at size n, the same inputs every time
        (the rows that need words no tokenizer has seen draw them from a
        counter, started again here)."""
        self.lab_models.SERIAL = itertools.count()
        return self.rows[row](lab, n)


def lab_options(parser, budget: int) -> None:
    """The options the signal and thread fuzzers share beyond a campaign's."""
    parser.add_argument("--tries", type=int, default=3,
                        help="runs of a candidate while minimising, and of a --replay "
                             "(default 3): timing decides whether a finding shows")
    parser.add_argument("--minimise-budget", type=int, default=budget,
                        help=f"candidates tried to minimise one finding (default {budget})")
    parser.add_argument("--sizes", default=None,
                        help="the measured sizes to use (the sizes.json of an earlier run)")
    parser.add_argument("--replay", default=None, help="run a saved finding (its directory)")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")


def lab_paths(args, prefix: str) -> None:
    """The build directory (build, or build-asan with --asan) and OUT
    (BUILD/fuzz-runs/<prefix>-<time>-<pid>), made absolute."""
    if args.build is None:
        args.build = "build-asan" if args.asan else "build"
    args.build = Path(args.build) if os.path.isabs(args.build) else (ROOT / args.build).resolve()
    if args.out is None:
        stamp = time.strftime("%Y%m%d-%H%M%S")
        args.out = args.build / "fuzz-runs" / f"{prefix}-{stamp}-{os.getpid()}"
    args.out = Path(args.out).resolve()


def timed(function, args) -> tuple[object, float]:
    started = time.perf_counter()
    result = function(*args)
    return result, time.perf_counter() - started


# ---------------------------------------------------------------------------
# Sizes.

def measure_child(lab: Lab, row: str, fd: int) -> None:
    """In a child: the row's call at sizes 1, 2, 4, ... until it takes
    MEASURE_UNTIL seconds; sends each (n, seconds, the megabytes the
    child's peak resident size has grown by since the objects opened). The
    time limit bounds the calls; the objects and inputs are made off the
    clock (tests/python/child_clock.py)."""
    send(fd, {"clock": "off"})
    objects = lab.open()
    base = status_bytes("VmHWM")
    n = 1
    while n <= MEASURE_LIMIT:
        send(fd, {"clock": "off"})
        function, args = lab.make(objects, row, n)
        send(fd, {"clock": "on"})
        _, seconds = timed(function, args)
        del function, args
        send(fd, {"n": n, "seconds": seconds, "peak_mb": (status_bytes("VmHWM") - base) >> 20})
        if seconds >= MEASURE_UNTIL:
            break
        n *= 2
    send(fd, {"done": True})
    os._exit(0)


def measure_sizes(lab: Lab, rows: list[str], workers: int, memory_mb: int, scratch: Path,
                  path: Path) -> dict[str, list[tuple[int, float]]]:
    """Each row's (n, seconds) points, measured in children (or read from
    `path`, where a measuring is kept); rows that failed are left out with
    a note."""
    known = json.loads(path.read_text()) if path.exists() else {}
    missing = [row for row in rows if row not in known]
    if missing:
        print(f"measuring the sizes of {len(missing)} rows", file=sys.stderr, flush=True)

        def on_end(row: str, ended: Ended) -> None:
            points = [(m["n"], m["seconds"], m["peak_mb"]) for m in ended.messages if "n" in m]
            if points and (any("done" in m for m in ended.messages) or ended.killed):
                known[row] = points
            else:
                print(f"measuring {row} failed: {ended.stderr[-1500:]}", file=sys.stderr)

        Children(workers, memory_mb, scratch).run(
            missing, lambda row, fd: measure_child(lab, row, fd), lambda row: 120.0, on_end)
        path.write_text(json.dumps(known, indent=1) + "\n")
    return {row: [tuple(p) for p in known[row]] for row in rows if row in known}


def size_for(points: list[tuple], seconds: float, memory_mb: int = 4096) -> int:
    """The size whose call takes about `seconds`, between the measured
    points (n, seconds[, peak megabytes]) on a log-log scale (beyond them,
    along the last slope, which is at least linear); at most the size whose
    peak, growing as between the last two points, stays within a third of
    `memory_mb` (a case holds the inputs of three calls)."""
    n = _size_for_seconds([(p[0], max(p[1], 1e-5)) for p in points], seconds)
    if len(points) >= 2 and len(points[-1]) > 2:
        (n0, _, m0), (n1, _, m1) = points[-2][:3], points[-1][:3]
        if m1 > m0:
            n = min(n, max(1, round(n1 + (memory_mb / 3 - m1) * (n1 - n0) / (m1 - m0))))
    return n


def _size_for_seconds(points: list[tuple[int, float]], seconds: float) -> int:
    if seconds <= points[0][1]:
        return 1
    for (n0, s0), (n1, s1) in zip(points, points[1:]):
        if s0 <= seconds <= s1:
            if s1 <= s0:
                return n0
            k = math.log(seconds / s0) / math.log(s1 / s0)
            return max(1, round(n0 * (n1 / n0) ** k))
    if len(points) == 1:
        return points[0][0]
    (n0, s0), (n1, s1) = points[-2], points[-1]
    slope = max(1.0, math.log(s1 / s0) / math.log(n1 / n0)) if s1 > s0 else 1.0
    return max(1, round(n1 * (seconds / s1) ** (1 / slope)))


# ---------------------------------------------------------------------------
# Threads of a child.

def start_thread(target, *args) -> threading.Thread:
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


class LabRunner:
    """Runs the items of a lab fuzzer (cases, rounds), each in a child of its
    own: `work(lab, item, report)` in the child returns its report
    (`report(message)` tells the parent each stage as it starts), and
    `classify(item, ended, asan)` makes the parent's result of how the
    child ended."""

    def __init__(self, lab: Lab, args, scratch: Path, work, classify):
        self.lab, self.args, self.work, self.classify = lab, args, work, classify
        self.children = Children(args.workers, args.memory_mb, scratch)

    def run(self, items, on_result) -> None:
        self.children.run(
            items, lambda item, fd: run_child(
                fd, lambda: self.work(self.lab, item, lambda message: send(fd, message))),
            lambda item: self.args.timeout,
            lambda item, ended: on_result(self.classify(item, ended, self.children.asan)))

    def tries(self, item, tries: int) -> list:
        """The results of `tries` runs of one item."""
        results: list = []
        self.run([item] * tries, results.append)
        return results

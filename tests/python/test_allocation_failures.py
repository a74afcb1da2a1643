"""Running out of memory at any allocation of any entry point: the
allocation fuzzer (tests/fuzz/allocation_fuzz.py) fails the n-th C++
allocation of each Python entry point (once, and from there on; operator
new alone, and with posix_memalign, where ATen's and oneDNN's buffers come
from; also as the process's first call) and runs each under limits of the
address space. Every point must end with the full result or MemoryError,
never an abort, a crash, another exception class or a hang; the documents
handed in must be as before or whole, and every object must work
afterwards in the same process.

Each run draws a few points per entry point and mode, seeded by the time
(LINTARA_ALLOCATION_SEED sets the seed; a failure names the entry, the mode,
the point and the seed, with the command that runs it again), and runs a
fixed set of points where faults were found, in full. The whole campaign
is `scripts/fuzz.sh allocations` (tests/fuzz/README.md)."""

import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's operator new stands before the failing one")

SAMPLE = 2
# The first-use modes (a process per point) run on this share of the entries.
FIRST_SHARE = 0.1
SEED = int(os.environ.get("LINTARA_ALLOCATION_SEED", time.time()))
GROUPS = ("run", "read", "write", "make", "load", "free")

# Where faults were found, run in full (or at the points named): name ->
# (entry patterns, modes, points or "" for every point, the fault).
REGRESSIONS = {
    "freeing trees": (
        "free Document (pipeline),free ConstituencyTree,free Sentence.constituency=None,"
        "Sentence.constituency= @*", "new,new-persistent", "",
        "a tree's destructor grew a vector: terminate called after std::bad_alloc"),
    "the end of a pipeline run": (
        "Pipeline.process-document", "new", "-150:",
        "the trees of the documents a run let go: terminate called after std::bad_alloc"),
    "coreference values": (
        "Document.coref @*,Document.coref mentions @*,Word.coref_chains @*", "new", "",
        "the chains' conversion: terminate called after std::bad_alloc"),
    "loading bundles": (
        "MorphSegPlan(path),TokenizeProcessor(path)", "new", "",
        "the tensor views' deleter: terminate called after std::bad_alloc"),
    "half-written documents": (
        "pos.process,ner.process,morphseg.process", "new", "",
        "some words with new tags, others with old"),
    "first use of the morpheme segmenter": (
        "MorphSegPlan.segment_many", "first-new", "0:400:8",
        "RuntimeError could not create a primitive/engine, broken for good after"),
    "text forms under a limit": (
        "Document.format() @*,Sentence.format() @*", "limit", "",
        "RuntimeError: nanobind conversion error instead of MemoryError"),
}


def run_fuzzer(out: Path, *arguments: str) -> subprocess.CompletedProcess:
    build = Path(sys.modules["_lintara"].__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1")
    return subprocess.run(
        [sys.executable, str(FUZZ / "allocation_fuzz.py"), "--build", str(build),
         "--out", str(out), "--workers", "3", "--quiet", "--json", *arguments],
        capture_output=True, text=True, env=env, timeout=900)


def findings(done: subprocess.CompletedProcess) -> list[dict]:
    found = [json.loads(line[len("FINDING "):]) for line in done.stdout.splitlines()
             if line.startswith("FINDING ")]
    if done.returncode not in (0, 1) or (done.returncode == 1 and not found):
        raise AssertionError(f"the fuzzer failed (status {done.returncode}):\n"
                             f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return found


def described(found: list[dict]) -> str:
    lines = []
    for f in found:
        points = f["points"]
        lines.append(f"{f['outcome']} {f['entry']} [{f['mode']}] at {points[:10] or 'setup'} "
                     f"(seed {f['seed']}): {f['detail'][:300]}")
        if f["stderr"]:
            lines.append("    stderr: " + " | ".join(f["stderr"].splitlines()[-3:])[-400:])
        if points:
            lines.append(f"    again: scripts/fuzz.sh allocations --entries {json.dumps(f['entry'])} "
                         f"--modes {f['mode']} --points {points[0]}")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    print(f"allocation fuzzer seed {SEED} (LINTARA_ALLOCATION_SEED={SEED} draws the same points)")

    def regression(name):
        patterns, modes, points, _ = REGRESSIONS[name]
        return run_fuzzer(tmp_path_factory.mktemp("regression"), "--entries", patterns,
                          "--modes", modes, *([f"--points={points}"] if points else []))

    with ThreadPoolExecutor(2) as pool:
        futures = {"sample": pool.submit(run_fuzzer, tmp_path_factory.mktemp("sample"),
                                         "--sample", str(SAMPLE), "--seed", str(SEED),
                                         "--first-share", str(FIRST_SHARE))}
        futures.update({name: pool.submit(regression, name) for name in REGRESSIONS})
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("group", GROUPS)
def test_every_entry_point_fails_an_allocation_cleanly(runs, group):
    found = [f for f in findings(runs["sample"].result())
             if f["group"] == group and f["outcome"] != "fuzzer_error"]
    assert not found, f"seed {SEED}:\n" + described(found)


def test_the_fuzzer_computes_every_reference(runs):
    found = [f for f in findings(runs["sample"].result()) if f["group"] not in GROUPS
             or f["outcome"] == "fuzzer_error"]
    assert not found, described(found)


@pytest.mark.parametrize("name", list(REGRESSIONS))
def test_where_allocation_failures_were_found(runs, name):
    found = findings(runs[name].result())
    assert not found, f"{REGRESSIONS[name][3]}:\n" + described(found)

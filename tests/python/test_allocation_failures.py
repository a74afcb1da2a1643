"""Running out of memory at any allocation of any entry point: the
allocation fuzzer (tests/fuzz/allocation_fuzz.py) fails the n-th C++
allocation of each Python entry point (once, and from there on; operator
new alone, and with posix_memalign, where ATen's and oneDNN's buffers come
from; or the n-th malloc, calloc or realloc of the libraries underneath,
the module and the interpreter; also as the process's first call) and runs
each under limits of the address space. Every point must end with the full result or MemoryError,
never an abort, a crash, another exception class or a hang; the documents
handed in must be as before or whole, and every object must work
afterwards in the same process.

Each run draws three points of each of two modes per entry point, seeded by
the time (LINTARA_ALLOCATION_SEED sets the seed; a failure names the entry,
the mode, the point and the seed, with the command that runs it again), and
runs the
entries where faults were found at every point (or at the end of their
calls, where a run writes and lets go), those under PYTHONMALLOC=debug.
The faults of the libraries underneath that the README lists count apart
(the fuzzer's KNOWN). The whole campaign is `scripts/fuzz.sh
allocations` (tests/fuzz/README.md)."""

import fnmatch
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _lintara
import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's operator new stands before the failing one")

SAMPLE = 3
MODES_PER_ENTRY = 2
SEED = int(os.environ.get("LINTARA_ALLOCATION_SEED", time.time()))
GROUPS = ("run", "read", "write", "make", "load", "free")

# Where faults were found, each run at every point or at the points named:
# name -> (entry patterns, modes, points or "" for every point, the fault).
REGRESSIONS = {
    "freeing trees": (
        "free Document (pipeline),free ConstituencyTree,free Sentence.constituency=None,"
        "Sentence.constituency= @*", "new,new-persistent", "",
        "a tree's destructor grew a vector: terminate called after std::bad_alloc"),
    "the end of a pipeline run": (
        "Pipeline.process-document", "new-persistent", "-150:",
        "the trees of the documents a run let go: terminate called after std::bad_alloc"),
    "freeing a pipeline": (
        "free Pipeline", "new", "",
        "the transformer package's loader removes its folder in its destructor: terminate"),
    "coreference values": (
        "Document.coref @*,Document.coref mentions @*,Word.coref_chains @*", "new", "",
        "the chains' conversion allocates where no exception passes: terminate"),
    "loading a bundle": (
        "CharLMPlan(path)", "new", "",
        "the tensor views' deleter: terminate called after std::bad_alloc"),
    "loading the encoder": (
        "TransformerEncoder(package)", "new", "0:200",
        "the package's temporary folder: terminate; TransformerError for a bad_alloc"),
    "a model library without room": (
        "TransformerEncoder(package)", "limit", "",
        "the loader's failed mapping of the package's library: TransformerError \"Error in "
        "dlopen ... failed to map segment\""),
    "half-written documents": (
        "pos.process,ner.process,morphseg.process", "new", "-150:",
        "some words with new tags, others with old"),
    "the morpheme segmenter's first use": (
        "MorphSegPlan.segment_many", "first-new", "0:1100:5",
        "after a failure in the process's first segmentation, every later one raises "
        "RuntimeError std::future_error: Broken promise"),
    "the morpheme segmenter's gelu": (
        "MorphSegPlan.segment_many", "new,both", "",
        "oneDNN: RuntimeError could not create an engine; SIGSEGV when posix_memalign fails"),
    "the tokenizer's patterns": (
        "tokenize.process,tokenize.predict_labels", "first-malloc", "",
        "PCRE2 running out of memory: TokenizerModelError \"cannot compile a tokenizer pattern: "
        "failed to allocate heap memory\""),
    "a process's first calls": (
        "TransformerEncoder.encode,CharLMPlan.encode,MorphSegPlan.segment", "first-malloc", "",
        "the module's thread-local storage, which the system loader makes at a thread's first "
        "use: \"cannot allocate memory for thread-local data: ABORT\"; libgomp's settings of the "
        "thread: \"libgomp: Out of memory allocating 208 bytes\" (status 1)"),
    "a bundle's directory": (
        "ModelBundle(*),CharLMPlan(path),MorphSegPlan(path)", "malloc,malloc-persistent", "",
        "the C library's real path of a bundle's directory: ModelBundleError \"cannot open model "
        "bundle: <path>: Cannot allocate memory\""),
}


def run_fuzzer(out: Path, *arguments: str, **environment: str) -> subprocess.CompletedProcess:
    build = Path(_lintara.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="1",
               **environment)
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
    plans = [f"--plan={patterns}|{modes}|{points}"
             for patterns, modes, points, _ in REGRESSIONS.values()]
    with ThreadPoolExecutor(2) as pool:
        futures = {
            "sample": pool.submit(run_fuzzer, tmp_path_factory.mktemp("sample"), "--sample",
                                  str(SAMPLE), "--modes-per-entry", str(MODES_PER_ENTRY),
                                  "--seed", str(SEED)),
            # Under the interpreter's debug allocator, which fills what is
            # freed: a Python object used after a failed call shows.
            "regressions": pool.submit(run_fuzzer, tmp_path_factory.mktemp("regressions"),
                                       *plans, PYTHONMALLOC="debug")}
        yield futures
        for future in futures.values():
            future.cancel()


@pytest.mark.parametrize("group", GROUPS)
def test_every_entry_point_fails_an_allocation_cleanly(runs, group):
    found = [f for f in findings(runs["sample"].result())
             if f["group"] == group and f["outcome"] != "fuzzer_error"]
    assert not found, f"seed {SEED}:\n" + described(found)


def test_the_fuzzer_computes_every_reference(runs):
    found = [f for f in findings(runs["sample"].result()) + findings(runs["regressions"].result())
             if f["group"] not in GROUPS or f["outcome"] == "fuzzer_error"]
    assert not found, described(found)


@pytest.mark.parametrize("name", list(REGRESSIONS))
def test_where_allocation_failures_were_found(runs, name):
    patterns, modes, _, fault = REGRESSIONS[name]
    found = [f for f in findings(runs["regressions"].result())
             if f["mode"] in modes.split(",")
             and any(fnmatch.fnmatchcase(f["entry"], p) for p in patterns.split(","))]
    assert not found, f"{fault}:\n" + described(found)

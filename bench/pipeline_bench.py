"""A "tokenize,lemma" pipeline from Python over UD English text: one document,
bulk, and several Python threads sharing one pipeline.

    python3 bench/pipeline_bench.py [--build-dir build] [--documents 64] [--seconds 1]
                                    [--threads 1,2,8]

Run from the repository root after building the Python module. Writes
realistic-size bundles with random weights into a scratch directory (tokenizer
embedding 32, hidden 64; lemmatiser embedding 50, hidden 200, with a
dictionary of the treebank's forms seen three times or more, so that the model
answers the misses) and runs documents of eight UD sentences each:

- "one_document": one short document (one sentence) and one document of eight
  sentences through pipeline(text), at each intra-op thread count of
  --threads: words per second and CPUs busy (process CPU time over wall
  time), and the speed at each count over the speed at the first;
- "bulk": bulk_process over all documents at each count of --threads;
- "shared": N = 1, 2, 4, 8 Python threads sharing the pipeline, each running
  bulk_process over its own documents, with one intra-op thread per caller
  (torch.set_num_threads(1)) and, for comparison, with the largest count.

The library never changes the thread settings; this script sets ATen's
intra-op thread count through torch, as a user would. There is no reference
implementation of a whole pipeline: the per-model benchmarks compare with
PyTorch.

With --baseline-build-dir, it compares two builds of the module instead (a
change's cost): the default pipeline "tokenize,mwt,pos,lemma,depparse" at
realistic sizes (tests/fixtures/pipeline_bundles.py, write_default_pipeline)
over the documents, bulk and one document a call, at each count of
--threads, each build in processes of its own that take turns for --rounds
rounds of --passes passes (on the CPUs of --cpus only, if given); each keeps
its fastest pass and, for each kind of run, its fewest minor page faults and
least system time of a pass; the ratios of this build's figures to the
baseline's are printed:

    python3 bench/pipeline_bench.py --build-dir build --baseline-build-dir ../base/build \
        --rounds 5 --passes 3 --threads 1,2 --cpus 2,3
"""

from __future__ import annotations

import argparse
import json
import resource
import sys
import tempfile
import threading
import time
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundle_writer import write_index  # noqa: E402
from fixtures.pipeline_bundles import (ud_documents, write_default_pipeline,  # noqa: E402
                                       write_lemmatiser, write_tokenizer)
from timing import best_per_key, cpu_set, take_turns  # noqa: E402


def words_of(documents) -> int:
    return sum(d.num_words for d in documents)


def timed(run, seconds: float):
    """Best words per second of repeated runs over at least `seconds`, and the
    CPUs busy meanwhile."""
    best, wall_total, cpu_total = 0.0, 0.0, 0.0
    while wall_total < seconds:
        wall, cpu = time.perf_counter(), time.process_time()
        words = run()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        best = max(best, words / wall)
        wall_total += wall
        cpu_total += cpu
    return {"words_per_second": round(best), "cpus": round(cpu_total / wall_total, 2)}


def shared(pipeline, documents, callers: int, seconds: float):
    """Words per second of `callers` threads, each bulk-processing its share
    of the documents repeatedly, all at once."""
    shares = [documents[i::callers] for i in range(callers)]
    counts = [0] * callers
    barrier = threading.Barrier(callers + 1)
    deadline = [0.0]

    def work(index):
        barrier.wait()
        while time.perf_counter() < deadline[0]:
            counts[index] += words_of(pipeline.bulk_process(shares[index]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    start = time.perf_counter()
    deadline[0] = start + seconds
    barrier.wait()
    for thread in threads:
        thread.join()
    return round(sum(counts) / (time.perf_counter() - start))


def measure_default(models: Path, documents: int, counts: list[int], passes: int) -> dict:
    """Words per second of the default pipeline over `documents` documents,
    bulk and one document a call, at each intra-op thread count, the best of
    `passes` passes (run in a process of its own by compare())."""
    from _lintara import Pipeline

    texts = ud_documents(documents, 8)
    pipeline = Pipeline("en", model_dir=models)
    pipeline.bulk_process(texts[:4])
    speeds: dict[str, float] = {}

    def usage():
        own = resource.getrusage(resource.RUSAGE_SELF)
        return own.ru_minflt, own.ru_stime

    def keep(key, run):
        before, start = usage(), time.perf_counter()
        words = run()
        seconds = time.perf_counter() - start
        faults, system = (after - first for after, first in zip(usage(), before))
        speeds[key] = max(speeds.get(key, 0.0), words / seconds)
        for name, value in ((f"{key} minor faults", faults), (f"{key} system seconds", system)):
            speeds[name] = min(speeds.get(name, value), value)

    for _ in range(passes):
        for threads in counts:
            torch.set_num_threads(threads)
            keep(f"bulk@{threads}", lambda: words_of(pipeline.bulk_process(texts)))
            keep(f"one_document@{threads}", lambda: sum(pipeline(text).num_words for text in texts))
    return speeds


def compare(args, counts: list[int]) -> dict:
    """This build beside the baseline build, taking turns round by round
    (timing.take_turns), each keeping its fastest pass."""
    builds = {"this": args.build_dir, "baseline": args.baseline_build_dir}
    with tempfile.TemporaryDirectory(prefix="lintara-pipeline-compare-") as scratch:
        write_default_pipeline(Path(scratch))
        outputs = take_turns(
            builds, [sys.executable, __file__, "--measure-default", scratch,
                     "--documents", str(args.documents), "--threads", args.threads,
                     "--passes", str(args.passes)],
            args.rounds, cpu_set(args.cpus))
    # Speeds at their highest, page faults and system time at their lowest.
    best = {name: {key: value for key, value in best_per_key(outputs[name], max).items()
                   if " " not in key} | {key: value for key, value in best_per_key(outputs[name], min).items()
                                          if " " in key}
            for name in builds}
    return {key: {"this": round(best["this"][key], 3), "baseline": round(best["baseline"][key], 3),
                  "ratio": round(best["this"][key] / max(best["baseline"][key], 1e-9), 4)}
            for key in best["this"]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--documents", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--threads", default="1,2,8",
                        help="comma-separated intra-op thread counts")
    parser.add_argument("--baseline-build-dir",
                        help="compare the default pipeline with this build of the module")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the comparison")
    parser.add_argument("--passes", type=int, default=1,
                        help="passes over the documents in each round of the comparison")
    parser.add_argument("--cpus", help="comma-separated CPUs the comparison runs on")
    parser.add_argument("--measure-default", metavar="MODELS", help=argparse.SUPPRESS)
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    if args.measure_default:
        print(json.dumps(measure_default(Path(args.measure_default), args.documents, counts,
                                         args.passes)))
        return 0
    if args.baseline_build_dir:
        print(json.dumps(compare(args, counts), indent=1))
        return 0
    sys.path.insert(0, str(ROOT / args.build_dir / "python"))
    from _lintara import Pipeline

    default_threads = torch.get_num_threads()
    texts = ud_documents(args.documents, 8)
    short = ud_documents(1, 1)[0]
    result = {"machine_threads": default_threads}
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        en = root / "1.14.0" / "en"
        write_tokenizer(en / "tokenize", seed=7, hidden=64, emb=32, token_bias=-0.3,
                        sentence_bias=-1.2)
        write_lemmatiser(en / "lemma", seed=8, hidden=200, emb=50)
        write_index(root, "1.14.0", "en", [("tokenize", "default", "tokenize"),
                                           ("lemma", "default", "lemma")])
        pipeline = Pipeline("en", "tokenize,lemma", model_dir=root)
        result["words"] = words_of(pipeline.bulk_process(texts))
        result["words_per_document"] = round(result["words"] / len(texts), 1)
        result["short_document_words"] = pipeline(short).num_words

        one = {}
        for threads in counts:
            torch.set_num_threads(threads)
            one[f"short@{threads}"] = timed(lambda: pipeline(short).num_words, args.seconds)
            one[f"eight_sentences@{threads}"] = timed(lambda: pipeline(texts[0]).num_words,
                                                      args.seconds)
        for name in ("short", "eight_sentences"):
            for threads in counts[1:]:
                one[f"{name}_{threads}_over_{counts[0]}"] = round(
                    one[f"{name}@{threads}"]["words_per_second"]
                    / one[f"{name}@{counts[0]}"]["words_per_second"], 2)
        result["one_document"] = one

        bulk = {}
        for threads in counts:
            torch.set_num_threads(threads)
            bulk[threads] = timed(lambda: words_of(pipeline.bulk_process(texts)), args.seconds)
        result["bulk"] = bulk

        sharing = {}
        for intra in sorted({1, max(counts)}):
            torch.set_num_threads(intra)
            rates = {n: shared(pipeline, texts, n, args.seconds) for n in (1, 2, 4, 8)}
            sharing[f"intra_op_{intra}"] = {
                "words_per_second": rates,
                "scaling_at_8": round(rates[8] / rates[1], 2)}
        result["shared"] = sharing
        torch.set_num_threads(default_threads)
    print(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

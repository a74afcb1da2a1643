"""Several worker processes, each with one intra-op thread or with a team.

    python3 bench/process_threads_bench.py [--build-dir build] [--processes P]
                                           [--threads T] [--documents 4] [--quick]

Run from the repository root after building the Python module. Writes the
default pipeline "tokenize,mwt,pos,lemma,depparse" at realistic sizes with
random weights (tests/fixtures/pipeline_bundles.py, write_default_pipeline)
into a scratch directory, then starts worker processes with the "spawn"
method, as a process pool or a server with several workers would run. Each
worker gets its intra-op thread count in its environment (OMP_NUM_THREADS)
and through torch.set_num_threads before it computes, builds the pipeline,
warms it up on one sentence, waits for the others and then runs
bulk_process once over --documents documents of eight UD English sentences.

Settings, one after the other:

- P processes (default: one per CPU this process may run on) at 1 intra-op
  thread each;
- P new processes at T intra-op threads each (default T: the number of
  those CPUs);
- one process on two CPUs while another process keeps one of them busy,
  at 1 and at 2 intra-op threads.

For each setting it prints the wall time of every worker's bulk_process, of
the whole (first start to last end) and the words per second of all workers
together over the whole. --threads also takes a comma-separated list of
counts (as bench/run_all.py passes it); T is then the largest. --quick runs
at most four workers over one document each, in well under a minute: a
check that the benchmark runs, its work too small for the teams' loss to
show reliably. At the defaults the setting at T threads can take minutes.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import queue
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.pipeline_bundles import ud_documents, write_default_pipeline  # noqa: E402
from pipeline_bench import words_of  # noqa: E402
from timing import thread_counts  # noqa: E402


def worker(python_dir: str, models: str, texts: list[str], warm_up: str, threads: int, cpus,
           ready, results):
    """One worker process: `threads` intra-op threads (on `cpus` only, if
    given), the default pipeline warmed up on `warm_up`, one timed
    bulk_process over `texts` after every worker is ready."""
    if cpus is not None:
        os.sched_setaffinity(0, cpus)
    import torch

    torch.set_num_threads(threads)
    sys.path.insert(0, python_dir)
    from _lintara import Pipeline

    pipeline = Pipeline("en", model_dir=models)
    pipeline(warm_up)
    ready.wait()
    start = time.monotonic()
    words = words_of(pipeline.bulk_process(texts))
    end = time.monotonic()
    results.put({"start": start, "end": end, "words": words,
                 "threads": torch.get_num_threads()})


def spin(cpu: int, stop):
    """Keeps `cpu` busy until `stop` is set."""
    os.sched_setaffinity(0, {cpu})
    while not stop.is_set():
        for _ in range(100_000):
            pass


def run_setting(context, args, models: Path, texts: list[str], processes: int, threads: int,
                cpus=None, busy_cpu=None) -> dict:
    """Starts `processes` workers at `threads` intra-op threads (and a process
    spinning on `busy_cpu`, if given) and returns their times."""
    ready = context.Barrier(processes)
    results = context.Queue()
    stop = context.Event()
    warm_up = ud_documents(1, 1)[0]
    started = []
    try:
        if busy_cpu is not None:
            started.append(context.Process(target=spin, args=(busy_cpu, stop)))
            started[-1].start()
        previous = os.environ.get("OMP_NUM_THREADS")
        os.environ["OMP_NUM_THREADS"] = str(threads)
        try:
            workers = [context.Process(target=worker,
                                       args=(str(ROOT / args.build_dir / "python"), str(models),
                                             texts, warm_up, threads, cpus, ready, results))
                       for _ in range(processes)]
            for process in workers:
                process.start()
                started.append(process)
        finally:
            if previous is None:
                del os.environ["OMP_NUM_THREADS"]
            else:
                os.environ["OMP_NUM_THREADS"] = previous
        times = []
        while len(times) < processes:
            try:
                times.append(results.get(timeout=1.0))
            except queue.Empty:
                failed = [p.exitcode for p in workers if p.exitcode not in (None, 0)]
                if failed:
                    sys.exit(f"a worker failed with exit code {failed[0]}")
        for process in workers:
            process.join()
    finally:
        stop.set()
        for process in started:
            process.join(timeout=5.0)
            if process.is_alive():
                process.terminate()
                process.join()
    if any(t["threads"] != threads for t in times):
        sys.exit("a worker did not get its intra-op thread count")
    start = min(t["start"] for t in times)
    whole = max(t["end"] for t in times) - start
    words = sum(t["words"] for t in times)
    return {"each": sorted(t["end"] - t["start"] for t in times), "whole": whole,
            "words": words, "words_per_second": words / whole}


def row(label: str, result: dict) -> str:
    each = " ".join(f"{seconds:.2f}" for seconds in result["each"])
    return (f"| {label} | {result['whole']:.2f} | {each} | "
            f"{result['words_per_second']:,.0f} |")


def main() -> int:
    cores = len(os.sched_getaffinity(0))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--processes", type=int, default=cores,
                        help=f"worker processes (default: {cores}, the CPUs available)")
    parser.add_argument("--threads", default=str(cores),
                        help=f"intra-op threads per worker in the second setting (default:"
                             f" {cores}); of a comma-separated list, the largest")
    parser.add_argument("--documents", type=int, default=4,
                        help="documents of eight UD sentences per worker")
    parser.add_argument("--quick", action="store_true",
                        help="at most four workers, one document each")
    args = parser.parse_args()
    team = max(thread_counts(args.threads))
    processes, documents = args.processes, args.documents
    if args.quick:
        processes, documents = min(processes, 4), 1
    if not (ROOT / args.build_dir / "python").is_dir():
        sys.exit(f"build the module first: no {args.build_dir}/python")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        sys.exit("needs at least two CPUs")

    context = multiprocessing.get_context("spawn")
    texts = ud_documents(documents, 8)
    with tempfile.TemporaryDirectory(prefix="lintara-process-threads-") as scratch:
        models = Path(scratch)
        write_default_pipeline(models)
        many = [(f"{processes} processes x 1 intra-op thread",
                 run_setting(context, args, models, texts, processes, 1)),
                (f"{processes} processes x {team} intra-op threads",
                 run_setting(context, args, models, texts, processes, team))]
        pair = set(allowed[:2])
        busy = [(f"1 process x {threads} intra-op thread{'s' if threads > 1 else ''},"
                 f" CPUs {allowed[0]},{allowed[1]}, CPU {allowed[1]} busy",
                 run_setting(context, args, models, texts, 1, threads, cpus=pair,
                             busy_cpu=allowed[1]))
                for threads in (1, 2)]

    print(f"{cores} CPUs available; default pipeline at realistic sizes, bulk_process over "
          f"{documents} document{'s' if documents > 1 else ''} of eight UD sentences "
          f"({many[0][1]['words'] // processes} words) per process")
    print()
    print("| setting | whole (s) | each process (s) | words/s |")
    print("|---|---|---|---|")
    for label, result in many + busy:
        print(row(label, result))
    first, second = many[0][1], many[1][1]
    print()
    print(f"{team} intra-op threads over 1: whole {second['whole'] / first['whole']:.1f}x "
          f"the time; with a busy CPU, 2 over 1: "
          f"{busy[1][1]['whole'] / busy[0][1]['whole']:.1f}x the time")
    return 0


if __name__ == "__main__":
    sys.exit(main())

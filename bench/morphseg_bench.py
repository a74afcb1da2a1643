"""Segments the words of the English UD text into morphemes, native beside the
PyTorch reference on the same weights, at 1 and 2 intra-op threads, and the
words of one document at each thread count.

    python3 bench/morphseg_bench.py [--build-dir build] [--threads 1,2,8] [--repeat 1]
        [--baseline-build-dir DIR [--rounds 3] [--long-word 50000]]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target morphseg_bench). Writes a morphseg bundle
sized like a trained segmenter (embedding 64, hidden 256, two BiLSTM layers,
random weights; tests/fixtures/morphseg_bundles.py) into a scratch
directory, takes every word form of tests/data/ud/en_ewt-ud-dev.conllu (the
text repeated --repeat times) and segments the whole list in one call on
each side: the reference runs the prescribed equal-length batches of the
model's batch size; the native plan runs every distinct normalised word once,
in LSTM runs of bounded size. Prints words per second of both, the speed-up,
how many words' morphemes differ (random weights leave a few near-ties that
rounding may decide either way), and the native process's minor page faults
and system time (loading, and four calls: one to warm up, then the best of
three). Then the first 500 words (one document) at each count of
--threads, native only (the best of three rounds, the counts taking turns).

With --baseline-build-dir, the program built from another checkout (an
earlier commit, built with its own source of the program) runs beside this
build's on the same bundle and words, the two taking turns for --rounds
rounds at each thread count: each one's best call time, its fewest minor
page faults and least system time of a process, the ratios (this build over
the baseline) and how many words the two segment differently. With
--long-word N also one word of N characters, segmented by both in the same
way: the call time, page faults, system time and the process's resident
peak.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

sys.path.insert(0, str(ROOT / "bench"))
from timing import native_seconds, one_document, thread_counts  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def ud_words() -> list[str]:
    words = []
    for line in UD_FILE.read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if len(fields) == 10 and fields[0].isdigit():
            words.append(fields[1])
    return words


def read_native(path: Path) -> list[list[str]]:
    results = []
    for line in path.read_text(encoding="utf-8").split("\n")[:-1]:
        fields = line.split("\t")
        results.append(fields[1:] if int(fields[0]) else [])
    return results


def run_native(command: list[str], threads: int) -> dict:
    """A benchmark program's JSON object, with the process's minor page
    faults, system and user seconds and resident peak (MB) added."""
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    process = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, text=True)
    out = process.stdout.read()
    process.stdout.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command, out)
    result = json.loads(next(line for line in out.splitlines() if line.startswith("{")))
    result.update(minor_faults=usage.ru_minflt, system_seconds=usage.ru_stime,
                  user_seconds=usage.ru_utime, peak_mb=usage.ru_maxrss / 1024)
    return result


def compare_builds(programs: dict[str, str], bundle: str, words_file: str, scratch: str,
                   threads_list: list[int], rounds: int, label: str) -> None:
    """This build's program beside the baseline's on one words file, taking
    turns round by round; one line per thread count. Runs in a small process
    of its own (compare_in_child): a program's resident peak counts the
    resident memory of the process that started it."""
    scratch = Path(scratch)
    for threads in threads_list:
        results: dict[str, list[dict]] = {name: [] for name in programs}
        for round_number in range(rounds):
            order = list(programs) if round_number % 2 == 0 else list(programs)[::-1]
            for name in order:
                results[name].append(run_native(
                    [programs[name], bundle, words_file,
                     str(scratch / f"{name}.txt"), str(threads)], threads))
        best = {name: {"seconds": min(r["seconds"] for r in runs),
                       "minor_faults": min(r["minor_faults"] for r in runs),
                       "system_seconds": min(r["system_seconds"] for r in runs),
                       "peak_mb": min(r["peak_mb"] for r in runs)}
                for name, runs in results.items()}
        this, baseline = (read_native(scratch / f"{name}.txt") for name in programs)
        differing = sum(a != b for a, b in zip(this, baseline)) + abs(len(this) - len(baseline))
        cells = [f"{name} {b['seconds']:7.3f} s, {b['minor_faults']:7d} faults, "
                 f"{b['system_seconds']:5.2f} s system, peak {b['peak_mb']:6.0f} MB"
                 for name, b in best.items()]
        ratios = {key: best["this"][key] / max(best["baseline"][key], 1e-9)
                  for key in ("seconds", "minor_faults", "system_seconds", "peak_mb")}
        print(f"{label}, threads {threads}: " + " | ".join(cells) +
              f" | this/baseline: time {ratios['seconds']:4.2f}x, faults {ratios['minor_faults']:4.2f}x, "
              f"system {ratios['system_seconds']:4.2f}x, peak {ratios['peak_mb']:4.2f}x; "
              f"{differing} words differ", flush=True)


def compare_in_child(**arguments) -> None:
    """compare_builds(**arguments) in a new process that imports neither
    torch nor numpy."""
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--compare", json.dumps(arguments, default=str)],
                   check=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--baseline-build-dir",
                        help="run the program of this build directory beside this build's")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the comparison")
    parser.add_argument("--long-word", type=int, default=0,
                        help="with --baseline-build-dir: also one word of this many characters")
    parser.add_argument("--compare", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.compare:
        compare_builds(**json.loads(args.compare))
        return 0
    args.threads = thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "morphseg_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} "
                 "--target morphseg_bench")

    import torch

    from fixtures.morphseg_bundles import bench_model, write_morphseg
    from fixtures.morphseg_reference import MorphSegReference

    words = ud_words() * args.repeat
    with tempfile.TemporaryDirectory(prefix="lintara-morphseg-bench-") as scratch:
        scratch = Path(scratch)
        bundle = write_morphseg(scratch / "model", *bench_model())
        (scratch / "words.txt").write_text("".join(w + "\n" for w in words), encoding="utf-8")
        reference = MorphSegReference.load(bundle)
        print(f"words: {len(words)} ({len(set(words))} distinct forms) of {UD_FILE.name}, "
              f"embedding 64, hidden 256, batch size {reference.batch_size}")
        for threads in args.threads:
            torch.set_num_threads(threads)
            reference.segment_many(words[:2000])
            start = time.perf_counter()
            expected = reference.segment_many(words)
            reference_seconds = time.perf_counter() - start
            native = run_native([str(program), str(bundle), str(scratch / "words.txt"),
                                 str(scratch / "native.txt"), str(threads)], threads)
            results = read_native(scratch / "native.txt")
            reference_rate = len(words) / reference_seconds
            differing = sum(a != b for a, b in zip(expected, results))
            print(f"threads {threads}: reference {reference_seconds:7.3f} s "
                  f"{reference_rate:10.0f} words/s | native {native['seconds']:7.3f} s "
                  f"{native['words_per_second']:10.0f} words/s | "
                  f"{native['words_per_second'] / reference_rate:6.1f}x | "
                  f"{differing} of {len(words)} words differ | native process: "
                  f"{native['minor_faults']} minor faults, {native['system_seconds']:.2f} s system")
            if len(results) != len(expected):
                print("MISMATCH: the native program returned another number of words")
                return 1
        if args.baseline_build_dir:
            programs = {"this": program,
                        "baseline": Path(args.baseline_build_dir).resolve() / "bench" / "morphseg_bench"}
            if not programs["baseline"].exists():
                sys.exit(f"build the baseline's program first: {programs['baseline']}")
            compare_in_child(programs=programs, bundle=bundle, words_file=scratch / "words.txt",
                             scratch=scratch, threads_list=args.threads, rounds=args.rounds,
                             label=f"{len(words)} words")
            if args.long_word:
                letters = "abcdefghijklmnopqrstuvwxyz"
                long_word = (letters * (args.long_word // len(letters) + 1))[:args.long_word]
                (scratch / "long.txt").write_text(long_word + "\n", encoding="utf-8")
                compare_in_child(programs=programs, bundle=bundle, words_file=scratch / "long.txt",
                                 scratch=scratch, threads_list=args.threads, rounds=args.rounds,
                                 label=f"one word of {args.long_word} characters")
        (scratch / "one.txt").write_text("".join(w + "\n" for w in words[:500]), encoding="utf-8")
        one_document("500 words (segment_many)", args.threads, lambda t: native_seconds(
            [str(program), str(bundle), str(scratch / "one.txt"), str(scratch / "one-out.txt"), "{threads}"], t))
    return 0


if __name__ == "__main__":
    sys.exit(main())

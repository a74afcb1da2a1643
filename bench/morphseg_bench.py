"""Segments the words of the English UD text into morphemes, native beside the
PyTorch reference on the same weights, at 1 and 2 intra-op threads, and the
words of one document at each thread count.

    python3 bench/morphseg_bench.py [--build-dir build] [--threads 1,2,8] [--repeat 1]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target morphseg_bench). Writes a morphseg bundle
sized like a trained segmenter (embedding 64, hidden 256, two BiLSTM layers,
random weights; tests/fixtures/morphseg_bundles.py) into a scratch
directory, takes every word form of tests/data/ud/en_ewt-ud-dev.conllu (the
text repeated --repeat times) and segments the whole list in one call on
each side: the reference runs the prescribed equal-length batches of the
model's batch size; the native plan runs every distinct normalised word once,
all in one LSTM run. Prints words per second of both, the speed-up, and how
many words' morphemes differ (random weights leave a few near-ties that
rounding may decide either way). Then the first 500 words (one document)
at each count of --threads, native only (the best of three rounds, the
counts taking turns).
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
from fixtures.morphseg_bundles import bench_model, write_morphseg  # noqa: E402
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    args.threads = thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "morphseg_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} "
                 "--target morphseg_bench")

    import torch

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
            env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
            native = json.loads(subprocess.run(
                [str(program), str(bundle), str(scratch / "words.txt"),
                 str(scratch / "native.txt"), str(threads)],
                check=True, capture_output=True, text=True, env=env).stdout)
            results = read_native(scratch / "native.txt")
            reference_rate = len(words) / reference_seconds
            differing = sum(a != b for a, b in zip(expected, results))
            print(f"threads {threads}: reference {reference_seconds:7.3f} s "
                  f"{reference_rate:10.0f} words/s | native {native['seconds']:7.3f} s "
                  f"{native['words_per_second']:10.0f} words/s | "
                  f"{native['words_per_second'] / reference_rate:6.1f}x | "
                  f"{differing} of {len(words)} words differ")
            if len(results) != len(expected):
                print("MISMATCH: the native program returned another number of words")
                return 1
        (scratch / "one.txt").write_text("".join(w + "\n" for w in words[:500]), encoding="utf-8")
        one_document("500 words (segment_many)", args.threads, lambda t: native_seconds(
            [str(program), str(bundle), str(scratch / "one.txt"), str(scratch / "one-out.txt"), "{threads}"], t))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Parses 1,000 English UD sentences with their gold UPOS tags, native beside
the PyTorch reference on the same weights, at 1 and 2 intra-op threads.

    python3 bench/constituency_bench.py [--build-dir build] [--threads 1 2] [--sentences 1000]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target constituency_bench). Writes a
constituency bundle sized like a trained parser (hidden 256, transition
hidden 32, two LSTM layers, three output layers, 24 Opens, boundary vectors
and tag embeddings, random weights; tests/fixtures/constituency_bundles.py)
into a scratch directory. The reference (tests/fixtures/constituency_reference.py)
parses one sentence and one transition at a time; the native plan parses all
sentences in one parse_many call (and, as a second figure, one parse call per
sentence). Sentences of tests/data/ud/en_ewt-ud-dev.conllu are taken in order;
the few that random weights drive into an unparseable state are left out. Prints
sentences per second of both, the speed-ups, and how many trees differ (random
weights leave a few near-ties that rounding may decide either way).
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

from fixtures.constituency_bundles import bench_model, write_constituency  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def ud_tagged_sentences() -> list[tuple[list[str], list[str]]]:
    sentences, words, tags = [], [], []
    for line in UD_FILE.read_text(encoding="utf-8").splitlines() + [""]:
        fields = line.split("\t")
        if len(fields) == 10 and fields[0].isdigit():
            words.append(fields[1])
            tags.append(fields[3])
        elif not line and words:
            sentences.append((words, tags))
            words, tags = [], []
    return sentences


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--sentences", type=int, default=1000)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "constituency_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} "
                 "--target constituency_bench")

    import torch

    from fixtures.constituency_reference import ConstituencyReference, ParseError

    with tempfile.TemporaryDirectory(prefix="lintara-constituency-bench-") as scratch:
        scratch = Path(scratch)
        bundle = write_constituency(scratch / "model", *bench_model())
        reference = ConstituencyReference.load(bundle)
        for threads in args.threads:
            torch.set_num_threads(threads)
            chosen, expected, reference_seconds = [], [], 0.0
            for words, tags in ud_tagged_sentences():
                if len(chosen) == args.sentences:
                    break
                start = time.perf_counter()
                try:
                    tree, _ = reference.parse(words, tags)
                except ParseError:
                    continue
                reference_seconds += time.perf_counter() - start
                chosen.append((words, tags))
                expected.append(tree)
            (scratch / "sentences.txt").write_text(
                "".join("\t".join(w) + "\n" + "\t".join(t) + "\n" for w, t in chosen),
                encoding="utf-8")
            env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
            native = json.loads(subprocess.run(
                [str(program), str(bundle), str(scratch / "sentences.txt"),
                 str(scratch / "native.txt"), str(threads)],
                check=True, capture_output=True, text=True, env=env).stdout)
            trees = (scratch / "native.txt").read_text(encoding="utf-8").splitlines()
            rate = len(chosen) / reference_seconds
            together = len(chosen) / native["seconds"]
            alone = len(chosen) / native["one_by_one_seconds"]
            differing = sum(a != b for a, b in zip(expected, trees))
            print(f"threads {threads}: {len(chosen)} sentences, {native['words']} words | "
                  f"reference {rate:8.1f} sent/s | native parse_many {together:8.1f} sent/s "
                  f"({together / rate:5.1f}x) | one parse a call {alone:8.1f} sent/s "
                  f"({alone / rate:5.1f}x) | {differing} trees differ")
            if len(trees) != len(chosen):
                print("MISMATCH: the native program returned another number of trees")
                return 1
        (scratch / "one.txt").write_text("".join("\t".join(w) + "\n" + "\t".join(t) + "\n" for w, t in chosen[:20]), encoding="utf-8")
        timing.one_document("20 sentences (parse_many)", args.threads, lambda t: timing.native_seconds(
            [str(program), str(bundle), str(scratch / "one.txt"), str(scratch / "one-trees.txt"), "{threads}"], t, "seconds"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Sentence sentiment classification: native library against the PyTorch
reference on the same weights, with the same batching.

    python3 bench/sentiment_bench.py [--build-dir build] [--threads 1,2]
        [--sentences 2000] [--rounds 3]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target sentiment_bench). Writes a sentiment
bundle of a realistic size with random weights into a scratch directory: a
pretrained vocabulary of 20,000 words (every word form of the UD files in
tests/data/ud among them) of width 100, no extra vectors, a two-layer BiLSTM
of 200 per direction, full-width filters of heights 3, 4 and 5 with 400
channels each, fully connected layers 1200 -> 400 -> 100 -> 3. Classifies the
syntactic words of the first 2,000 UD sentences in one call with the token
budget 5000, natively and with the reference (tests/fixtures/
sentiment_reference.py in float32: sorted longest first, cut by the budget,
padded, torch.nn.LSTM, F.conv2d, F.max_pool2d), at each thread count. Prints
the times, the speed-ups and how many classes differ from the reference's
(counting only sentences whose reference margin exceeds 1e-3). Last, the
native program classifies one sentence of 100 tokens among 4,900 of one token
(a single batch padded to 490,100 positions) with a model without BiLSTM
(filters 3/4/5 x 100) in a process of its own and reports the growth of its
resident set's peak.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.sentiment_bundles import make_model, write_model  # noqa: E402
from fixtures.sentiment_reference import SentimentReference  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
import timing  # noqa: E402
from timing import best_of  # noqa: E402

VOCABULARY, EMB, HIDDEN, CHANNELS = 20000, 100, 200, 400


def ud_sentences() -> list[list[str]]:
    return [words for path in sorted((ROOT / "tests" / "data" / "ud").glob("*.conllu"))
            for _, words in read_sentences(path)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "sentiment_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target sentiment_bench")

    everything = ud_sentences()
    sentences = everything[:args.sentences]
    forms = list(dict.fromkeys(w for s in everything for w in s))
    words = forms + [f"filler{i}" for i in range(VOCABULARY - 2 - len(forms))]
    torch.manual_seed(0)
    assets, tensors = make_model(seed=31, words=words, emb=EMB, bilstm=True, bilstm_hidden=HIDDEN,
                                 filters=[3, 4, 5], channels=CHANNELS, maxpool=1,
                                 fc_shapes=[400, 100], classes=3, scale=0.08)
    tokens = sum(len(s) for s in sentences)

    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        write_model(root / "sentiment", assets, tensors)
        write_model(root / "padding", *make_model(seed=32, words=words, emb=EMB, filters=[3, 4, 5],
                                                   channels=100, maxpool=1, fc_shapes=[100]))
        (root / "sentences.txt").write_text("".join("\t".join(s) + "\n" for s in sentences),
                                            encoding="utf-8")
        native = subprocess.run(
            [str(program), str(root / "sentiment"), str(root / "sentences.txt"), ",".join(map(str, args.threads)),
             str(args.rounds), str(root / "classes")],
            check=True, capture_output=True, text=True)
        rows = [json.loads(line) for line in native.stdout.splitlines()]
        native_classes = [int(c) for c in (root / "classes").read_text().split()]
        reference = SentimentReference.load(root / "sentiment", torch.float32)

        print(f"Sentiment CNN: vocabulary {VOCABULARY} x {EMB}, BiLSTM 2 x {HIDDEN}, filters "
              f"3/4/5 x {CHANNELS}, FC 400/100/3; {len(sentences)} UD sentences, {tokens} "
              f"tokens, budget 5000; seconds per classify_many call (best of {args.rounds})")
        print(f"{'thr':>3} {'native':>9} {'reference':>10} {'speed-up':>9} {'differ':>6}")
        for row in rows:
            torch.set_num_threads(row["threads"])
            results = []
            ref_seconds = best_of(args.rounds, lambda: results.append(
                reference.classify_many(sentences, 5000)))
            classes, margins = results[-1]
            differ = sum(n != r and m > 1e-3
                         for n, r, m in zip(native_classes, classes, margins, strict=True))
            print(f"{row['threads']:>3} {row['seconds']:>9.3f} {ref_seconds:>10.3f} "
                  f"{ref_seconds / row['seconds']:>8.2f}x {differ:>6}", flush=True)

        for threads in args.threads:
            padding = subprocess.run([str(program), "--padding", str(root / "padding")],
                                     check=True, capture_output=True, text=True,
                                     env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
            r = json.loads(padding.stdout)
            print(f"{r['sentences']} sentences in one padded batch, {r['threads']} thread(s): "
                  f"{r['seconds']:.2f} s, resident peak growth {r['peak_growth_mb']:.0f} MB")
        (root / "one.txt").write_text("".join("\t".join(s) + "\n" for s in sentences[:20]), encoding="utf-8")
        timing.one_document("20 sentences (classify_many)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), str(root / "sentiment"), str(root / "one.txt"), "{threads}", "3",
                                 str(root / "one-classes")], t))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Language identification: native library against the PyTorch reference on
the same weights.

    python3 bench/langid_bench.py [--build-dir build] [--threads 1,2]
        [--sentences 2000] [--documents 50] [--document-chars 20000]
        [--long-chars 1000000] [--rounds 3]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target langid_bench). Writes a langid bundle of
a realistic size with random weights (embedding 100, hidden 128 per
direction, two bidirectional layers, 50 tags, every character of the texts in
the vocabulary) into a scratch directory. Identifies, in one call each, the
first 2,000 sentences of the UD files in tests/data/ud and 50 documents of
20,000 characters cut from their text, natively and with the reference
(tests/fixtures/langid_bundles.py: one batch per distinct length through
torch.nn.LSTM), at each thread count. Prints the times, the speed-ups and
how many answers differ from the reference's (counting only texts whose
reference margin over the runner-up exceeds 1e-3). The two sides take turns,
round by round (the native program runs each set twice per round, the first
call warming its allocator), so that the machine's drift in speed over the
run touches both alike; each side's best round counts. Last, the native program
identifies one text of 1,000,000 characters in a process of its own and
reports the growth of its resident set's peak.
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

from fixtures import langid_bundles  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
import timing  # noqa: E402
from timing import best_of  # noqa: E402

EMB, HIDDEN, LAYERS, TAGS = 100, 128, 2, 50


def ud_sentences() -> list[str]:
    return [text for path in sorted((ROOT / "tests" / "data" / "ud").glob("*.conllu"))
            for text, _ in read_sentences(path)]


def reference_seconds(model, assets, texts, rounds) -> tuple[float, list[str], list[float]]:
    results = []
    best = best_of(rounds, lambda: results.append(
        langid_bundles.identify(model, assets, texts, dtype=torch.float32)))
    answers, margins = results[-1]
    return best, answers, margins


def differences(native: list[str], reference: list[str], margins: list[float]) -> int:
    return sum(n != r and m > 1e-3 for n, r, m in zip(native, reference, margins, strict=True))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--documents", type=int, default=50)
    parser.add_argument("--document-chars", type=int, default=20000)
    parser.add_argument("--long-chars", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "langid_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target langid_bench")

    all_sentences = ud_sentences()
    sentences = all_sentences[:args.sentences]
    running = " ".join(all_sentences)
    documents = [(running[i * 997:] + running)[:args.document_chars]
                 for i in range(args.documents)]
    chars = sorted(set(running))
    tags = {f"l{i:02d}": i for i in range(TAGS)}
    model, assets = langid_bundles.make_model(seed=21, chars=chars, tags=tags, emb=EMB,
                                              hidden=HIDDEN, layers=LAYERS, scale=0.2)
    model.eval()

    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        langid_bundles.write_model(root / "langid", model, assets)
        (root / "sentences.txt").write_text("".join(s + "\n" for s in sentences), encoding="utf-8")
        (root / "documents.txt").write_text("".join(d + "\n" for d in documents), encoding="utf-8")
        print(f"LangID, embedding {EMB}, hidden {HIDDEN}, {LAYERS} bidirectional layers, "
              f"{TAGS} tags; seconds per identify_many call (best of {args.rounds} rounds, "
              f"native and reference taking turns)")
        print(f"{'texts':<32} {'thr':>3} {'native':>9} {'reference':>10} {'speed-up':>9} "
              f"{'differ':>6}")
        sets = ((f"{len(sentences)} UD sentences", sentences, "sentence_seconds", 0),
                (f"{len(documents)} documents of {args.document_chars} chars", documents,
                 "document_seconds", len(sentences)))
        for threads in args.threads:
            torch.set_num_threads(threads)
            native_best = {key: float("inf") for _, _, key, _ in sets}
            reference_best = {key: float("inf") for _, _, key, _ in sets}
            reference_results = {}
            for _ in range(args.rounds):
                native = subprocess.run(
                    [str(program), str(root / "langid"), str(root / "sentences.txt"),
                     str(root / "documents.txt"), str(threads), "2", str(root / "answers")],
                    check=True, capture_output=True, text=True)
                row = json.loads(native.stdout)
                for _, texts, key, _ in sets:
                    native_best[key] = min(native_best[key], row[key])
                    seconds, answers, margins = reference_seconds(model, assets, texts, 1)
                    reference_best[key] = min(reference_best[key], seconds)
                    reference_results[key] = (answers, margins)
            native_answers = (root / "answers").read_text(encoding="utf-8").splitlines()
            for name, texts, key, offset in sets:
                answers, margins = reference_results[key]
                differ = differences(native_answers[offset:offset + len(texts)], answers,
                                     margins)
                seconds, ref_seconds = native_best[key], reference_best[key]
                print(f"{name:<32} {threads:>3} {seconds:>9.3f} {ref_seconds:>10.3f} "
                      f"{ref_seconds / seconds:>8.2f}x {differ:>6}", flush=True)

        for threads in args.threads:
            long = subprocess.run([str(program), "--long", str(root / "langid"),
                                   str(args.long_chars)],
                                  check=True, capture_output=True, text=True,
                                  env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
            r = json.loads(long.stdout)
            print(f"one text of {r['characters']} characters, {r['threads']} thread(s): "
                  f"{r['seconds']:.2f} s, resident peak growth {r['peak_growth_mb']:.0f} MB")
        (root / "one.txt").write_text(documents[0][:5000] + "\n", encoding="utf-8")
        timing.one_document("5,000 characters (identify_many)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), str(root / "langid"), str(root / "one.txt"), str(root / "one.txt"),
                                 "{threads}", "3", str(root / "one-answers")], t, "document_seconds"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

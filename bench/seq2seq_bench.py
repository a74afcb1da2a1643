"""Batched greedy seq2seq decoding: native engine against the PyTorch reference.

    python3 bench/seq2seq_bench.py [--build-dir build] [--words 10000] [--threads 1,2,8]
                                   [--long-word CHARACTERS]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target seq2seq_bench). Writes a lemmatiser-sized
model (copy gate, POS input, edit classifier) with random weights and a list
of random words into a scratch directory, decodes the words greedily in
batches through the reference (tests/fixtures/seq2seq_reference.py) and through
the native program on the same bundle, checks that both give the same texts
and edit classes,
and prints, at each thread count, words per second, the speed ratio, the
native run's peak resident growth, the
achieved GFLOP/s of the matrix products beside sgemm's at the same shapes, the
ATen operators called per decoder step (the steps show as
"lintara::seq2seq_decoder_step" records) and where the native time goes.
--long-word adds one word of that many characters to the list, to show what a
single very long word costs the batch it is decoded with.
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

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.seq2seq_bundles import RESERVED, model_tensors, vocab  # noqa: E402
from fixtures.bundle_writer import write_bundle  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402
from flops import limits_line, matmul_work  # noqa: E402

CHARS = list("abcdefghijklmnopqrstuvwxyzäöüéèàçñß-'")
TAGS = ["NOUN", "VERB", "ADJ", "ADV", "PROPN", "DET", "ADP", "PRON", "AUX", "NUM"]


def write_model(directory: Path, hidden: int) -> None:
    config = {"vocab_size": len(RESERVED) + len(CHARS), "emb_dim": 50, "hidden_dim": hidden,
              "num_layers": 1, "max_dec_len": 30, "beam_size": 1, "batch_size": 50,
              "pos": True, "pos_dim": 50, "edit": True, "copy": True, "attn_type": "soft"}
    tensors = model_tensors(config, seed=7, scale=0.15)
    tensors["pos_embedding.weight"] = np.random.default_rng(9).standard_normal(
        (len(RESERVED) + len(TAGS), 50)).astype(np.float32) * 0.15
    # Make "<EOS>" likely enough that words end at varied lengths.
    tensors["dec2vocab.bias"][3] += 1.5
    assets = {"config": config, "vocab": {"char": vocab(CHARS), "pos": vocab(TAGS)}}
    write_bundle(directory, "lemma", assets, tensors)


def random_words(count: int, seed: int = 3) -> list[tuple[str, str]]:
    rng = np.random.default_rng(seed)
    alphabet = CHARS[:26] * 4 + CHARS[26:] + ["Q", "ø"]  # two characters outside the vocabulary
    words = []
    for _ in range(count):
        length = int(rng.integers(2, 14))
        word = "".join(alphabet[i] for i in rng.integers(0, len(alphabet), length))
        words.append((word, TAGS[int(rng.integers(0, len(TAGS)))]))
    return words


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--words", type=int, default=10000)
    parser.add_argument("--hidden", type=int, default=200, help="decoder width (even)")
    parser.add_argument("--long-word", type=int, default=0,
                        help="add one word of this many characters")
    parser.add_argument("--threads", nargs="+", default=["1,2,8"],
                        help="intra-op thread counts for both sides, comma-separated or one a word")
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)

    program = ROOT / args.build_dir / "bench" / "seq2seq_bench"
    if not program.exists():
        print(f"build {program} first: cmake --build {args.build_dir} --target seq2seq_bench",
              file=sys.stderr)
        return 2

    import torch

    from fixtures.seq2seq_reference import Seq2SeqReference

    with tempfile.TemporaryDirectory(prefix="lintara-seq2seq-bench-") as scratch:
        scratch = Path(scratch)
        write_model(scratch / "model", args.hidden)
        words = random_words(args.words)
        if args.long_word > 0:
            words.append(("".join(CHARS[i % 26] for i in range(args.long_word)), TAGS[0]))
        (scratch / "words.tsv").write_text("".join(f"{w}\t{t}\n" for w, t in words),
                                           encoding="utf-8")
        reference = Seq2SeqReference.load(scratch / "model")
        texts, tags = [w for w, _ in words], [t for _, t in words]
        shapes = matmul_work(lambda: reference.predict_many(texts, tags))
        sample = range(0, len(words), max(1, len(words) // 300))
        useful = matmul_work(lambda: [reference.predict(texts[i], tags[i]) for i in sample])
        useful_flops = useful.flops * len(words) / len(sample)
        for threads in args.threads:
            torch.set_num_threads(threads)
            reference.predict_many(texts[:500], tags[:500])
            start = time.perf_counter()
            expected = reference.predict_many(texts, tags)
            reference_seconds = time.perf_counter() - start
            native = json.loads(subprocess.run(
                [str(program), str(scratch / "model"), str(scratch / "words.tsv"),
                 str(scratch / "native.tsv")], check=True, capture_output=True, text=True,
                env={**os.environ, "OMP_NUM_THREADS": str(threads)}).stdout)
            native_results = []
            for line in (scratch / "native.tsv").read_text(encoding="utf-8").splitlines():
                text, edit = line.split("\t")
                native_results.append((text, int(edit) if edit else None))
            if not report(words, expected, native_results, native, reference_seconds,
                          useful_flops, shapes):
                return 1
        (scratch / "one.tsv").write_text("".join(f"{w}\t{t}\n" for w, t in words[:500]), encoding="utf-8")
        timing.one_document("500 words (predict_many)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), str(scratch / "model"), str(scratch / "one.tsv"),
                                 str(scratch / "one-out.tsv")], t))
    return 0


def report(words, expected, native_results, native, reference_seconds, useful_flops,
           shapes) -> bool:
    import torch

    lengths = [len(text) for text, _ in expected]
    reference_rate = len(words) / reference_seconds
    print(f"words: {len(words)} (output length mean {np.mean(lengths):.1f}, "
          f"max {max(lengths)}), intra-op threads: native {native['threads']}, "
          f"reference {torch.get_num_threads()}")
    print(f"reference (PyTorch, batched greedy): {reference_seconds:8.3f} s "
          f"{reference_rate:10.1f} words/s")
    print(f"native engine (predict_many):        {native['seconds']:8.3f} s "
          f"{native['words_per_second']:10.1f} words/s")
    print(f"native / reference speed:            {native['words_per_second'] / reference_rate:8.2f}x")
    print(f"native resident peak growth:         {native['peak_growth_mb']:8.1f} MB")
    print(limits_line(useful_flops, shapes, native["seconds"], reference_seconds))
    print(f"batched decoder steps: {native['decoder_steps']}, ATen operators: "
          f"{native['top_level_ops']} ({native['ops_per_step']:.1f} per step, encoder and batch "
          f"set-up included; {native.get('ops_in_step', 0.0):.1f} inside the step)")
    print("native time by top-level operator (calls, share of an instrumented run):")
    for name, (calls, share) in native["op_share"].items():
        print(f"  {name:32s} {calls:8d} {100 * share:6.1f}%")
    print(f"  {'(outside ATen operators)':32s} {'':8s} {100 * native['outside_ops_share']:6.1f}%")
    differing = sum(a != b for a, b in zip(expected, native_results))
    if len(native_results) != len(expected) or differing:
        print(f"MISMATCH: {differing} of {len(expected)} results differ from the reference "
              f"({len(native_results)} native results)")
        return False
    print(f"all {len(expected)} results (text and edit class) equal the reference")
    return True


if __name__ == "__main__":
    sys.exit(main())

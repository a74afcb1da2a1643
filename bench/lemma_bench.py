"""Lemmatises 20,000 words in bulk, dictionary hits and misses mixed.

    python3 bench/lemma_bench.py [--build-dir build] [--words 20000] [--hits 0.5]
                                 [--threads 1,2,8]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target lemma_bench). Writes two lemma bundles
into a scratch directory, both with the same dictionary: "ensemble", with a
lemmatiser-sized seq2seq model on random weights that answers the dictionary's
misses, and "dict", dictionary-only. The words are split into documents of
about 500 words. At each thread count prints the native program's JSON
(words per second of bulk lemmatisation, how many words went to the model,
the number of ATen operators called while lemmatising with the
dictionary-only bundle: zero, the dictionary path does no tensor work), the
reference's speed on the same words (the dictionary rule in Python, the
misses through the PyTorch seq2seq reference in one batched call), the ratio,
and the achieved GFLOP/s of the matrix products beside sgemm's at the same
shapes. Native and reference lemmas must agree.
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

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.seq2seq_bundles import RESERVED, model_tensors  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402
from flops import limits_line, matmul_work  # noqa: E402

CHARS = list("abcdefghijklmnopqrstuvwxyzäöüéèàç-'")
TAGS = ["NOUN", "VERB", "ADJ", "ADV", "PROPN"]
EMB, HIDDEN = 50, 100


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--words", type=int, default=20000)
    parser.add_argument("--hits", type=float, default=0.5)
    parser.add_argument("--threads", nargs="+", default=["1,2,8"],
                        help="intra-op thread counts for both sides, comma-separated or one a word")
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "lemma_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target lemma_bench")

    rng = np.random.default_rng(11)
    id2unit = RESERVED + CHARS
    unit2id = {u: i for i, u in enumerate(id2unit)}
    words = []
    for _ in range(args.words):
        length = int(rng.integers(2, 12))
        words.append("".join(rng.choice(CHARS, size=length)))
    tags = [TAGS[int(t)] for t in rng.integers(0, len(TAGS), size=len(words))]
    hit = rng.random(len(words)) < args.hits
    pos_dict: dict[str, dict[str, str]] = {}
    for word, tag, is_hit in zip(words, tags, hit):
        if is_hit:
            pos_dict.setdefault(tag if rng.random() < 0.7 else "*", {})[word] = word[:-1] or word

    config = {"vocab_size": len(id2unit), "emb_dim": EMB, "hidden_dim": HIDDEN, "num_layers": 1,
              "max_dec_len": 20, "beam_size": 1, "batch_size": 50, "attn_type": "soft",
              "copy": False, "pos": False, "edit": True}
    vocab = {"_id2unit": id2unit, "_unit2id": unit2id}
    tensors = model_tensors(config, seed=12, scale=0.3)
    # Let the decoder stop: a strong "<EOS>" bias keeps outputs word-sized.
    tensors["dec2vocab.bias"][3] += 1.5
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        write_bundle(root / "ensemble", "lemma",
                     {"config": {**config, "ensemble_dict": True}, "vocab": vocab,
                      "pos_dict": pos_dict},
                     tensors)
        write_bundle(root / "dict", "lemma",
                     {"config": {"dict_only": True}, "pos_dict": pos_dict})
        words_file = root / "words.tsv"
        words_file.write_text("".join(f"{w}\t{t}\n" for w, t in zip(words, tags)),
                              encoding="utf-8")
        lemmas_file = root / "lemmas.txt"

        import torch

        from fixtures.seq2seq_reference import Seq2SeqReference

        reference = Seq2SeqReference.load(root / "ensemble")

        def lemmatize() -> list[str]:
            return reference_lemmas(reference, pos_dict, words, tags)

        # Profiled call by call: the profiler's events of a whole run would
        # take gigabytes.
        shapes = matmul_work(*batch_calls(reference, pos_dict, words, tags))
        sample = range(0, len(words), max(1, len(words) // 600))
        useful = matmul_work(*[lambda i=i: reference_lemmas(reference, pos_dict, [words[i]], [tags[i]])
                               for i in sample])
        useful_flops = useful.flops * len(words) / len(sample)
        for threads in args.threads:
            torch.set_num_threads(threads)
            lemmatize()
            start = time.perf_counter()
            expected = lemmatize()
            reference_seconds = time.perf_counter() - start
            result = subprocess.run(
                [str(program), str(root / "ensemble"), str(root / "dict"), str(words_file),
                 str(lemmas_file)], check=True, capture_output=True, text=True,
                env={**os.environ, "OMP_NUM_THREADS": str(threads)})
            native = json.loads(result.stdout)
            print(result.stdout.strip())
            reference_rate = len(words) / reference_seconds
            print(f"threads {threads}: native {native['words_per_second']:,.0f} words/s, "
                  f"reference {reference_rate:,.0f} words/s, native/reference "
                  f"{native['words_per_second'] / reference_rate:.2f}x")
            print(limits_line(useful_flops, shapes, native["seconds"], reference_seconds))
            lemmas = lemmas_file.read_text(encoding="utf-8").split("\n")[:-1]
            differing = sum(a != b for a, b in zip(expected, lemmas))
            if len(lemmas) != len(expected) or differing:
                print(f"MISMATCH: {differing} of {len(expected)} lemmas differ from the reference")
                return 1
            print(f"all {len(expected)} lemmas equal the reference")
        (root / "one.tsv").write_text("".join(f"{w}\t{t}\n" for w, t in zip(words[:500], tags[:500])),
                                      encoding="utf-8")
        timing.one_document("500 words (one sentence, bulk)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), str(root / "ensemble"), str(root / "dict"), str(root / "one.tsv")], t))
    return 0


def dictionary_misses(pos_dict, words, tags) -> list[int]:
    return [i for i, (word, tag) in enumerate(zip(words, tags))
            if not any(word in pos_dict.get(table, {}) for table in (tag, "*"))]


def batch_calls(reference, pos_dict, words, tags) -> list:
    """The model's work of reference_lemmas as one call per batch: the misses
    in the order the batched call decodes them (longest first, ties in
    input order), cut where its batches end, so that each call makes one of
    its batches."""
    misses = dictionary_misses(pos_dict, words, tags)
    order = sorted(misses, key=lambda i: -len(reference.encode(words[i]).ids))
    size = reference.batch_size
    return [lambda batch=order[begin:begin + size]:
            reference.predict_many([words[i] for i in batch], [tags[i] for i in batch])
            for begin in range(0, len(order), size)]


def reference_lemmas(reference, pos_dict, words, tags) -> list[str]:
    """The lemmatiser's rule for an ensemble bundle (case kept): the word's own
    tag, then "*", then the model, all misses in one batched call."""
    lemmas: list[str | None] = []
    misses = []
    for i, (word, tag) in enumerate(zip(words, tags)):
        for table in (tag, "*"):
            if word in pos_dict.get(table, {}):
                lemmas.append(pos_dict[table][word] or "_")
                break
        else:
            lemmas.append(None)
            misses.append(i)
    predictions = reference.predict_many([words[i] for i in misses], [tags[i] for i in misses])
    for i, (text, edit) in zip(misses, predictions):
        key = words[i]
        lemma = {None: text, 0: text, 1: key, 2: key.lower()}[edit]
        if not lemma or "<UNK>" in lemma:
            lemma = key
        lemmas[i] = lemma or "_"
    return lemmas


if __name__ == "__main__":
    sys.exit(main())

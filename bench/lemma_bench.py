"""Lemmatises 20,000 words in bulk, dictionary hits and misses mixed.

    python3 bench/lemma_bench.py [--build-dir build] [--words 20000] [--hits 0.5]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target lemma_bench). Writes two lemma bundles
into a scratch directory, both with the same dictionary: "ensemble", with a
lemmatiser-sized seq2seq model on random weights that answers the dictionary's
misses, and "dict", dictionary-only. The words are split into documents of
about 500 words. Prints the native program's JSON: words per second of bulk
lemmatisation, how many words went to the model, and the number of ATen
operators called while lemmatising with the dictionary-only bundle (zero: the
dictionary path does no tensor work).
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.seq2seq_bundles import RESERVED, model_tensors  # noqa: E402

CHARS = list("abcdefghijklmnopqrstuvwxyzäöüéèàç-'")
TAGS = ["NOUN", "VERB", "ADJ", "ADV", "PROPN"]
EMB, HIDDEN = 50, 100


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--words", type=int, default=20000)
    parser.add_argument("--hits", type=float, default=0.5)
    args = parser.parse_args()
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
        result = subprocess.run([str(program), str(root / "ensemble"), str(root / "dict"),
                                 str(words_file)], check=True, capture_output=True, text=True)
        print(result.stdout.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())

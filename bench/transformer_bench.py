"""Transformer encoder: the native encoder over a compiled package beside the same module run eagerly.

    python3 bench/transformer_bench.py [--build-dir build] [--threads 1,2] [--sentences 1000]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target transformer_bench). Compiles the small test
transformer of tests/fixtures/transformer_packages.py (WordPiece vocabulary of
52 entries, embeddings and sinusoidal positions, one post-norm layer of width
16 with two heads) into an AOTInductor package, as the tests do, then encodes
the first SENTENCES sentences of the English UD file, one call per sentence:

- native: TransformerEncoder::encode_words_tensor on the words (tokenizing,
  one package run, pooling to the last subword of each word);
- eager: the same nn.Module called from Python on each sentence's input ids
  (already tokenized by the native side, so tokenizing and pooling are not
  counted), under torch.inference_mode.

Both at each thread count (ATen intra-op threads); the best of three rounds.
Prints sentences per second, the ratio native / eager and the largest
difference of the first sentence's word rows.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.transformer_packages import SMALL_VOCABULARY, SMALL_WIDTH, build_module  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
import timing  # noqa: E402
from timing import best_of  # noqa: E402


def read_native(path: Path, count: int) -> tuple[list[list[int]], list[int], np.ndarray]:
    """Each sentence's ids, the first sentence's word ids and its rows."""
    data = path.read_bytes()
    offset, ids = 0, []
    for _ in range(count):
        n = int(np.frombuffer(data, "<i8", 1, offset)[0])
        offset += 8
        ids.append(np.frombuffer(data, "<i8", n, offset).tolist())
        offset += 8 * n
    word_ids = np.frombuffer(data, "<i8", len(ids[0]), offset).tolist()
    offset += 8 * len(ids[0])
    return ids, word_ids, np.frombuffer(data, "<f4", offset=offset).reshape(-1, SMALL_WIDTH)


def eager_seconds(module: torch.nn.Module, inputs: list[torch.Tensor]) -> float:
    def run() -> None:
        for ids in inputs:
            module(ids, torch.ones_like(ids))

    with torch.inference_mode():
        return best_of(3, run)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--sentences", type=int, default=1000)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "transformer_bench"
    if not program.exists():
        print(f"build it first: cmake --build {args.build_dir} --target transformer_bench", file=sys.stderr)
        return 1
    sentences = [words for _, words in read_sentences(ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu")]
    sentences = sentences[: args.sentences]
    module = build_module("small")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        start = time.perf_counter()
        subprocess.run([sys.executable, str(ROOT / "tests" / "fixtures" / "transformer_packages.py"), str(scratch),
                        "--optimized", "small"], check=True, capture_output=True)
        print(f"package compiled in {time.perf_counter() - start:.1f} s")
        vocab_file, sentences_file = scratch / "vocab.txt", scratch / "sentences.txt"
        vocab_file.write_text("\n".join(SMALL_VOCABULARY), encoding="utf-8")
        sentences_file.write_text("\n".join("\t".join(words) for words in sentences), encoding="utf-8")
        print(f"{len(sentences)} sentences, {sum(map(len, sentences))} words")
        for threads in args.threads:
            native = json.loads(subprocess.run(
                [str(program), str(scratch / "small.pt2"), str(vocab_file), str(sentences_file),
                 str(scratch / "ids.bin"), str(threads)], check=True, capture_output=True, text=True).stdout)
            ids, word_ids, first_rows = read_native(scratch / "ids.bin", len(sentences))
            inputs = [torch.tensor([sentence], dtype=torch.int64) for sentence in ids]
            torch.set_num_threads(threads)
            eager = eager_seconds(module, inputs)

            # The first sentence's word rows: each word's last subword.
            with torch.inference_mode():
                states = module(inputs[0], torch.ones_like(inputs[0]))[0]
            last = {word: position for position, word in enumerate(word_ids) if word >= 0}
            pooled = states[[last[word] for word in range(len(sentences[0]))]]
            difference = float((pooled - torch.from_numpy(first_rows.copy())).abs().max())

            native_rate = native["sentences"] / native["seconds"]
            eager_rate = len(sentences) / eager
            print(f"threads {threads}: native {native_rate:10,.0f} sentences/s   eager {eager_rate:10,.0f} sentences/s"
                  f"   native/eager {native_rate / eager_rate:5.2f}   (max row difference {difference:.1e})")
        (scratch / "one.txt").write_text("\n".join("\t".join(words) for words in sentences[:20]), encoding="utf-8")
        timing.one_document("20 sentences (encode, one call a sentence)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), str(scratch / "small.pt2"), str(vocab_file), str(scratch / "one.txt"),
                                 str(scratch / "one-ids.bin"), "{threads}"], t))
    return 0


if __name__ == "__main__":
    sys.exit(main())

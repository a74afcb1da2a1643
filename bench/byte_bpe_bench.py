"""Byte-level BPE: native tokenizer beside the `tokenizers` package's BPE.

    python3 bench/byte_bpe_bench.py [--build-dir build] [--threads 1,2]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target byte_bpe_bench). Trains a byte-level BPE
with the `tokenizers` package on the English UD text (tests/data/ud) and gives
its vocabulary and merges to both sides. Then, at each thread count:

- words per second over the words of every English UD sentence, each word
  with a space in front and the sentence framed by <s> and </s> (the way a
  transformer's words are encoded): with empty caches ("cold", a new tokenizer
  per run), with filled caches ("warm"), and with no cache at all ("uncached":
  the native pre-tokenizer and merge called directly; the peer with its cache
  capacity set to 0). The peer encodes the sentences with encode_batch, spread
  over RAYON_NUM_THREADS threads; the native program shares one tokenizer
  between its threads;
- the time for one pre-token of random letters (a long base64-like run) of
  10 kB, 100 kB and 1 MB, on one thread (the best of three runs, each on a new
  tokenizer), with a check that both give the same ids.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.byte_bpe_peer import train  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
from timing import best_of  # noqa: E402

LONG_SIZES = (10_000, 100_000, 1_000_000)


def peer_times(scratch: Path) -> dict:
    """The peer's timings; runs in a child process so that RAYON_NUM_THREADS
    takes effect."""
    from tokenizers import Tokenizer, models, pre_tokenizers, processors

    model = json.loads((scratch / "model.json").read_text(encoding="utf-8"))
    vocab = {token: i for i, token in enumerate(model["vocabulary"])}
    merges = [tuple(rule) for rule in model["merges"]]
    sentences = [line.split("\t") for line in
                 (scratch / "sentences.txt").read_text(encoding="utf-8").split("\n")]

    def make(prefix: bool, **options) -> Tokenizer:
        tokenizer = Tokenizer(models.BPE(vocab=vocab, merges=merges, unk_token="<unk>", **options))
        tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=prefix)
        tokenizer.post_processor = processors.TemplateProcessing(
            single="<s> $A </s>", special_tokens=[("<s>", 1), ("</s>", 2)])
        return tokenizer

    def encode_all(tokenizer: Tokenizer) -> None:
        tokenizer.encode_batch(sentences, is_pretokenized=True)

    cold = float("inf")
    for _ in range(5):
        fresh = make(True)
        start = time.perf_counter()
        encode_all(fresh)
        cold = min(cold, time.perf_counter() - start)
    tokenizer = make(True)
    encode_all(tokenizer)
    warm = best_of(5, lambda: encode_all(tokenizer))
    uncached_tokenizer = make(True, cache_capacity=0)
    uncached = best_of(5, lambda: encode_all(uncached_tokenizer))
    long = []
    for size in LONG_SIZES:
        text = (scratch / f"long-{size}.txt").read_text(encoding="utf-8")
        seconds = float("inf")
        for _ in range(3):
            fresh = make(False)
            start = time.perf_counter()
            ids = fresh.encode(text, add_special_tokens=False).ids
            seconds = min(seconds, time.perf_counter() - start)
        long.append({"bytes": size, "seconds": seconds, "ids": len(ids), "id_sum": sum(ids)})
    return {"cold": cold, "warm": warm, "uncached": uncached, "long": long}


def write_inputs(scratch: Path, vocab_size: int) -> None:
    sentences = read_sentences(ROOT / "tests/data/ud/en_ewt-ud-dev.conllu")
    peer = train([text for text, _ in sentences], vocab_size)
    model = json.loads(peer.to_str())["model"]
    vocabulary = sorted(model["vocab"], key=model["vocab"].get)
    (scratch / "model.json").write_text(
        json.dumps({"vocabulary": vocabulary, "merges": model["merges"]}, ensure_ascii=False),
        encoding="utf-8")
    (scratch / "sentences.txt").write_text(
        "\n".join("\t".join(words) for _, words in sentences), encoding="utf-8")
    rng = random.Random(7)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    for size in LONG_SIZES:
        (scratch / f"long-{size}.txt").write_text("".join(rng.choice(letters) for _ in range(size)),
                                                  encoding="ascii")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--vocab-size", type=int, default=8000,
                        help="vocabulary size asked of the trainer (the UD text gives fewer)")
    parser.add_argument("--peer", metavar="SCRATCH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer:
        print(json.dumps(peer_times(Path(args.peer))))
        return 0
    program = ROOT / args.build_dir / "bench" / "byte_bpe_bench"
    if not program.exists():
        print(f"build it first: cmake --build {args.build_dir} --target byte_bpe_bench",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        write_inputs(scratch, args.vocab_size)
        model = json.loads((scratch / "model.json").read_text(encoding="utf-8"))
        print(f"vocabulary {len(model['vocabulary'])} tokens, {len(model['merges'])} merges")
        longs = [str(scratch / f"long-{size}.txt") for size in LONG_SIZES]
        for threads in (int(t) for t in args.threads.split(",")):
            native = json.loads(subprocess.run(
                [str(program), str(scratch / "model.json"), str(scratch / "sentences.txt"), *longs,
                 str(threads)], check=True, capture_output=True, text=True).stdout)
            env = dict(os.environ, RAYON_NUM_THREADS=str(threads), TOKENIZERS_PARALLELISM="true")
            peer = json.loads(subprocess.run(
                [sys.executable, __file__, "--peer", str(scratch)], check=True,
                capture_output=True, text=True, env=env).stdout)
            words = native["words"]
            print(f"threads {threads}: {words} words in {native['sentences']} sentences")
            for mode in ("cold", "warm", "uncached"):
                n_rate, p_rate = words / native[mode], words / peer[mode]
                print(f"  {mode:8} native {n_rate:12,.0f} words/s   tokenizers {p_rate:12,.0f} words/s"
                      f"   native/tokenizers {n_rate / p_rate:5.2f}")
            if threads == 1:
                for n, p in zip(native["long"], peer["long"]):
                    same = "same ids" if (n["ids"], n["id_sum"]) == (p["ids"], p["id_sum"]) else "IDS DIFFER"
                    print(f"  one pre-token of {n['bytes']:>9,} bytes: native {n['seconds'] * 1e3:9.1f} ms"
                          f"   tokenizers {p['seconds'] * 1e3:9.1f} ms   ({n['ids']:,} ids, {same})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

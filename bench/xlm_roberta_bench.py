"""XLM-RoBERTa unigram tokenizer: native library against sentencepiece on the
same model.

    python3 bench/xlm_roberta_bench.py [--build-dir build] [--threads 1,2]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target xlm_roberta_bench). Trains the
sentencepiece unigram model of the peer tests (tests/fixtures/unigram_model.py,
nmt_nfkc character map) and tokenizes the English UD text
(tests/data/ud/en_ewt-ud-dev.conllu) both ways at each thread count:

- words: each sentence's UD words, as the transformer encoder hands them over
  (native encode(words) with a fresh word cache, then again on the filled
  cache; sentencepiece encode of all words in one call);
- text: each sentence's text (native tokenize with a fresh cache, every
  sentence a miss; sentencepiece encode of all texts in one call).

Native threads share one tokenizer; sentencepiece uses its own num_threads.
Checks that both give the same ids per word and prints words per second.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.ud_sentences import read_sentences  # noqa: E402
from fixtures.unigram_model import train  # noqa: E402
from timing import best_of  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def fuse_unknowns(ids: list[int], unknown_id: int) -> list[int]:
    return [i for k, i in enumerate(ids) if not (i == unknown_id and k > 0 and ids[k - 1] == unknown_id)]


def compare(native: list[list[int]], peer: list[list[int]], unknown_id: int) -> str:
    """How the native ids of each word compare with sentencepiece's.
    sentencepiece fuses a run of unknown code points into one id; the native
    tokenizer gives one id each."""
    assert len(native) == len(peer)
    same = sum(a == b for a, b in zip(native, peer))
    fused = sum(a != b and fuse_unknowns(a, unknown_id) == b for a, b in zip(native, peer))
    other = len(native) - same - fused
    return (f"ids as sentencepiece's for {same} words, {fused} differ only by fused unknowns"
            + (f", {other} OTHERWISE" if other else ""))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    args = parser.parse_args()
    program = ROOT / args.build_dir / "bench" / "xlm_roberta_bench"
    if not program.exists():
        print(f"build it first: cmake --build {args.build_dir} --target xlm_roberta_bench",
              file=sys.stderr)
        return 1
    model = train()
    sp = model.processor()
    sentences = read_sentences(UD_FILE)
    all_words = [w for _, words in sentences for w in words]
    texts = [text for text, _ in sentences]
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        pieces, charsmap = model.write(scratch)
        sentence_file = scratch / "sentences.txt"
        sentence_file.write_text("".join("\t".join([t] + w) + "\n" for t, w in sentences),
                                 encoding="utf-8")
        expected = sp.encode(all_words)
        for threads in (int(t) for t in args.threads.split(",")):
            out = subprocess.run([str(program), str(pieces), str(charsmap), str(model.unknown_id),
                                  str(sentence_file), str(threads), str(scratch / "ids.txt")],
                                 check=True, capture_output=True, text=True).stdout
            native = json.loads(out)
            ids = [[int(i) for i in line.split()]
                   for line in (scratch / "ids.txt").read_text().split("\n")[:-1]]
            same = compare(ids, expected, model.unknown_id)
            peer_words = best_of(5, lambda: sp.encode(all_words, num_threads=threads))
            peer_text = best_of(5, lambda: sp.encode(texts, num_threads=threads))
            n = native["words"]
            print(f"threads {threads}: {native['sentences']} sentences, {n} words, "
                  f"{native['cache_size']} cached words; {same}")
            rows = [("words, cold cache", native["words_cold"], peer_words),
                    ("words, warm cache", native["words_warm"], peer_words),
                    ("sentence texts", native["text_cold"], peer_text)]
            for name, native_time, peer_time in rows:
                print(f"  {name:18} native {n / native_time:12,.0f} words/s   sentencepiece "
                      f"{n / peer_time:12,.0f} words/s   native/sentencepiece "
                      f"{peer_time / native_time:5.2f}")
            print(f"  native normaliser alone over the texts: {n / native['normalize']:12,.0f} words/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""WordPiece: native tokenizer beside the PyPI `tokenizers` WordPiece on the same words.

    python3 bench/wordpiece_bench.py [--build-dir build] [--threads 1,2]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target wordpiece_bench). Trains an uncased
BERT-style WordPiece vocabulary with `tokenizers` on the text of the UD files
in tests/data/ud (as tests/fixtures/wordpiece_peer.py does, with every
sentence); that text yields about 12,300 entries, so the vocabulary is filled
up to 30,000 with "[unusedN]" entries, as BERT vocabularies carry them (they
never match a word). Both sides then encode the syntactic words of the
English UD file sentence by sentence, with [CLS] and [SEP]. The native
program runs THREADS threads over one shared tokenizer, first from an empty
word cache (cold), then warm; the peer runs `encode_batch` of pre-tokenized
sentences with RAYON_NUM_THREADS = THREADS (it has no word cache, so one
figure). Prints words per second and checks that both gave the same ids
(sentences with a word that keeps an ASCII symbol inside a piece differ by
design and are counted apart).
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

from fixtures.wordpiece_peer import all_sentences, read_sentences, train  # noqa: E402

VOCABULARY_SIZE = 30_000
SYMBOLS = set("$+<=>^`|~")


def peer_run(vocab_file: str, sentences_file: str, ids_file: str) -> None:
    """In a child process whose RAYON_NUM_THREADS is set: time the peer."""
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers, processors

    vocabulary = Path(vocab_file).read_text(encoding="utf-8").split("\n")
    tokenizer = Tokenizer(models.WordPiece({t: i for i, t in enumerate(vocabulary)}, unk_token="[UNK]",
                                           max_input_chars_per_word=100))
    tokenizer.normalizer = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=True,
                                                      strip_accents=True, lowercase=True)
    tokenizer.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tokenizer.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", special_tokens=[("[CLS]", vocabulary.index("[CLS]")),
                                                 ("[SEP]", vocabulary.index("[SEP]"))])
    sentences = [line.split("\t") for line in Path(sentences_file).read_text(encoding="utf-8").split("\n")]
    best = 1e300
    for _ in range(3):
        start = time.perf_counter()
        encodings = tokenizer.encode_batch(sentences, is_pretokenized=True)
        best = min(best, time.perf_counter() - start)
    Path(ids_file).write_text(json.dumps([e.ids for e in encodings]))
    print(json.dumps({"seconds": best}))


def read_ids(path: Path) -> list[list[int]]:
    data = path.read_bytes()
    offset, out = 0, []
    while offset < len(data):
        n = int(np.frombuffer(data, "<i8", 1, offset)[0])
        offset += 8
        out.append(np.frombuffer(data, "<i8", n, offset).tolist())
        offset += 8 * n
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    parser.add_argument("--peer-run", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer_run:
        peer_run(*args.peer_run)
        return 0
    program = ROOT / args.build_dir / "bench" / "wordpiece_bench"
    if not program.exists():
        print(f"build it first: cmake --build {args.build_dir} --target wordpiece_bench", file=sys.stderr)
        return 1
    tokenizer = train([text for text, _ in all_sentences()], True, VOCABULARY_SIZE)
    vocabulary = [t for t, _ in sorted(tokenizer.get_vocab().items(), key=lambda item: item[1])]
    trained = len(vocabulary)
    vocabulary += [f"[unused{i}]" for i in range(VOCABULARY_SIZE - trained)]
    sentences = [words for _, words in read_sentences(ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu")]
    by_design = {i for i, words in enumerate(sentences)
                 if any(len(w) > 1 and SYMBOLS & set(w) for w in words)}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        vocab_file, sentences_file = scratch / "vocab.txt", scratch / "sentences.txt"
        vocab_file.write_text("\n".join(vocabulary), encoding="utf-8")
        sentences_file.write_text("\n".join("\t".join(words) for words in sentences), encoding="utf-8")
        print(f"vocabulary {len(vocabulary)} entries ({trained} trained), {len(sentences)} sentences, "
              f"{sum(map(len, sentences))} words")
        for threads in [int(t) for t in args.threads.split(",")]:
            native = json.loads(subprocess.run(
                [str(program), str(vocab_file), str(sentences_file), str(scratch / "native.bin"), str(threads)],
                check=True, capture_output=True, text=True).stdout)
            env = dict(os.environ, RAYON_NUM_THREADS=str(threads), TOKENIZERS_PARALLELISM="true")
            peer = json.loads(subprocess.run(
                [sys.executable, __file__, "--peer-run", str(vocab_file), str(sentences_file),
                 str(scratch / "peer.json")], env=env, check=True, capture_output=True, text=True).stdout)
            native_ids = read_ids(scratch / "native.bin")
            peer_ids = json.loads((scratch / "peer.json").read_text())
            differ = {i for i, (a, b) in enumerate(zip(native_ids, peer_ids)) if a != b}
            words = native["words"]
            cold, warm, reference = words / native["cold"], words / native["warm"], words / peer["seconds"]
            print(f"threads {threads}: native cold {cold:12,.0f} words/s   warm {warm:12,.0f} words/s   "
                  f"tokenizers {reference:12,.0f} words/s   native/tokenizers cold {cold / reference:5.2f} "
                  f"warm {warm / reference:5.2f}   (cache {native['cache_size']} slots)")
            print(f"  ids: {len(sentences) - len(differ)} sentences equal, {len(differ & by_design)} differ by "
                  f"design (ASCII symbols inside pieces), {len(differ - by_design)} differ otherwise")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Resolves coreference in documents of UD English text, native beside the
PyTorch reference on the same weights and the same encoder, at 1 and 2
intra-op threads, the resident-memory growth of one long document, one
document's time at each thread count, and time and memory of one long
sentence.

    python3 bench/coref_bench.py [--build-dir build] [--threads 1,2,8] [--reference-long]
        [--long-words 2000,6000,10000]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target coref_bench). Compiles the identity-like
encoder of tests/fixtures/coref_encoder.py at width 256 over a WordPiece
vocabulary of the UD text's most frequent words, writes a coref bundle of
that width with random weights (rough_k 50, pairwise batches of 512, one
hidden layer of 256, speaker and distance features, zero mentions, windows
of 512 subwords) into a scratch directory, and cuts the UD development text
into 100 documents of 500 words and one of 20,000 words. Each side resolves
the 100 documents one call each; the reference
(tests/fixtures/coref_reference.py, CorefBatchedReference) scores the full
[n, n] rough matrix with its mask and takes an unsorted top k, as the model
is written. Prints words per second of both, the speed-up, how many
documents' clusters differ, and the native plan's time and peak resident
growth on the 20,000-word document (the reference's too with
--reference-long: its two [n, n] matrices take 3.2 GB).

Then one document of 500 words at each count of --threads (the best of three
rounds, the counts taking turns). Last, one sentence of each size of
--long-words (UD words without punctuation, one sentence id), through the
test suite's model with many links (width 8, tests/fixtures/coref_bundles.py
with seed 6, zero mentions, output bias 1.5), on one thread: the time and the
peak resident growth of resolve (the model alone) and of process (the model
and the chains stored in a Document, one 4-byte link per word of every
mention).
"""

from __future__ import annotations

import argparse
import collections
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

sys.path.insert(0, str(ROOT / "bench"))
from fixtures.coref_bundles import coref_model, write_coref  # noqa: E402
from timing import native_json, native_seconds, one_document, thread_counts  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"
WIDTH = 256
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]


def ud_sentences() -> list[list[str]]:
    sentences, words = [], []
    for line in UD_FILE.read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if len(fields) == 10 and fields[0].isdigit():
            words.append(fields[1])
        elif not line.strip() and words:
            sentences.append(words)
            words = []
    return sentences


def documents(sentences: list[list[str]], count: int, size: int, start: int = 0) -> list[list[tuple[int, str]]]:
    """`count` documents of `size` words from consecutive sentences (the text
    repeated as needed); sentence ids count within each document."""
    out, current, s = [], [], start
    while len(out) < count:
        sentence = sentences[s % len(sentences)]
        s += 1
        sentence_id = current[-1][0] + 1 if current else 0
        for word in sentence:
            current.append((sentence_id, word))
            if len(current) == size:
                out.append(current)
                current = []
                sentence_id = 0
                if len(out) == count:
                    break
    return out


def vocabulary(sentences: list[list[str]], size: int = 4000) -> list[str]:
    counts = collections.Counter(w.lower() for sentence in sentences for w in sentence)
    letters = sorted({c for w in counts for c in w})
    words = [w for w, _ in counts.most_common(size) if w not in SPECIALS]
    return list(dict.fromkeys(SPECIALS + words + letters + ["##" + c for c in letters]))


def write_documents(path: Path, docs: list[list[tuple[int, str]]]) -> None:
    path.write_text("\n".join("".join(f"{s}\t{w}\n" for s, w in doc) for doc in docs), encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--reference-long", action="store_true")
    parser.add_argument("--long-words", default="2000,6000,10000",
                        help="sizes of the one-sentence documents (empty: none)")
    args = parser.parse_args()
    args.threads = thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "coref_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target coref_bench")

    import torch

    from fixtures.coref_encoder import build_encoder
    from fixtures.coref_reference import CorefBatchedReference

    sentences = ud_sentences()
    vocab = vocabulary(sentences)
    short = documents(sentences, 100, 500)
    long = documents(sentences, 1, 20000, start=len(sentences) // 3)
    with tempfile.TemporaryDirectory(prefix="lintara-coref-bench-") as scratch:
        scratch = Path(scratch)
        subprocess.run([sys.executable, str(ROOT / "tests" / "fixtures" / "coref_encoder.py"), str(scratch),
                        str(WIDTH), str(len(vocab))], check=True, capture_output=True)
        assets, tensors = coref_model(
            WIDTH, rough_k=50, batch=512, layers=1, pair_hidden=256, distance_dim=20, speaker_dim=20,
            span_dim=64, span_hidden=256, span_channels=64, zeros_hidden=256, window=512,
            model_max_length=512, full_pairwise=True, use_zeros=True, vocabulary=vocab, seed=9,
            scale=0.08, out_bias=0.0)
        bundle = write_coref(scratch / "coref", assets, tensors, scratch / "coref.pt2")
        write_documents(scratch / "short.txt", short)
        write_documents(scratch / "long.txt", long)
        reference = CorefBatchedReference.load(bundle, build_encoder(WIDTH, len(vocab)))
        print(f"documents: 100 of 500 words and 1 of 20,000 from {UD_FILE.name}; width {WIDTH}, "
              f"vocabulary {len(vocab)}, rough_k 50, window 512")

        def reference_clusters(doc):
            words = [w for _, w in doc]
            ids = [s for s, _ in doc]
            vectors = reference.encode(words, ids)["words"]
            return reference.clusters_of(vectors, ids, ["_"] * len(words))

        for threads in args.threads:
            torch.set_num_threads(threads)
            reference_clusters(short[0])
            start = time.perf_counter()
            expected = [reference_clusters(doc) for doc in short]
            reference_seconds = time.perf_counter() - start
            native = native_json(
                [str(program), "speed", str(bundle), str(scratch / "short.txt"), str(scratch / "native.txt"),
                 str(threads)], threads)
            lines = (scratch / "native.txt").read_text().split("\n")[:-1]
            got = [[[int(w) for w in c.split(",")] for c in line.split(";")] if line else [] for line in lines]
            reference_rate = 100 * 500 / reference_seconds
            differing = sum(a != b for a, b in zip(expected, got)) + abs(len(expected) - len(got))
            clusters = sum(len(c) for c in got)
            print(f"threads {threads}: reference {reference_seconds:7.2f} s {reference_rate:8.0f} words/s | "
                  f"native {native['seconds']:7.2f} s {native['words_per_second']:8.0f} words/s | "
                  f"{native['words_per_second'] / reference_rate:5.1f}x | {clusters} clusters, "
                  f"{differing} of 100 documents differ")
            memory = native_json(
                [str(program), "memory", str(bundle), str(scratch / "long.txt"), str(threads)], threads)
            print(f"  20,000 words: native {memory['seconds']:.2f} s, peak resident growth "
                  f"{memory['growth_mb']:.0f} MB, {memory['clusters']} clusters")
            if args.reference_long:
                before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
                start = time.perf_counter()
                long_clusters = reference_clusters(long[0])
                seconds = time.perf_counter() - start
                after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
                print(f"  20,000 words: reference {seconds:.2f} s, peak resident {after:.0f} MB "
                      f"(growth at least {after - before:.0f} MB), {len(long_clusters)} clusters")

        write_documents(scratch / "one.txt", short[:1])
        one_document("500 words (resolve)", args.threads, lambda t: native_seconds(
            [str(program), "speed", str(bundle), str(scratch / "one.txt"), str(scratch / "one-out.txt"),
             "{threads}"], t))

        sizes = [int(n) for n in args.long_words.split(",") if n]
        if sizes:
            subprocess.run([sys.executable, str(ROOT / "tests" / "fixtures" / "coref_encoder.py"),
                            str(scratch / "small")], check=True, capture_output=True)
            small = write_coref(scratch / "links", *coref_model(seed=6, use_zeros=True, out_bias=1.5),
                                scratch / "small" / "coref.pt2")
            words = [w for sentence in sentences for w in sentence if w.isalpha()]
            print("one sentence without punctuation, the model with many links (width 8), 1 thread:")
            for n in sizes:
                write_documents(scratch / "sentence.txt", [[(0, words[i % len(words)]) for i in range(n)]])
                cells = []
                for mode in ("resolve", "process"):
                    command = [str(program), "memory", str(small), str(scratch / "sentence.txt"), "1"]
                    run = native_json(command + (["process"] if mode == "process" else []), 1)
                    cells.append(f"{mode} {run['seconds']:7.2f} s, peak growth {run['growth_mb']:7.0f} MB")
                print(f"  {n:6d} words: " + " | ".join(cells), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

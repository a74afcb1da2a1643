"""Tags 2,000 English UD sentences with the NER tagger, native beside the
PyTorch reference on the same weights, at 1 and 2 intra-op threads.

    python3 bench/ner_bench.py [--build-dir build] [--threads 1 2] [--models char [charlm]]
                               [--sentences 2000]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target ner_bench). Writes NER bundles of
realistic size (tests/fixtures/ner_bundles.py bench_model: word embeddings
100, tagger hidden 256, one layer; "char": a character model of hidden 100,
"charlm", on request: a character-LM pair of hidden 1024, where both sides
spend most of their time in the same character LMs; random weights) into a scratch
directory and tags the syntactic words of the first sentences of
tests/data/ud/en_ewt-ud-dev.conllu as token lists. The reference
(tests/fixtures/ner_reference.py) runs one sentence at a time, as the tagger
is specified: one character-LSTM call per token. The native side is timed
two ways: NERPlan::tag once per sentence, and NERPlan::process over one
document of all the sentences (sentences run together, each distinct word's
characters once). Prints sentences per second of each, the speed-ups over
the reference, and how many sentences' tags differ between the reference and
the document run (random weights leave near-ties that rounding may decide
either way).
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

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.ner_bundles import bench_model, write_ner  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--models", nargs="+", default=["char"], choices=["char", "charlm"])
    parser.add_argument("--sentences", type=int, default=2000)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "ner_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target ner_bench")

    import torch

    from fixtures.ner_reference import NERReference

    sentences = [words for _, words in read_sentences(UD_FILE)][:args.sentences]
    tokens = sum(len(s) for s in sentences)
    with tempfile.TemporaryDirectory(prefix="lintara-ner-bench-") as scratch:
        scratch = Path(scratch)
        (scratch / "sentences.txt").write_text("".join("\t".join(s) + "\n" for s in sentences),
                                               encoding="utf-8")
        for name in args.models:
            bundle = write_ner(scratch / name, *bench_model(charlm=name == "charlm"))
            reference = NERReference.load(bundle)
            print(f"model {name}: {len(sentences)} sentences, {tokens} tokens of {UD_FILE.name}")
            for threads in args.threads:
                torch.set_num_threads(threads)
                for words in sentences[:20]:
                    reference.tag(words)
                start = time.perf_counter()
                expected = [reference.tag(words) for words in sentences]
                reference_seconds = time.perf_counter() - start
                env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
                native = json.loads(subprocess.run(
                    [str(program), str(bundle), str(scratch / "sentences.txt"),
                     str(scratch / "native.txt"), str(threads)],
                    check=True, capture_output=True, text=True, env=env).stdout)
                lines = (scratch / "native.txt").read_text(encoding="utf-8").split("\n")[:-1]
                results = [line.split("\t") if line else [] for line in lines]
                differing = sum(a != b for a, b in zip(expected, results))
                rate = len(sentences) / reference_seconds
                each = len(sentences) / native["tag_seconds"]
                document = len(sentences) / native["process_seconds"]
                print(f"  threads {threads}: reference {rate:8.1f} sent/s | native tag {each:8.1f} sent/s "
                      f"({each / rate:5.1f}x) | native process {document:8.1f} sent/s "
                      f"({document / rate:5.1f}x) | {differing} of {len(sentences)} sentences differ")
                if len(results) != len(expected):
                    print("MISMATCH: the native program returned another number of sentences")
                    return 1
        (scratch / "one.txt").write_text("".join("\t".join(s) + "\n" for s in sentences[:20]), encoding="utf-8")
        timing.one_document("20 sentences (process)", args.threads, lambda t: timing.native_seconds(
            [str(program), str(bundle), str(scratch / "one.txt"), str(scratch / "one-tags.txt"), "{threads}"], t, "process_seconds"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""POS tagger: native process (one sentence a call) and process_bulk against
the PyTorch reference on the same weights.

    python3 bench/pos_bench.py [--build-dir build] [--sentences 2000] [--single 2000]
        [--threads 1 2] [--vocabulary 10000]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target pos_bench). Writes a tagger of realistic
size with random weights (tests/fixtures/pos_bundles.py bench_model: word
table 75 wide and pretrained table 100 wide over the --vocabulary most
frequent forms, character model 100/400, hidden 400 in two layers, UD's 17
UPOS tags, 45 XPOS tags, 20 features), takes the first --sentences sentences
of the English UD development file (tests/data/ud), and at each thread count
tags the first --single of them one at a time (native: one document per
sentence through POSPlan::process; reference: tag) and all of them in bulk
(native: process_bulk over one document per sentence; reference: tag_many,
batches of 250 sentences and 5000 padded tokens, character LSTM and encoder
packed per batch). Prints sentences per second, the ratios and how many words'
tags differ between the bulk runs (random weights leave a few near-ties
that rounding may decide either way).
"""

from __future__ import annotations

import argparse
import collections
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.pos_bundles import bench_model, write_pos  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--single", type=int, default=2000)
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--vocabulary", type=int, default=10000)
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "pos_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target pos_bench")

    import torch

    from fixtures.pos_reference import POSReference

    ud = [words for _, words in read_sentences(UD_FILE)]
    sentences = [ud[i % len(ud)] for i in range(args.sentences)]
    single = min(args.single, len(sentences))
    counts = collections.Counter(word for words in ud for word in words)
    vocabulary = [word for word, _ in counts.most_common(args.vocabulary)]
    words = sum(len(s) for s in sentences)

    with tempfile.TemporaryDirectory(prefix="lintara-pos-bench-") as scratch:
        scratch = Path(scratch)
        bundle = write_pos(scratch / "model", *bench_model(vocabulary))
        (scratch / "sentences.txt").write_text(
            "".join("\t".join(s) + "\n" for s in sentences), encoding="utf-8")
        reference = POSReference.load(bundle)
        print(f"model: word/pretrained tables of {len(vocabulary)} forms, character model 100/400, "
              f"hidden 400 x 2 layers; {len(sentences)} sentences ({words} words) of "
              f"{UD_FILE.name}, the first {single} also one at a time")
        header = f"{'thr':>3} {'way':>22} {'reference s/s':>14} {'native s/s':>11} {'native/ref':>10}"
        print(header)
        print("-" * len(header))
        for threads in args.threads:
            torch.set_num_threads(threads)
            reference.tag_many(sentences[:50])
            start = time.perf_counter()
            expected = reference.tag_many(sentences)
            reference_bulk = time.perf_counter() - start
            start = time.perf_counter()
            for words_of in sentences[:single]:
                reference.tag(words_of)
            reference_single = time.perf_counter() - start

            native = json.loads(subprocess.run(
                [str(program), str(bundle), str(scratch / "sentences.txt"),
                 str(scratch / "tags.txt"), str(threads), str(single)],
                check=True, capture_output=True, text=True).stdout)
            got = [tuple(line.split("\t")) for line in
                   (scratch / "tags.txt").read_text(encoding="utf-8").split("\n")[:-1]]
            want = [tuple(tag) for tags in expected for tag in tags]
            if len(got) != len(want):
                print("MISMATCH: the native program tagged another number of words")
                return 1
            differing = sum(a != b for a, b in zip(got, want))
            for way, ref_seconds, native_seconds, count in (
                    ("process, one sentence", reference_single, native["single_seconds"], single),
                    ("process_bulk", reference_bulk, native["bulk_seconds"], len(sentences))):
                print(f"{threads:>3} {way:>22} {count / ref_seconds:>14.1f} "
                      f"{count / native_seconds:>11.1f} {ref_seconds / native_seconds:>9.2f}x",
                      flush=True)
            print(f"    {differing} of {len(want)} words' tags differ between the bulk runs")
        (scratch / "one.txt").write_text("".join("\t".join(s) + "\n" for s in ud[:20]), encoding="utf-8")
        timing.one_document("20 sentences (process_bulk)", args.threads, lambda t: timing.native_seconds(
            [str(program), str(bundle), str(scratch / "one.txt"), str(scratch / "one-tags.txt"), "{threads}", "0"], t, "bulk_seconds"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

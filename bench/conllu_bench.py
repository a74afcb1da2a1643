"""CoNLL-U writing for the whole English UD development set.

    python3 bench/conllu_bench.py [--build-dir build] [--repeats 10]

Run from the repository root after building the module and the benchmark
program (cmake --build <build-dir> --target conllu_bench). Both sides write
tests/data/ud/en_ewt-ud-dev.conllu as one document: the native program builds
it directly from input records; from Python the same treebank goes through the
dictionary form (the reader of tests/python/test_ud_roundtrip.py, then
Document.from_dict) and Document.to_conll() returns the text as a str. Prints
one JSON line each: words per second and megabytes (10^6 bytes) per second of
the median writing. The native records keep "SpaceAfter=No" in their stored
MISC, where the import turns it into token spacing, so the native output is a
little longer.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TREEBANK = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--repeats", type=int, default=10)
    args = parser.parse_args()
    program = ROOT / args.build_dir / "bench" / "conllu_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target conllu_bench")
    sys.path[:0] = [str(ROOT / args.build_dir / "python"), str(ROOT / "tests" / "python"),
                    str(ROOT / "tests")]
    import _lintara
    from test_ud_roundtrip import read_conllu

    result = subprocess.run([str(program), str(TREEBANK), str(args.repeats)], check=True,
                            capture_output=True, text=True)
    native = json.loads(result.stdout)
    print(json.dumps({"side": "native, records", **native}))

    sentences = [entries for _, entries in read_conllu(TREEBANK)]
    doc = _lintara.Document.from_dict(sentences)
    words = doc.num_words
    text = doc.to_conll()  # warm-up
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        text = doc.to_conll()
        times.append(time.perf_counter() - start)
    seconds = statistics.median(times)
    size = len(text.encode("utf-8"))
    print(json.dumps({"side": "Python, from_dict", "sentences": len(sentences), "words": words,
                      "output_bytes": size, "seconds": round(seconds, 4),
                      "words_per_second": round(words / seconds),
                      "mb_per_second": round(size / 1e6 / seconds, 1)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())

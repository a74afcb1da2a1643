"""Character language model: native encode_many and encode against the PyTorch
reference, and the memory of one very long sentence.

    python3 bench/charlm_bench.py [--build-dir build] [--sentences 5000] [--single 200]
        [--threads 1,2] [--hidden 1024] [--long 40000] [--aten]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target charlm_bench). Writes a model of
realistic size (one layer, hidden --hidden, embedding width 100, about a
hundred characters; tests/fixtures/charlm_bundles.py) with random weights, and
takes the sentences of the English UD development file (tests/data/ud), as
many times over as --sentences needs. At each thread count it encodes all of
them in bulk and the first --single one at a time, natively (encode_many,
encode) and through the reference (tests/fixtures/charlm_reference.py:
encode_many in chunks of 64 sentences padded and packed, encode one sentence
per LSTM call), checks that both give the same rows, and prints sentences per
second and the ratios. --aten adds the native bulk run through ATen's packed
LSTM in place of the runtime's.

Last, in a process of its own, the native encode_many of 63 short sentences
and one of --long characters: resident memory before and the peak growth
during the call (the reference's chunk of 64 padded to the long stream would
need chunk x length x hidden floats for its output alone; it is not run).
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

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"
MEMORY_LIMIT_MB = 500


def write_sentences(path: Path, sentences: list[list[str]]) -> None:
    path.write_text("".join("\t".join(words) + "\n" for words in sentences), encoding="utf-8")


def native_rows(path: Path, shapes: list[int], hidden: int) -> list[np.ndarray]:
    values = np.fromfile(path, dtype=np.float32)
    rows, at = [], 0
    for count in shapes:
        rows.append(values[at:at + count * hidden].reshape(count, hidden))
        at += count * hidden
    assert at == values.size, "the native program wrote rows of other sizes"
    return rows


def largest_difference(native: list[np.ndarray], reference: list) -> float:
    return max((float(np.abs(n - r.float().numpy()).max()) for n, r in zip(native, reference)
                if n.size), default=0.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--sentences", type=int, default=5000)
    parser.add_argument("--single", type=int, default=200, help="sentences encoded one at a time")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--hidden", type=int, default=1024)
    parser.add_argument("--long", type=int, default=40000, help="characters of the long sentence")
    parser.add_argument("--aten", action="store_true",
                        help="also time the native bulk run through ATen's packed LSTM")
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)

    program = ROOT / args.build_dir / "bench" / "charlm_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target charlm_bench")

    import torch

    from fixtures.charlm_reference import CharLMReference

    ud = [words for _, words in read_sentences(UD_FILE)]
    sentences = [ud[i % len(ud)] for i in range(args.sentences)]
    single = min(args.single, len(sentences))
    characters = sum(len(word) + 1 for words in sentences for word in words)

    with tempfile.TemporaryDirectory(prefix="lintara-charlm-bench-") as scratch:
        scratch = Path(scratch)
        units = realistic_units()
        assets, tensors = charlm_model(units, hidden=args.hidden, emb_dim=100, seed=3)
        write_charlm_bundle(scratch / "model", assets, tensors)
        write_sentences(scratch / "sentences.txt", sentences)
        reference = CharLMReference.load(scratch / "model")

        print(f"model: 1 layer, hidden {args.hidden}, embedding 100, {len(units)} characters; "
              f"{len(sentences)} sentences from {UD_FILE.name} ({len(ud)} distinct), "
              f"{characters / len(sentences):.1f} characters per sentence; "
              f"first {single} also one at a time")
        header = (f"{'thr':>3} {'way':>28} {'reference s/s':>14} {'native s/s':>11} "
                  f"{'native/ref':>10} {'max diff':>9}")
        print(header)
        print("-" * len(header))
        for threads in args.threads:
            torch.set_num_threads(threads)
            reference.encode_many(sentences[:64])
            start = time.perf_counter()
            expected_bulk = reference.encode_many(sentences)
            reference_bulk = time.perf_counter() - start
            reference.encode(sentences[0])
            start = time.perf_counter()
            expected_single = [reference.encode(words) for words in sentences[:single]]
            reference_single = time.perf_counter() - start

            for aten in ([False, True] if args.aten else [False]):
                rows_file = scratch / "rows.bin"
                command = [str(program), "speed", str(scratch / "model"),
                           str(scratch / "sentences.txt"), str(threads), str(single), str(rows_file)]
                native = json.loads(subprocess.run(command + (["aten"] if aten else []), check=True,
                                                   capture_output=True, text=True).stdout)
                checked = native["checked"]
                shapes = [len(s) for s in sentences[:checked]] + [len(s) for s in sentences[:single]]
                rows = native_rows(rows_file, shapes, args.hidden)
                difference = max(largest_difference(rows[:checked], expected_bulk[:checked]),
                                 largest_difference(rows[checked:], expected_single))
                kernel = "ATen packed" if aten else "runtime LSTM"
                ways = [(f"encode_many ({kernel})", reference_bulk, native["bulk_seconds"],
                         len(sentences))]
                if not aten:
                    ways.append(("encode, one sentence a call", reference_single,
                                 native["single_seconds"], single))
                for way, ref_seconds, native_seconds, count in ways:
                    print(f"{threads:>3} {way:>28} {count / ref_seconds:>14.2f} "
                          f"{count / native_seconds:>11.2f} {ref_seconds / native_seconds:>9.2f}x "
                          f"{difference:>9.1e}", flush=True)
                if not aten:
                    # Each step of a one-row run reads the whole recurrent weight:
                    # sentences per second if a step took exactly one plain read
                    # of that many bytes at this thread count (the second-level
                    # caches keep a little of it, so a step can be slightly faster).
                    steps = sum(1 + sum(len(word) + 1 for word in words)
                                for words in sentences[:single])
                    bound = single / (steps * native["weight_read_seconds"])
                    print(f"{threads:>3} {'one weight read a character':>28} {'':>14} "
                          f"{bound:>11.2f}   (reading the {native['weight_bytes'] / 2**20:.0f} MB "
                          f"recurrent weight once takes {native['weight_read_seconds'] * 1e3:.3f} ms; "
                          f"2x the reference is {2 * single / reference_single:.2f} s/s)", flush=True)
                if difference > 1e-4:
                    print(f"MISMATCH: native rows differ from the reference by {difference:.2e}")
                    return 1

        write_sentences(scratch / "one.txt", ud[:20])
        timing.one_document("20 sentences (encode_many)", args.threads,
                            lambda t: timing.native_seconds(
                                [str(program), "speed", str(scratch / "model"), str(scratch / "one.txt"),
                                 "{threads}", "0", str(scratch / "one-rows.bin")], t, "bulk_seconds"))
        # 63 short sentences and one long one, in a process of its own.
        long_words, length = [], 1
        for words in ud:
            for word in words:
                if length >= args.long:
                    break
                long_words.append(word)
                length += len(word) + 1
        mixed = ud[:31] + [long_words] + ud[31:63]
        write_sentences(scratch / "mixed.txt", mixed)
        memory = json.loads(subprocess.run(
            [str(program), "memory", str(scratch / "model"), str(scratch / "mixed.txt")],
            check=True, capture_output=True, text=True).stdout)
        padded_gb = 64 * length * args.hidden * 4 / 1e9
        print(f"memory: one sentence of {length} characters ({len(long_words)} words) among 63 "
              f"short ones, encode_many in {memory['seconds']:.1f} s: resident "
              f"{memory['rss_before_mb']:.0f} MB before, peak growth {memory['growth_mb']:.0f} MB "
              f"(limit {MEMORY_LIMIT_MB} MB; a chunk of 64 padded to the long stream would need "
              f"{padded_gb:.1f} GB for its LSTM output alone)")
        if memory["growth_mb"] > MEMORY_LIMIT_MB:
            print("MEMORY: the peak growth exceeds the limit")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Tokenizer: native library against the PyTorch reference on the same weights.

    python3 bench/tokenizer_bench.py [--build-dir build] [--megabytes 1]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target tokenizer_bench). Writes a realistic-size
tokenizer bundle with random weights (emb 32, hidden 64, the five token and
position features and the four pattern features) and a text of paragraphs of
mixed length (words, numbers, dates, prices, e-mail addresses, URLs) into a
scratch directory. The native program tokenizes the text one paragraph at a
time (process) and batched (process_bulk), at each thread count asked for
(1, 2 and 8 by default), and writes the unit ids and feature rows it computed;
the reference (tests/fixtures/tokenizer_reference.py) labels the same rows the
same two ways. Prints characters per second, the ratios, the achieved GFLOP/s
of the matrix products beside sgemm's at the same shapes, and where the native
time goes. The reference's time covers the network only (it is handed the
feature rows), the native time the whole road from text to document.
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
import torch

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.tokenizer_reference import ReferenceTokenizer, load_bundle  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402
from flops import limits_line, matmul_work  # noqa: E402

FEATURES = ["space_before", "capitalized", "numeric", "end_of_para", "start_of_para",
            "labeled_field", "phone_id", "date_pattern", "currency"]
WORDS = ("the of and to in a is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there one all we their has been would more "
         "when who will Ada London Paris Monday Tuesday government system world").split()
EXTRAS = ["john.doe@example.com", "https://www.example.org/a/b?c=1", "12/25/2020", "$1,250.00",
          "(555) 123-4567", "Name:", "3.14", "U.S.", "e.g.", "Dr.", "\u00e9t\u00e9", "na\u00efve"]


def write_model(directory: Path, seed: int = 5) -> None:
    rng = np.random.default_rng(seed)
    units = [chr(c) for c in range(32, 127)] + list("\u00e9\u00e8\u00e0\u00e7\u00f6\u00fc\u00ef")
    unit2id = {"<PAD>": 0, "<UNK>": 1}
    for unit in units:
        unit2id[unit] = len(unit2id)
    emb, hidden, feats = 32, 64, len(FEATURES)

    def uniform(*shape, scale=1.0 / np.sqrt(hidden)):
        return rng.uniform(-scale, scale, size=shape).astype(np.float32)

    tensors = {"embeddings.weight": rng.standard_normal((len(unit2id), emb)).astype(np.float32)}
    for prefix, size in (("rnn.", emb + feats), ("rnn2.", 2 * hidden)):
        for suffix in ("", "_reverse"):
            tensors[f"{prefix}weight_ih_l0{suffix}"] = uniform(4 * hidden, size)
            tensors[f"{prefix}weight_hh_l0{suffix}"] = uniform(4 * hidden, hidden)
            tensors[f"{prefix}bias_ih_l0{suffix}"] = uniform(4 * hidden)
            tensors[f"{prefix}bias_hh_l0{suffix}"] = uniform(4 * hidden)
    for head in ("tok_clf", "sent_clf", "mwt_clf"):
        tensors[f"{head}.weight"] = uniform(1, 2 * hidden, scale=1.0)
        tensors[f"{head}.bias"] = np.array([{"tok_clf": 0.5, "sent_clf": -2.0,
                                             "mwt_clf": -3.0}[head]], np.float32)
        tensors[f"{head}2.weight"] = uniform(1, 2 * hidden, scale=1.0)
    config = {"emb_dim": emb, "hidden_dim": hidden, "feat_dim": feats, "rnn_layers": 1,
              "hierarchical": True, "use_mwt": True, "hier_invtemp": 0.5, "skip_newline": False,
              "shorthand": "en_bench", "lang": "en", "feat_funcs": FEATURES, "batch_size": 32}
    write_bundle(directory, "tokenize", {"config": config, "vocab": {"_unit2id": unit2id}},
                 tensors)


def write_text(path: Path, megabytes: float, short: bool = False, seed: int = 11) -> None:
    rng = np.random.default_rng(seed)
    target = int(megabytes * 1_000_000)
    paragraphs, size = [], 0
    while size < target:
        # Mostly short paragraphs, some long ones past one network window.
        length = (int(rng.choice([40, 80, 150])) if short else
                  int(rng.choice([40, 150, 400, 900, 2500, 6000], p=[.25, .3, .2, .13, .09, .03])))
        words, used = [], 0
        while used < length:
            word = (EXTRAS[rng.integers(len(EXTRAS))] if rng.random() < 0.05
                    else WORDS[rng.integers(len(WORDS))])
            if rng.random() < 0.08:
                word += "."
            elif rng.random() < 0.05:
                word += ","
            words.append(word)
            used += len(word) + 1
        paragraph = " ".join(words)
        paragraphs.append(paragraph)
        size += len(paragraph.encode("utf-8")) + 2
    path.write_text("\n\n".join(paragraphs), encoding="utf-8")


def read_rows(path: Path) -> list[tuple[np.ndarray, np.ndarray]]:
    data = path.read_bytes()
    count = int(np.frombuffer(data, "<i8", 1, 0)[0])
    offset, rows = 8, []
    for _ in range(count):
        n, width = (int(v) for v in np.frombuffer(data, "<i8", 2, offset))
        offset += 16
        ids = np.frombuffer(data, "<i8", n, offset)
        offset += 8 * n
        features = np.frombuffer(data, "<f4", n * width, offset).reshape(n, width)
        offset += 4 * n * width
        rows.append((ids, features))
    return rows


def single_calls(model: ReferenceTokenizer, rows) -> list:
    """The reference's calls of a paragraph-at-a-time run, in order."""
    return [lambda ids=ids, features=features: model.predict_paragraph(ids.tolist(), features)
            for ids, features in rows]


def bulk_calls(model: ReferenceTokenizer, rows, batch_size: int = 32) -> list:
    """The reference's calls of a batched run, in order: batches of paragraphs
    up to one window long, each longer paragraph on its own."""
    calls, pending = [], []

    def flush():
        if pending:
            calls.append(lambda batch=list(pending): model.predict_batch(batch))
            pending.clear()

    for ids, features in rows:
        if len(ids) > 1000:
            flush()
            calls.append(lambda ids=ids, features=features:
                         model.predict_paragraph(ids.tolist(), features))
        else:
            pending.append((ids.tolist(), features))
            if len(pending) == batch_size:
                flush()
    flush()
    return calls


def run_single(model: ReferenceTokenizer, rows) -> None:
    for call in single_calls(model, rows):
        call()


def run_bulk(model: ReferenceTokenizer, rows) -> None:
    for call in bulk_calls(model, rows):
        call()


def reference_times(model: ReferenceTokenizer, rows) -> dict:
    times = {}
    for mode, run in (("single", run_single), ("bulk", run_bulk)):
        start = time.perf_counter()
        run(model, rows)
        times[mode] = time.perf_counter() - start
    return times


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--megabytes", type=float, default=1.0)
    parser.add_argument("--threads", nargs="+", default=["1,2,8"],
                        help="thread counts, comma-separated or one a word; default = the library's default")
    parser.add_argument("--short", action="store_true",
                        help="only short paragraphs (40 to 150 characters)")
    args = parser.parse_args()
    args.threads = ",".join(word for words in args.threads for word in words.split(",") if word)
    program = ROOT / args.build_dir / "bench" / "tokenizer_bench"
    if not program.exists():
        print(f"build it first: cmake --build {args.build_dir} --target tokenizer_bench",
              file=sys.stderr)
        return 1
    default_threads = torch.get_num_threads()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        write_model(scratch / "bundle")
        write_text(scratch / "text.txt", args.megabytes, args.short)
        model = ReferenceTokenizer(*load_bundle(scratch / "bundle"))
        counts = [default_threads if t == "default" else int(t) for t in args.threads.split(",")]
        work = None
        for threads in counts:
            out = subprocess.run([str(program), str(scratch / "bundle"), str(scratch / "text.txt"),
                                  str(scratch / "rows.bin"), str(threads)],
                                 check=True, capture_output=True, text=True).stdout
            native = json.loads(out)
            rows = read_rows(scratch / "rows.bin")
            torch.set_num_threads(threads)
            if work is None:
                # Matrix work counted on a sample of about 100 paragraphs,
                # scaled to the whole text by its units.
                sample = rows[::max(1, len(rows) // 100)]
                scale = sum(len(ids) for ids, _ in rows) / sum(len(ids) for ids, _ in sample)
                # Profiled call by call: the profiler's events of a whole
                # run would take gigabytes.
                work = {mode: matmul_work(*calls(model, sample))
                        for mode, calls in (("single", single_calls), ("bulk", bulk_calls))}
                useful_flops = work["single"].flops * scale
            reference = reference_times(model, rows)
            chars = native["characters"]
            network = native["predict_batched"] - native["features"] - native["email_url"]
            print(f"threads {threads}: {chars} characters, {native['paragraphs']} paragraphs, "
                  f"{native['bulk_tokens']} tokens")
            for mode in ("single", "bulk"):
                n_rate, r_rate = chars / native[mode], chars / reference[mode]
                print(f"  {mode:6} native {n_rate:12,.0f} chars/s   reference (network only) "
                      f"{r_rate:12,.0f} chars/s   native/reference {n_rate / r_rate:5.2f}")
                print(f"         {limits_line(useful_flops, work[mode], native[mode], reference[mode])}")
            print(f"  native batched run by step: split {native['split']:.3f} s, features "
                  f"{native['features_without_patterns']:.3f} s + patterns "
                  f"{native['features'] - native['features_without_patterns']:.3f} s, "
                  f"e-mail/URL {native['email_url']:.3f} s, LSTM network {network:.3f} s, "
                  f"assembly {native['assembly']:.3f} s (whole process_bulk {native['bulk']:.3f} s)")
        write_text(scratch / "one.txt", 0.003, args.short)
        timing.one_document("3,000 characters (process)", counts, lambda t: timing.native_seconds(
            [str(program), str(scratch / "bundle"), str(scratch / "one.txt"), str(scratch / "one-rows.bin"),
             "{threads}"], t, "single"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

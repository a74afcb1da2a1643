"""Dependency tree decoding and biaffine scoring, native beside plain
Python/PyTorch formulations of the same steps, and the memory of one long
sentence.

    python3 bench/depparse_decode_bench.py [--build-dir build] [--threads 1 2]
        [--sentences 10000] [--scored-sentences 300] [--long-words 2000]

Run from the repository root after building the program
(cmake --build <build-dir> --target depparse_decode_bench). Sentence lengths
are those of the UD files in tests/data/ud, repeated.

- Decoding: --sentences sentences of random arc log-probabilities (each row a
  log-softmax of normal scores); the native single-root decoding beside a
  NumPy transcription of the recursive contraction (one new matrix per
  cycle) on the same matrices. Prints sentences per second and how many trees
  differ.
- Scoring: a scorer sized like a trained parser (encoder states of 800,
  biaffine hidden size 400, 40 relations, linearization and distance heads;
  random weights) over random encoder states of --scored-sentences
  sentences, in padded batches of at most 5000 positions, up to the relation
  scores of each word's best-scoring head. The reference builds the
  [B, L, L, R] relation log-probabilities of every batch and cuts each
  sentence's table out; the native scorer keeps the two projected sides and
  computes the relation scores of the arcs asked for. Prints words per
  second of both at each thread count and the largest difference.
- One long sentence (--long-words words), each in a process of its own: the
  decoding of random scores, and random encoder states through the scorer,
  the decoding, the labelling and the head constraints. Prints time and peak
  resident memory, beside the size the reference's relation table of that
  sentence would have.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
from timing import best_of  # noqa: E402

STATES, HIDDEN, RELATIONS, BATCH_POSITIONS = 800, 400, 40, 5000


def ud_lengths(count: int) -> list[int]:
    lengths = [len(words) for path in sorted((ROOT / "tests" / "data" / "ud").glob("*.conllu"))
               for _, words in read_sentences(path)]
    return [lengths[i % len(lengths)] for i in range(count)]


# --- decoding ---------------------------------------------------------------

def random_arcs(rng: np.random.Generator, words: int) -> np.ndarray:
    scores = rng.normal(0.0, 2.0, (words + 1, words + 1))
    return scores - np.log(np.exp(scores).sum(1, keepdims=True))


def first_cycle_last(heads: np.ndarray) -> list[int]:
    """The cycle whose lowest node is the highest, or []."""
    n, seen, chosen = len(heads), [-1] * len(heads), []
    seen[0] = 0
    for start in range(1, n):
        if seen[start] >= 0:
            continue
        node = start
        while seen[node] < 0:
            seen[node] = start
            node = heads[node]
        if seen[node] == start:
            cycle = [node]
            other = heads[node]
            while other != node:
                cycle.append(other)
                other = heads[other]
            if not chosen or min(cycle) > min(chosen):
                chosen = cycle
    return sorted(chosen)


def chu_liu_edmonds(s: np.ndarray) -> np.ndarray:
    s = s.copy()
    np.fill_diagonal(s, -np.inf)
    s[0, :] = -np.inf
    s[0, 0] = 0.0
    heads = s.argmax(1)
    cycle = first_cycle_last(heads)
    if not cycle:
        return heads
    rest = [v for v in range(len(s)) if v not in set(cycle)]
    q = len(rest)
    cycle_scores = s[cycle, heads[cycle]]
    total = cycle_scores.sum()
    into = s[np.ix_(cycle, rest)] - cycle_scores[:, None] + total  # [a, b]
    out = s[np.ix_(rest, cycle)]  # [b, a]
    best_in, best_out = into.argmax(0), out.argmax(1)
    contracted = np.zeros((q + 1, q + 1))
    contracted[:q, :q] = s[np.ix_(rest, rest)]
    contracted[:q, q] = out[np.arange(q), best_out]
    contracted[q, :q] = into[best_in, np.arange(q)]
    inner = chu_liu_edmonds(contracted)
    result = np.zeros(len(s), dtype=np.int64)
    for b in range(q):
        result[rest[b]] = rest[inner[b]] if inner[b] < q else cycle[best_out[b]]
    for c in cycle:
        result[c] = heads[c]
    result[cycle[best_in[inner[q]]]] = rest[inner[q]]
    return result


def decode_single_root(s: np.ndarray) -> np.ndarray:
    s = s.copy()
    s[:, 0] += len(s) * s[np.isfinite(s)].min()
    heads = chu_liu_edmonds(s)
    assert (heads[1:] == 0).sum() == 1
    return heads


# --- scoring ----------------------------------------------------------------

def scorer_tensors(torch, generator) -> dict:
    def head(outputs: int) -> dict:
        def uniform(*shape: int):
            return (torch.rand(*shape, generator=generator) * 2 - 1) * (1.0 / shape[-1] ** 0.5)
        return {"W1.weight": uniform(HIDDEN, STATES), "W1.bias": uniform(HIDDEN),
                "W2.weight": uniform(HIDDEN, STATES), "W2.bias": uniform(HIDDEN),
                "scorer.W_bilin.weight": uniform(HIDDEN + 1, HIDDEN + 1, outputs),
                "scorer.W_bilin.bias": uniform(outputs)}
    heads = {"unlabeled": head(1), "deprel": head(RELATIONS), "linearization": head(1), "distance": head(1)}
    return {prefix + "." + name: value for prefix, h in heads.items() for name, value in h.items()}


class ReferenceScorer:
    """The scoring as prescribed: each deep biaffine head as [B, L, L, O]
    through (a' U) then c', and the full relation log-probabilities."""

    def __init__(self, torch, tensors: dict):
        self.torch, self.t = torch, tensors

    def biaffine(self, prefix: str, x):
        torch, t = self.torch, self.t
        F = torch.nn.functional
        a = F.relu(F.linear(x, t[prefix + ".W1.weight"], t[prefix + ".W1.bias"]))
        c = F.relu(F.linear(x, t[prefix + ".W2.weight"], t[prefix + ".W2.bias"]))
        a = torch.cat([a, a.new_ones(*a.shape[:2], 1)], 2)
        c = torch.cat([c, c.new_ones(*c.shape[:2], 1)], 2)
        u = t[prefix + ".scorer.W_bilin.weight"]
        b, length = x.shape[:2]
        out = u.shape[2]
        s = (a @ u.reshape(u.shape[0], -1)).view(b, length, u.shape[1], out).transpose(2, 3)
        s = (s @ c.transpose(1, 2).unsqueeze(1)).transpose(2, 3)
        return s + t[prefix + ".scorer.W_bilin.bias"]

    def score(self, x, mask):
        torch = self.torch
        F = torch.nn.functional
        arcs = self.biaffine("unlabeled", x)[..., 0]
        relations = self.biaffine("deprel", x)
        length = x.shape[1]
        positions = torch.arange(length)
        offset = positions[None, :] - positions[:, None]
        arcs = arcs + F.logsigmoid(self.biaffine("linearization", x)[..., 0] * torch.sign(offset).float())
        t = F.softplus(self.biaffine("distance", x)[..., 0]) + 1
        arcs = arcs - torch.log((offset.abs().float() - t) ** 2 / 2 + 1)
        arcs = arcs.masked_fill(torch.eye(length, dtype=torch.bool), float("-inf"))
        arcs = arcs.masked_fill(~mask[:, None, :], float("-inf"))
        return arcs.log_softmax(2), relations.log_softmax(3)

    def run(self, sentences: list):
        """Per sentence: the best head of each word and its arc's relation
        scores."""
        torch = self.torch
        order = sorted(range(len(sentences)), key=lambda i: -sentences[i].shape[0])
        results = [None] * len(sentences)
        first = 0
        while first < len(order):
            longest = sentences[order[first]].shape[0]
            last = first + 1
            while last < len(order) and (last - first + 1) * longest <= BATCH_POSITIONS:
                last += 1
            batch = order[first:last]
            padded = torch.zeros(len(batch), longest, STATES)
            mask = torch.zeros(len(batch), longest, dtype=torch.bool)
            for j, i in enumerate(batch):
                padded[j, :sentences[i].shape[0]] = sentences[i]
                mask[j, :sentences[i].shape[0]] = True
            arcs, relations = self.score(padded, mask)
            for j, i in enumerate(batch):
                n = sentences[i].shape[0]
                sentence_arcs = arcs[j, :n, :n].contiguous()
                sentence_relations = relations[j, :n, :n].contiguous()
                heads = sentence_arcs.argmax(1)
                words = torch.arange(1, n)
                results[i] = (heads[1:], sentence_relations[words, heads[1:]])
            first = last
        return results


def run_native(program: Path, arguments: list[str], threads: int = 1) -> dict:
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    return json.loads(subprocess.run([str(program), *arguments], check=True, capture_output=True,
                                     text=True, env=env).stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--sentences", type=int, default=10000)
    parser.add_argument("--scored-sentences", type=int, default=300)
    parser.add_argument("--long-words", type=int, default=2000)
    args = parser.parse_args()
    program = ROOT / args.build_dir / "bench" / "depparse_decode_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target depparse_decode_bench")

    import torch

    with tempfile.TemporaryDirectory(prefix="lintara-depparse-bench-") as scratch:
        scratch = Path(scratch)

        # Decoding.
        lengths = ud_lengths(args.sentences)
        rng = np.random.default_rng(29)
        matrices = [random_arcs(rng, n) for n in lengths]
        with open(scratch / "arcs.bin", "wb") as out:
            out.write(struct.pack("<q", len(matrices)))
            for m in matrices:
                out.write(struct.pack("<q", len(m)))
                out.write(np.ascontiguousarray(m, dtype="<f8").tobytes())
        native = run_native(program, ["decode", str(scratch / "arcs.bin"), str(scratch / "heads.txt")])
        reference_trees = []
        reference_seconds = best_of(1, lambda: reference_trees.extend(decode_single_root(m) for m in matrices))
        native_trees = [[int(h) for h in line.split()] for line in
                        (scratch / "heads.txt").read_text().splitlines()]
        differing = sum(list(r[1:]) != n for r, n in zip(reference_trees, native_trees))
        print(f"decoding {len(matrices)} sentences of UD lengths (mean {np.mean(lengths):.1f} words, "
              f"longest {max(lengths)}):")
        print(f"  reference {reference_seconds:7.3f} s {len(matrices) / reference_seconds:10.0f} sentences/s | "
              f"native {native['seconds']:7.3f} s {native['sentences_per_second']:10.0f} sentences/s | "
              f"{native['sentences_per_second'] * reference_seconds / len(matrices):6.1f}x | "
              f"{differing} trees differ")

        # Scoring.
        generator = torch.Generator().manual_seed(29)
        tensors = scorer_tensors(torch, generator)
        scored = ud_lengths(args.scored_sentences)
        sentences = [torch.randn(n + 1, STATES, generator=generator) for n in scored]
        bundle = scratch / "scorer"
        write_bundle(bundle, "depparse", {}, [*tensors.items(), ("encoded", torch.cat(sentences)),
                                               ("lengths", torch.tensor([n + 1 for n in scored]))])
        reference = ReferenceScorer(torch, tensors)
        words = sum(scored)
        print(f"scoring {len(scored)} sentences, {words} words (states {STATES}, biaffine hidden {HIDDEN}, "
              f"{RELATIONS} relations, batches of at most {BATCH_POSITIONS} positions):")
        for threads in args.threads:
            torch.set_num_threads(threads)
            with torch.inference_mode():
                expected = reference.run(sentences)
                seconds = best_of(1, lambda: reference.run(sentences))
            native = run_native(program, ["score", str(bundle), str(scratch / "relations.bin"), str(threads)],
                                threads)
            data = (scratch / "relations.bin").read_bytes()
            at, worst, heads_differ = 0, 0.0, 0
            for (heads, rows), n in zip(expected, scored):
                native_heads = np.frombuffer(data, "<i8", n, at)
                at += 8 * n
                native_rows = np.frombuffer(data, "<f8", n * RELATIONS, at).reshape(n, RELATIONS)
                at += 8 * n * RELATIONS
                heads_differ += int((native_heads != heads.numpy()).sum())
                same = native_heads == heads.numpy()
                if same.any():
                    worst = max(worst, float(np.abs(native_rows[same] - rows.double().numpy()[same]).max()))
            rate = words / seconds
            print(f"  threads {threads}: reference {seconds:7.3f} s {rate:9.0f} words/s "
                  f"({1e6 / rate:6.1f} us/word) | native {native['seconds']:7.3f} s "
                  f"{native['words_per_second']:9.0f} words/s ({1e6 / native['words_per_second']:6.1f} us/word) | "
                  f"{native['words_per_second'] / rate:5.1f}x | largest difference {worst:.1e}, "
                  f"{heads_differ} heads differ")

        # One long sentence.
        n = args.long_words + 1
        decoded = run_native(program, ["long-decode", str(args.long_words)])
        print(f"one sentence of {args.long_words} words:")
        print(f"  decoding random scores: {decoded['seconds']:.3f} s, peak RSS {decoded['peak_rss_mb']:.0f} MB "
              f"(RSS {decoded['rss_before_mb']:.0f} MB before decoding, one {n} x {n} matrix of doubles "
              f"{decoded['matrix_mb']:.0f} MB)")
        for threads in args.threads:
            parsed = run_native(program, ["long-parse", str(bundle), str(args.long_words), str(threads)], threads)
            print(f"  threads {threads}: scorer {parsed['scoring_seconds']:.3f} s, decoding, labels and "
                  f"constraints {parsed['parsing_seconds']:.3f} s, peak RSS {parsed['peak_rss_mb']:.0f} MB "
                  f"(RSS {parsed['rss_before_mb']:.0f} MB before)")
        table = n * n * RELATIONS
        print(f"  the reference's relation log-probabilities of this sentence: {table * 4 / 2**20:.0f} MB "
              f"per float tensor, {table * 8 / 2**20:.0f} MB as doubles")
    return 0


if __name__ == "__main__":
    sys.exit(main())

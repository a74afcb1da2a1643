"""Parses 2,000 sentences of UD English, native beside the PyTorch reference on
the same weights, one sentence a call and in bulk, at 1 and 2 intra-op
threads.

    python3 bench/depparse_bench.py [--build-dir build] [--threads 1 2] [--sentences 2000]
                                    [--parser-only | --pipeline-only]
                                    [--long-words 2000 6000 10000 [--baseline-build-dir DIR]
                                     [--rounds 1]]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target depparse_bench). Writes a parser bundle
of realistic size (hidden 400, three highway layers, 40 relations, a character
model of hidden 400, vocabularies of the UD text, random weights;
tests/fixtures/depparse_bundles.py) into a scratch directory and parses the
first sentences of tests/data/ud/en_ewt-ud-dev.conllu with their gold lemmas
and tags. The reference (tests/fixtures/depparse_reference.py) encodes,
scores and decodes each sentence alone, and in bulk runs the prescribed
longest-first padded batches. Prints words per second of both sides, the
ratios, the native bulk path's shares of time in the encoder, the scorers
and the decoding, and how many words' parses differ between the two sides
(random weights leave near-ties that rounding may decide either way).

Then the default pipeline "tokenize,mwt,pos,lemma,depparse" from Python over
the whole UD English text (documents of eight sentences) with bundles of
realistic size (the tokenizer and lemmatiser of bench/pipeline_bench.py, the
tagger of bench/pos_bench.py, the parser above, a dictionary MWT): words per
second of the bulk run and of one document a call, at each thread count.

With --long-words (and nothing else unless asked for): one sentence of each
given number of words (the UD words without punctuation, repeated, with their
gold lemmas and tags) parsed by the same parser in a process of its own, at
each thread count: the parse's time and the process's resident peak beside
its resident memory before the parse (the plan loaded). The reference is not
run there: its relation table alone holds L x L x 40 floats (6.4 GB at 6,000
words). --baseline-build-dir runs the same program built from another
checkout (an earlier commit, with this file's program source) beside it and
counts the words whose parses differ; with --rounds the two take turns and
each keeps its fastest round. A 10,000-word sentence needs several GB.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.depparse_bundles import ParserOptions, ud_records, write_parser_bundle  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import timing  # noqa: E402


def bench_pipeline(args) -> None:
    import torch

    sys.path.insert(0, str(ROOT / args.build_dir / "python"))
    from _lintara import Pipeline

    from fixtures.pipeline_bundles import ud_documents, write_default_pipeline

    texts = ud_documents(10**6, 8)
    with tempfile.TemporaryDirectory(prefix="lintara-pipeline-bench-") as scratch:
        write_default_pipeline(Path(scratch))
        pipeline = Pipeline("en", model_dir=Path(scratch))
        words = sum(d.num_words for d in pipeline.bulk_process(texts[:4]))
        for threads in args.threads:
            torch.set_num_threads(threads)
            start = time.perf_counter()
            words = sum(d.num_words for d in pipeline.bulk_process(texts))
            bulk = words / (time.perf_counter() - start)
            start = time.perf_counter()
            single_words = sum(pipeline(text).num_words for text in texts)
            single = single_words / (time.perf_counter() - start)
            print(f"default pipeline, {len(texts)} documents, {words} words, threads {threads}: "
                  f"bulk {bulk:8.0f} words/s, one document a call {single:8.0f} words/s")


def long_sentence(pool: list[dict], words: int) -> list[dict]:
    """`words` words of `pool`, repeated, in one sentence."""
    return [pool[i % len(pool)] for i in range(words)]


def bench_long(args) -> None:
    programs = [("native", ROOT / args.build_dir / "bench" / "depparse_bench")]
    if args.baseline_build_dir:
        programs.append(("baseline", Path(args.baseline_build_dir).resolve() / "bench" / "depparse_bench"))
    for _, program in programs:
        if not program.exists():
            sys.exit(f"build the program first: cmake --build <build-dir> --target depparse_bench ({program})")
    with tempfile.TemporaryDirectory(prefix="lintara-depparse-long-") as scratch:
        scratch = Path(scratch)
        options = ParserOptions.realistic(seed=7)
        write_parser_bundle(scratch / "parser", options)
        print(f"one sentence without punctuation; hidden {options.hidden_dim}, {options.num_layers} "
              f"highway layers, biaffine hidden {options.deep_biaff_hidden_dim}, "
              f"{options.relations} relations")
        # The UD words without punctuation.
        pool = [dict(word, feats=None) for sentence in ud_records() for word in sentence
                if word["upos"] != "PUNCT"]
        for words in args.long_words:
            (scratch / "sentence.json").write_text(json.dumps([long_sentence(pool, words)]), encoding="utf-8")
            for threads in args.threads:
                # The programs take turns, round by round; each keeps its fastest round.
                results = {}
                for _ in range(args.rounds):
                    for name, program in programs:
                        result = timing.native_json(
                            [str(program), "long", str(scratch / "parser"), str(scratch / "sentence.json"),
                             str(scratch / f"{name}.txt"), str(threads)], threads)
                        if name not in results or result["seconds"] < results[name]["seconds"]:
                            results[name] = result
                line = f"{words:6d} words, threads {threads}:"
                for name, result in results.items():
                    line += (f" {name} {result['seconds']:7.2f} s, peak {result['peak_mb']:6.0f} MB "
                             f"(+{result['peak_mb'] - result['resident_before_mb']:5.0f} MB over "
                             f"{result['resident_before_mb']:4.0f} MB loaded) |")
                if len(results) == 2:
                    native, baseline = ((scratch / f"{name}.txt").read_text().split() for name in results)
                    differing = sum(a != b for a, b in zip(native, baseline))
                    line += (f" time {results['native']['seconds'] / results['baseline']['seconds']:4.2f}x,"
                             f" {differing} words differ")
                print(line.rstrip(" |"), flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--sentences", type=int, default=2000)
    parser.add_argument("--parser-only", action="store_true")
    parser.add_argument("--pipeline-only", action="store_true")
    parser.add_argument("--long-words", type=int, nargs="*", default=[])
    parser.add_argument("--baseline-build-dir")
    parser.add_argument("--rounds", type=int, default=1, help="long sentences: rounds of each program")
    args = parser.parse_args()
    args.threads = timing.thread_counts(args.threads)
    if args.long_words:
        bench_long(args)
        if not (args.parser_only or args.pipeline_only):
            return 0
    if not args.parser_only:
        bench_pipeline(args)
    if args.pipeline_only:
        return 0
    program = ROOT / args.build_dir / "bench" / "depparse_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target depparse_bench")

    import torch

    from fixtures.depparse_reference import DepparseReference

    sentences = ud_records()[:args.sentences]
    for sentence in sentences:
        for word in sentence:
            word["feats"] = None
    words = sum(len(s) for s in sentences)
    with tempfile.TemporaryDirectory(prefix="lintara-depparse-bench-") as scratch:
        scratch = Path(scratch)
        options = ParserOptions.realistic(seed=7)
        write_parser_bundle(scratch / "parser", options)
        (scratch / "sentences.json").write_text(json.dumps(sentences), encoding="utf-8")
        reference = DepparseReference.load(scratch / "parser")
        print(f"{len(sentences)} sentences, {words} words; hidden {options.hidden_dim}, "
              f"{options.num_layers} highway layers, {options.relations} relations, "
              f"batch size 5000")
        for threads in args.threads:
            torch.set_num_threads(threads)
            reference.parse_many(sentences[:50])
            start = time.perf_counter()
            single = [reference.parse(s) for s in sentences]
            single_seconds = time.perf_counter() - start
            start = time.perf_counter()
            bulk = reference.parse_many(sentences)
            bulk_seconds = time.perf_counter() - start
            native = timing.native_json(
                [str(program), str(scratch / "parser"), str(scratch / "sentences.json"),
                 str(scratch / "native.txt"), str(threads)], threads)
            lines = (scratch / "native.txt").read_text(encoding="utf-8").split("\n")[:-1]
            native_parse = [[(int(f.split(":", 1)[0]), f.split(":", 1)[1]) for f in line.split(" ")]
                            for line in lines]
            differing = sum(a != b for x, y in zip(bulk, native_parse) for a, b in zip(x, y))
            ref_single, ref_bulk = words / single_seconds, words / bulk_seconds
            print(f"threads {threads}: one sentence a call: reference {ref_single:8.0f} words/s, "
                  f"native {native['single_words_per_second']:8.0f} words/s, "
                  f"{native['single_words_per_second'] / ref_single:5.2f}x | "
                  f"bulk: reference {ref_bulk:8.0f} words/s, native "
                  f"{native['bulk_words_per_second']:8.0f} words/s, "
                  f"{native['bulk_words_per_second'] / ref_bulk:5.2f}x")
            print(f"  native bulk time: encoder {native['encoder_share']:.0%}, scorers "
                  f"{native['scorer_share']:.0%}, decoding {native['decoding_share']:.0%}; "
                  f"{differing} of {words} words differ from the reference's bulk parse, "
                  f"{sum(a != b for x, y in zip(single, bulk) for a, b in zip(x, y))} between the "
                  f"reference's two paths, {native['single_bulk_differing_words']} between the "
                  f"native two paths")
        (scratch / "one.json").write_text(json.dumps(sentences[:20]), encoding="utf-8")
        timing.one_document("20 sentences (bulk parse)", args.threads, lambda t: timing.native_seconds(
            [str(program), str(scratch / "parser"), str(scratch / "one.json"), str(scratch / "one.txt"), "{threads}"], t, "bulk_seconds"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

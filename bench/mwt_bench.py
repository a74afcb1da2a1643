"""Expands the multi-word tokens of the English UD text, native beside the
PyTorch reference on the same weights, through the boundary classifier and
the seq2seq expander (and the dictionary alone), at each count of --threads,
and one document's time at each count.

    python3 bench/mwt_bench.py [--build-dir build] [--threads 1,2,8] [--repeat 1]
                               [--hidden 100] [--rounds 3]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target mwt_bench). Writes three MWT bundles into
a scratch directory, the models with random weights over the characters of
the UD text and without a dictionary in front of them:
- "dictionary" (dict_only): the words of every multi-word token of the UD
  text (its first occurrence's) as the expansion dictionary; the reference
  looks the token up;
- "classifier" (force_exact_pieces): embedding 50, a bidirectional LSTM of
  --hidden in two layers, a head of 100; the reference is the formulation of
  tests/fixtures/mwt_classifier_reference.py (torch.nn.LSTM, Linear, ReLU,
  Linear; a word starts where class 1 scores above class 0);
- "seq2seq": the seq2seq engine (embedding 50, --hidden, one encoder layer,
  copy gate, greedy, at most 30 output characters, 6.6 on average); the
  reference is tests/fixtures/seq2seq_reference.py decoding one token at a
  time without <UNK>, and the expander's rule on its text (the special
  symbols removed, a text without a space or an empty one gives the token
  back).
The tokens of tests/data/ud/en_ewt-ud-dev.conllu (the text repeated --repeat
times), its multi-word tokens marked as the tokenizer marks them, go to the
native program as documents of about 500 tokens. Both sides expand the
marked tokens one at a time, as the plan does (native: MWTPlan::expand, the
best of five runs); the native program also runs MWTPlan::process over every
document (the best of five runs; "process": the document pass over every
token included), whose words must equal the reference's expansions. Prints
marked tokens per second of both, the speed-up, the processing time, how
many tokens were split, and how many expansions differ (none may). Then,
for each bundle, one document (the first 500 tokens) through
MWTPlan::process at each count of --threads, native only (the best of
--rounds rounds, the counts taking turns).

Once a process has started a second thread, the C and C++ runtime libraries
take their thread-safe paths (locked allocation, atomic reference counts), a
few per cent on work that allocates much, whatever the intra-op threads do:
the dictionary's one-document line, which does no tensor work, shows that
floor of 2 and 8 threads against 1.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.seq2seq_bundles import RESERVED, model_tensors  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from timing import native_json, native_seconds, one_document, thread_counts  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"
EMB, HIDDEN, LAYERS, HEAD = 50, 100, 2, 100
MAX_DEC_LEN = 30
SPECIALS = ("<PAD>", "<UNK>", "<SOS>", "<EOS>")


def ud_text() -> tuple[list[list[tuple[bool, str]]], dict[str, str]]:
    """Every sentence's tokens, (marked, text) with the multi-word tokens
    marked, and the words of each multi-word token (its first occurrence's)."""
    sentences, tokens, expansions = [], [], {}
    covered, words, token = 0, [], ""
    for line in UD_FILE.read_text(encoding="utf-8").splitlines():
        if not line:
            if tokens:
                sentences.append(tokens)
            tokens, covered = [], 0
            continue
        fields = line.split("\t")
        if len(fields) != 10 or "." in fields[0]:
            continue
        if "-" in fields[0]:
            covered = int(fields[0].split("-")[1])
            token, words = fields[1], []
            tokens.append((True, token))
        elif int(fields[0]) > covered:
            tokens.append((False, fields[1]))
        else:
            words.append(fields[1])
            if int(fields[0]) == covered:
                expansions.setdefault(token, " ".join(words))
    if tokens:
        sentences.append(tokens)
    return sentences, expansions


def write_tokens(path: Path, sentences) -> None:
    path.write_text("".join("".join(f"{int(m)}\t{t}\n" for m, t in s) + "\n" for s in sentences),
                    encoding="utf-8")


def first_document(sentences, size: int = 500):
    taken, count = [], 0
    for sentence in sentences:
        taken.append(sentence)
        count += len(sentence)
        if count >= size:
            break
    return taken


def words_of(expansion: str, token: str) -> str:
    """The words the document pass makes of an expansion."""
    pieces = [p for p in expansion.split(" ") if p]
    return " ".join(pieces) if len(pieces) >= 2 else token


def write_dictionary(directory: Path, expansions: dict[str, str]):
    config = {"dict_only": True, "ensemble_dict": False, "vocab_size": 4, "hidden_dim": 2,
              "num_layers": 1}
    write_bundle(directory, "mwt", {"config": config, "expansion_dict": expansions,
                                    "vocab": {"_unit2id": {}}})
    return lambda token: expansions.get(token, token)


def write_classifier(directory: Path, chars: list[str], hidden: int):
    import torch

    from fixtures.mwt_classifier_reference import Classifier

    unit2id = {c: i + 4 for i, c in enumerate(chars)}
    vocab_size = len(unit2id) + 4
    torch.manual_seed(5)
    model = Classifier(vocab_size, EMB, hidden, LAYERS, HEAD)
    for parameter in model.parameters():
        torch.nn.init.normal_(parameter, std=0.3)
    model.eval()
    config = {"dict_only": False, "ensemble_dict": False, "force_exact_pieces": True,
              "vocab_size": vocab_size, "hidden_dim": hidden, "num_layers": LAYERS}
    write_bundle(directory, "mwt", {"config": config, "expansion_dict": {},
                                    "vocab": {"_unit2id": unit2id}},
                 {name: value.detach().clone() for name, value in model.state_dict().items()})
    return lambda token: model.expand(token, unit2id)


def write_seq2seq(directory: Path, chars: list[str], hidden: int):
    from fixtures.seq2seq_reference import Seq2SeqReference

    id2unit = RESERVED + chars
    config = {"dict_only": False, "ensemble_dict": False, "vocab_size": len(id2unit),
              "emb_dim": EMB, "hidden_dim": hidden, "num_layers": 1, "max_dec_len": MAX_DEC_LEN,
              "beam_size": 1, "batch_size": 50, "pos": False, "pos_dim": 0, "edit": False,
              "copy": True, "attn_type": "soft"}
    tensors = model_tensors(config, seed=13, scale=0.15)
    # "<EOS>" likely enough that the outputs are as long as a token and a
    # space on average (6.6 characters on the English tokens).
    tensors["dec2vocab.bias"][3] += 1.1
    write_bundle(directory, "mwt", {"config": config, "expansion_dict": {},
                                    "vocab": {"_id2unit": id2unit,
                                              "_unit2id": {u: i for i, u in enumerate(id2unit)}}},
                 tensors)
    reference = Seq2SeqReference.load(directory)

    def expand(token: str) -> str:
        text, _ = reference.predict(token, None, None, forbid_unknown=True)
        for symbol in SPECIALS:
            text = text.replace(symbol, "")
        return text if text and " " in text else token

    return expand


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--threads", nargs="+", default=["1,2,8"],
                        help="thread counts, comma-separated or one a word")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--hidden", type=int, default=HIDDEN,
                        help="LSTM width of both models (even)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the one-document times (the best counts)")
    args = parser.parse_args()
    args.threads = thread_counts(args.threads)
    program = ROOT / args.build_dir / "bench" / "mwt_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target mwt_bench")

    import torch

    sentences, expansions = ud_text()
    sentences = sentences * args.repeat
    marked = [t for s in sentences for m, t in s if m]
    chars = sorted({c for s in sentences for _, t in s for c in t} | {" "})
    document = first_document(sentences)
    with tempfile.TemporaryDirectory(prefix="lintara-mwt-bench-") as scratch:
        scratch = Path(scratch)
        write_tokens(scratch / "tokens.txt", sentences)
        write_tokens(scratch / "one.txt", document)
        models = {"dictionary": write_dictionary(scratch / "dictionary", expansions),
                  "classifier": write_classifier(scratch / "classifier", chars, args.hidden),
                  "seq2seq": write_seq2seq(scratch / "seq2seq", chars, args.hidden)}
        print(f"tokens: {sum(len(s) for s in sentences)} in {len(sentences)} sentences of "
              f"{UD_FILE.name}, {len(marked)} of them multi-word tokens; {len(chars)} characters; "
              f"embedding {EMB}, hidden {args.hidden}")
        for name, reference in models.items():
            for threads in args.threads:
                torch.set_num_threads(threads)
                for token in marked[:50]:
                    reference(token)
                start = time.perf_counter()
                expected = [words_of(reference(token), token) for token in marked]
                reference_seconds = time.perf_counter() - start
                native = native_json(
                    [str(program), str(scratch / name), str(scratch / "tokens.txt"),
                     str(scratch / "native.txt"), str(threads)], threads)
                results = (scratch / "native.txt").read_text(encoding="utf-8").split("\n")[:-1]
                reference_rate = len(marked) / reference_seconds
                differing = sum(a != b for a, b in zip(expected, results))
                split = sum(" " in e for e in expected)
                print(f"{name:10} threads {threads}: reference {reference_seconds:7.3f} s "
                      f"{reference_rate:9.0f} tokens/s | native {native['expand_seconds']:7.3f} s "
                      f"{native['expanded_per_second']:9.0f} tokens/s | "
                      f"{native['expanded_per_second'] / reference_rate:6.1f}x | process "
                      f"{native['seconds']:7.3f} s | {split} split | "
                      f"{differing} of {len(marked)} expansions differ", flush=True)
                if len(results) != len(expected) or differing:
                    print("MISMATCH: native expansions differ from the reference's")
                    return 1
        document_marked = sum(m for s in document for m, _ in s)
        for name in models:
            one_document(f"{name}, {sum(len(s) for s in document)} tokens with {document_marked} "
                         "multi-word tokens (process)", args.threads,
                         lambda t, name=name: native_seconds(
                             [str(program), str(scratch / name), str(scratch / "one.txt"),
                              str(scratch / "one-out.txt"), "{threads}"], t),
                         rounds=args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

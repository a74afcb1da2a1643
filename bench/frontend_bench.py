"""Embedding front end: character vectors and the highway BiLSTM, native
beside the PyTorch reference on the same weights.

    python3 bench/frontend_bench.py [--build-dir build] [--words 10000] [--sentences 1000]
        [--threads 1,2] [--hidden 400] [--char-hidden 400] [--ner-char-hidden 100]

Run from the repository root after building the benchmark program
(cmake --build <build-dir> --target frontend_bench). Writes a tagger-sized
model with random weights: an attention-pooled character model (embedding
100, hidden --char-hidden, about a hundred characters), a final-state one as
the NER tagger has it (one bidirectional layer of --ner-char-hidden), and a
two-layer highway BiLSTM of hidden --hidden over inputs of width 325 (the
POS tagger's word, pretrained and character parts). Inputs: the first
--words words of the English UD development file (tests/data/ud) in text
order, repeats included, and --sentences of its sentences with random input
rows.

At each thread count, the reference (written from the description of the
networks) runs the character models one LSTM call per word, and the highway
BiLSTM over the sentences in padded, packed batches ordered longest first
(at most 250 sentences and 5,000 padded rows each), as the taggers batch
them; the native program runs each character model once over all words
(each distinct word once, one LSTM run) and the highway BiLSTM over the same
batches laid end to end, through the runtime's LSTM and through ATen's
packed LSTM. Prints seconds, the reference/native ratios and the largest
difference of the native rows from the reference's.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from fixtures.bundle_writer import write_bundle  # noqa: E402
from fixtures.charlm_bundles import realistic_units  # noqa: E402
from fixtures.frontend_reference import lstm_weights  # noqa: E402
from fixtures.ud_sentences import read_sentences  # noqa: E402
from timing import best_of  # noqa: E402

UD_FILE = ROOT / "tests" / "data" / "ud" / "en_ewt-ud-dev.conllu"
CHAR_EMB = 100
INPUT = 325
LAYERS = 2
NER_CHAR_LAYERS = 1
BATCH_SIZE = 250
BATCH_MAXIMUM_TOKENS = 5000


def model_tensors(torch, char_hidden: int, ner_char_hidden: int, hidden: int, characters: int,
                  seed: int) -> dict:
    g = torch.Generator().manual_seed(seed)

    def uniform(*shape: int, bound: float) -> "torch.Tensor":
        return (torch.rand(*shape, generator=g) * 2 - 1) * bound

    def lstm(prefix: str, inputs: int, size: int, layers: int, suffixes: tuple[str, ...]) -> dict:
        return lstm_weights(uniform, prefix, inputs, size, layers, suffixes)

    t = {"charmodel.char_emb.weight": uniform(characters, CHAR_EMB, bound=1.0),
         "charmodel.charlstm_h_init": uniform(1, 1, char_hidden, bound=0.5),
         "charmodel.charlstm_c_init": uniform(1, 1, char_hidden, bound=0.5),
         "charmodel.char_attn.weight": uniform(1, char_hidden, bound=1 / char_hidden ** 0.5)}
    t.update(lstm("charmodel.charlstm.lstm.", CHAR_EMB, char_hidden, 1, ("",)))
    t["ner.charmodel.char_emb.weight"] = uniform(characters, CHAR_EMB, bound=1.0)
    t["ner.charmodel.charlstm_h_init"] = uniform(2 * NER_CHAR_LAYERS, 1, ner_char_hidden, bound=0.5)
    t["ner.charmodel.charlstm_c_init"] = uniform(2 * NER_CHAR_LAYERS, 1, ner_char_hidden, bound=0.5)
    t.update(lstm("ner.charmodel.charlstm.lstm.", CHAR_EMB, ner_char_hidden, NER_CHAR_LAYERS,
                  ("", "_reverse")))
    for i in range(LAYERS):
        width = INPUT if i == 0 else 2 * hidden
        t.update(lstm(f"taggerlstm.lstm.{i}.lstm.", width, hidden, 1, ("", "_reverse")))
        for name in ("highway", "gate"):
            t[f"taggerlstm.{name}.{i}.weight"] = uniform(2 * hidden, width, bound=1 / width ** 0.5)
            t[f"taggerlstm.{name}.{i}.bias"] = uniform(2 * hidden, bound=1 / width ** 0.5)
    t["taggerlstm_h_init"] = uniform(2 * LAYERS, 1, hidden, bound=0.5)
    t["taggerlstm_c_init"] = uniform(2 * LAYERS, 1, hidden, bound=0.5)
    return t


class Reference:
    """The networks as described: the character models one word per LSTM
    call, the highway BiLSTM over padded, packed batches."""

    def __init__(self, torch, t: dict, char_hidden: int, ner_char_hidden: int, hidden: int):
        self.torch, self.t = torch, t

        def module(prefix, inputs, size, layers, bidirectional):
            m = torch.nn.LSTM(inputs, size, num_layers=layers, bidirectional=bidirectional,
                              batch_first=True)
            with torch.no_grad():
                for name, parameter in m.named_parameters():
                    parameter.copy_(t[prefix + name])
            return m

        self.char_lstm = module("charmodel.charlstm.lstm.", CHAR_EMB, char_hidden, 1, False)
        self.ner_lstm = module("ner.charmodel.charlstm.lstm.", CHAR_EMB, ner_char_hidden,
                               NER_CHAR_LAYERS, True)
        self.layers = [module(f"taggerlstm.lstm.{i}.lstm.", INPUT if i == 0 else 2 * hidden,
                              hidden, 1, True) for i in range(LAYERS)]

    def attention(self, words: list[list[int]]):
        torch, t = self.torch, self.t
        state = (t["charmodel.charlstm_h_init"], t["charmodel.charlstm_c_init"])
        vectors = []
        for ids in words:
            out, _ = self.char_lstm(t["charmodel.char_emb.weight"][torch.tensor([ids])], state)
            scores = torch.sigmoid(out @ t["charmodel.char_attn.weight"].T)
            vectors.append((out * scores).sum(dim=1)[0])
        return torch.stack(vectors)

    def final_state(self, words: list[list[int]]):
        torch, t = self.torch, self.t
        state = (t["ner.charmodel.charlstm_h_init"], t["ner.charmodel.charlstm_c_init"])
        vectors = []
        for ids in words:
            _, (h_n, _) = self.ner_lstm(t["ner.charmodel.char_emb.weight"][torch.tensor([ids])], state)
            vectors.append(h_n[2 * NER_CHAR_LAYERS - 2:].transpose(0, 1).reshape(-1))
        return torch.stack(vectors)

    def highway(self, sentences: list):
        torch, t = self.torch, self.t
        from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

        order = sorted(range(len(sentences)), key=lambda s: -len(sentences[s]))
        out = [None] * len(sentences)
        start = 0
        while start < len(order):
            longest = len(sentences[order[start]])
            end = start + 1
            while (end < len(order) and end - start + 1 <= BATCH_SIZE
                   and (end - start + 1) * longest <= BATCH_MAXIMUM_TOKENS):
                end += 1
            batch = order[start:end]
            lengths = torch.tensor([len(sentences[s]) for s in batch])
            x = torch.nn.utils.rnn.pad_sequence([sentences[s] for s in batch], batch_first=True)
            for i, lstm in enumerate(self.layers):
                state = tuple(t[f"taggerlstm_{k}_init"][2 * i:2 * i + 2]
                              .expand(2, len(batch), -1).contiguous() for k in ("h", "c"))
                packed, _ = lstm(pack_padded_sequence(x, lengths, batch_first=True), state)
                o, _ = pad_packed_sequence(packed, batch_first=True, total_length=longest)
                gate = torch.sigmoid(x @ t[f"taggerlstm.gate.{i}.weight"].T + t[f"taggerlstm.gate.{i}.bias"])
                term = torch.tanh(x @ t[f"taggerlstm.highway.{i}.weight"].T
                                  + t[f"taggerlstm.highway.{i}.bias"])
                x = o + gate * term
            for row, s in enumerate(batch):
                out[s] = x[row, :len(sentences[s])]
            start = end
        return torch.cat(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--words", type=int, default=10000)
    parser.add_argument("--sentences", type=int, default=1000)
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--hidden", type=int, default=400)
    parser.add_argument("--char-hidden", type=int, default=400)
    parser.add_argument("--ner-char-hidden", type=int, default=100)
    args = parser.parse_args()

    program = ROOT / args.build_dir / "bench" / "frontend_bench"
    if not program.exists():
        sys.exit(f"build the program first: cmake --build {args.build_dir} --target frontend_bench")

    import torch

    torch.set_grad_enabled(False)
    ud = [words for _, words in read_sentences(UD_FILE)]
    units = realistic_units()
    index = {unit: i for i, unit in enumerate(units)}
    text_words = [w for words in ud for w in words]
    words = [[index.get(c, 1) for c in word] for word in text_words[:args.words]]
    picked = [ud[i % len(ud)] for i in range(args.sentences)]
    g = torch.Generator().manual_seed(5)
    sentences = [torch.randn(len(s), INPUT, generator=g) for s in picked]

    t = model_tensors(torch, args.char_hidden, args.ner_char_hidden, args.hidden, len(units), seed=9)
    reference = Reference(torch, t, args.char_hidden, args.ner_char_hidden, args.hidden)
    rows = sum(len(s) for s in picked)
    distinct = len({tuple(w) for w in words})
    print(f"character models: {len(words)} UD words ({distinct} distinct), embedding {CHAR_EMB}; "
          f"attention-pooled hidden {args.char_hidden}, final-state {NER_CHAR_LAYERS} bidirectional "
          f"layer of {args.ner_char_hidden}")
    print(f"highway BiLSTM: {LAYERS} layers, hidden {args.hidden}, input {INPUT}; "
          f"{len(picked)} UD sentences, {rows} words, batches of at most {BATCH_SIZE} sentences "
          f"and {BATCH_MAXIMUM_TOKENS} padded rows")

    with tempfile.TemporaryDirectory(prefix="lintara-frontend-bench-") as scratch:
        scratch = Path(scratch)
        tensors = dict(t)
        tensors["word_ids"] = torch.tensor([i for w in words for i in w], dtype=torch.int64)
        tensors["word_lengths"] = torch.tensor([len(w) for w in words], dtype=torch.int64)
        tensors["sentences"] = torch.cat(sentences)
        tensors["sentence_lengths"] = torch.tensor([len(s) for s in picked], dtype=torch.int64)
        write_bundle(scratch / "model", "pos", {"layers": LAYERS, "ner_char_layers": NER_CHAR_LAYERS,
                                                "batch_size": BATCH_SIZE,
                                                "batch_maximum_tokens": BATCH_MAXIMUM_TOKENS},
                     tensors)

        header = (f"{'thr':>3} {'network':>26} {'reference s':>11} {'runtime s':>9} {'ref/rt':>7} "
                  f"{'ATen s':>8} {'ref/ATen':>8} {'max diff':>9}")
        print(header)
        print("-" * len(header))
        failed = False
        for threads in [int(x) for x in args.threads.split(",")]:
            torch.set_num_threads(threads)
            expected = {}
            timings = {}
            # The word-by-word runs take long: one timed run after a short
            # warm-up; the highway BiLSTM the best of two.
            for name, run, inputs, runs in (
                    ("attention", reference.attention, words, 1),
                    ("final_state", reference.final_state, words, 1),
                    ("highway", reference.highway, sentences, 2)):
                run(inputs[:200])
                box = {}
                timings[name] = best_of(runs, lambda: box.update(out=run(inputs)))
                expected[name] = box["out"].numpy()
            native = json.loads(subprocess.run(
                [str(program), str(scratch / "model"), str(threads), str(scratch)],
                check=True, capture_output=True, text=True).stdout)
            labels = {"attention": "attention-pooled chars",
                      "final_state": "final-state chars",
                      "highway": "highway BiLSTM"}
            for name, label in labels.items():
                difference = 0.0
                for path in ("runtime", "aten"):
                    rows_native = np.fromfile(scratch / f"{path}.{name}.bin", dtype=np.float32)
                    difference = max(difference, float(np.abs(
                        rows_native.reshape(expected[name].shape) - expected[name]).max()))
                ref_s, rt_s, aten_s = timings[name], native["runtime"][name], native["aten"][name]
                print(f"{threads:>3} {label:>26} {ref_s:>11.3f} {rt_s:>9.3f} {ref_s / rt_s:>6.1f}x "
                      f"{aten_s:>8.3f} {ref_s / aten_s:>7.1f}x {difference:>9.1e}", flush=True)
                failed |= difference > 1e-4
    if failed:
        print("MISMATCH: native rows differ from the reference")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""What test_onednn.py runs, in a process of its own with oneDNN's verbose
output on:

    python -c "import onednn_runs; onednn_runs.main()" BASES LAB PACKAGE CASE

BASES is a directory of bundles with a catalog.json ({"family", "variant",
"path"} entries, as tests/fuzz/fuzz_bases.py writes it), LAB a model
directory of lab_models.write_models over the coreference encoder PACKAGE,
and CASE one of

- a family of the catalog: every variant of it, through its processor's
  process, bulk_process and direct calls (and, for coreference and morpheme
  segmentation, their plans; the character LM through its plan);
- "encoder": TransformerEncoder over the packages of BASES/packages;
- "pipeline": a pipeline of every processor over LAB;
- "control": torch's own LSTM over a batch of rows of one length, which
  oneDNN runs: the check's check.

Each runs over inputs whose sequences all have one length (sentences of one
length whose words all have one length, four letters or one character,
more distinct words than a batch of a few; texts, paragraphs and
language-identification inputs of one length) and over inputs of several
lengths, at 1 and at 2 intra-op threads.
Every run's share of what is written to the standard output (where oneDNN
writes) goes to a file of its own, and the lines of oneDNN primitives in it
are kept. Prints one JSON object: {"runs": {run: [primitive lines]},
"errors": {run: error}}."""

import ctypes
import itertools
import json
import os
import re
import sys
import tempfile
import traceback
from pathlib import Path

# A primitive created or executed: "onednn_verbose,v1,primitive,exec,cpu,
# rnn,..." or, in older releases, "dnnl_verbose,exec,cpu,...".
PRIMITIVE = re.compile(r"^(onednn|dnnl)_verbose,.*\b(exec|create)\b")

# More distinct words than a batch of a few, all of four letters, in
# sentences of four words.
_WORDS = ["".join(letters) for letters in
          itertools.islice(itertools.product("bdgkmprst", "aeiou", "lnrs", "aeiou"), 160)]
EQUAL = [_WORDS[i:i + 4] for i in range(0, len(_WORDS), 4)]
# Sentences of one-character words: with the parser's ROOT, whose
# characters are one id, still rows of one length.
CHARACTERS = [chr(0x4E00 + 7 * i) for i in range(160)]
SINGLE = [CHARACTERS[i:i + 4] for i in range(0, len(CHARACTERS), 4)]
MIXED = [["The", "cat", "sat", "on", "the", "mat", "."], ["x"],
         ["Unbelievable", "dogs", "ran", "to", "New", "York", "and", "Mary", "saw", "them", "!"],
         ["It", "was", "big"]]
SHAPES = {"equal": EQUAL, "single": SINGLE, "mixed": MIXED}
UPOS = {"The": "DET", "the": "DET", "cat": "NOUN", "sat": "VERB", "on": "ADP", ".": "PUNCT",
        "!": "PUNCT", "ran": "VERB", "to": "ADP", "New": "PROPN", "York": "PROPN"}


def sentences_text(sentences):
    """The sentences as one text; without a full stop for sentences of one
    length, so that every token keeps the words' length."""
    return " ".join(" ".join(words) for words in sentences)


def texts(shape):
    """Texts for the tokenizer, language identification and pipelines."""
    if shape != "mixed":
        # Paragraphs of one length, and texts of one length.
        sentences = SHAPES[shape]
        return ["\n\n".join(" ".join(words) for words in sentences[:8]),
                sentences_text(sentences[8:12]), sentences_text(sentences[12:16])]
    return [sentences_text(MIXED[:2]) + ".\n\nA second paragraph, longer than the first one.",
            "x", sentences_text(MIXED)]


def document(L, sentences, tags=False, mwt=False):
    records = []
    for words in sentences:
        entries = []
        for i, word in enumerate(words, start=1):
            entry = {"id": i, "text": word}
            if tags:
                entry.update(upos=UPOS.get(word, "NOUN"), xpos="NN", lemma=word.lower())
            if mwt and i % 2 == 1:
                entry["misc"] = "MWT=Yes"
            entries.append(entry)
        records.append(entries)
    return L.Document.from_dict(records)


PROCESSOR_CLASSES = {
    "tokenize": "TokenizeProcessor", "mwt": "MWTProcessor", "lemma": "LemmaProcessor",
    "pos": "POSProcessor", "depparse": "DepparseProcessor", "ner": "NERProcessor",
    "sentiment": "SentimentProcessor", "constituency": "ConstituencyProcessor",
    "coref": "CorefProcessor", "langid": "LangIDProcessor", "morphseg": "MorphSegProcessor",
}


def family_runs(L, family, path):
    """name -> function, for every entry point of a family's bundle and
    each shape of input."""
    runs = {}
    for shape, sentences in SHAPES.items():
        words = [w for s in sentences for w in s]

        def add(name, function, shape=shape):
            runs[f"{name} {shape}"] = function

        if family == "charlm":
            plan = L.CharLMPlan(path)
            add("CharLMPlan.encode", lambda plan=plan, words=words: plan.encode(words))
            continue
        if family == "coref":
            plan = L.CorefPlan(path)
            ids = [k for k, s in enumerate(sentences) for _ in s]
            add("CorefPlan.resolve", lambda plan=plan, words=words, ids=ids: plan.resolve(words, ids))
        if family == "morphseg":
            plan = L.MorphSegPlan(path)
            add("MorphSegPlan.segment_many", lambda plan=plan, words=words: plan.segment_many(words))
        processor = getattr(L, PROCESSOR_CLASSES[family])(path, False)
        if family in ("tokenize", "langid"):
            def documents(shape=shape):
                return [L.Document(text) for text in texts(shape)]
        else:
            tags = family in ("lemma", "depparse", "constituency")

            def documents(sentences=sentences, tags=tags):
                return [document(L, sentences, tags, family == "mwt"),
                        document(L, sentences[:1], tags, family == "mwt")]

        def process(processor=processor, documents=documents):
            for doc in documents():
                processor.process(doc)

        add("process", process)
        add("bulk_process", lambda processor=processor, documents=documents:
            processor.bulk_process(documents()))
        calls = {
            # One paragraph a call.
            "tokenize": lambda p: [p.predict_labels(t) for t in texts(shape) if "\n\n" not in t],
            "langid": lambda p: (p.identify(texts(shape)[-1]), p.identify_many(texts(shape))),
            "mwt": lambda p: [p.expand(w) for w in words],
            "lemma": lambda p: [p.lemmatize(w, "NOUN") for w in words],
            "ner": lambda p: [p.tag(s) for s in sentences],
            "sentiment": lambda p: ([p.classify(s) for s in sentences], p.classify_many(sentences)),
            "constituency": lambda p: ([p.parse(s, ["NOUN"] * len(s)) for s in sentences],
                                       p.parse_many(sentences, [["NOUN"] * len(s) for s in sentences])),
            "morphseg": lambda p: ([p.segment(w) for w in words], p.segment_many(words)),
        }
        if family in calls:
            add("direct calls", lambda processor=processor, call=calls[family]: call(processor))
    return runs


def encoder_runs(L, packages):
    from fixtures.transformer_packages import SMALL_VOCABULARY

    runs = {}
    for package in packages:
        encoder = L.TransformerEncoder(package, SMALL_VOCABULARY)
        for shape, sentences in SHAPES.items():
            for words in (sentences[0], [w for s in sentences for w in s]):
                name = f"{Path(package).name} {shape} {len(words)} words"
                runs[f"encode {name}"] = lambda e=encoder, words=words: e.encode(words, True)
                runs[f"tokenize {name}"] = lambda e=encoder, words=words: e.tokenize(words)
        runs[f"encode_ids {Path(package).name}"] = lambda e=encoder: e.encode_ids([2] + [12] * 30 + [3])
    return runs


def pipeline_runs(L, lab, package):
    from lab_models import ALL

    pipeline = L.Pipeline("en", ALL, model_dir=lab)
    runs = {}
    for shape in SHAPES:
        runs[f"pipeline {shape}"] = lambda shape=shape: [pipeline(t) for t in texts(shape)]
        runs[f"pipeline bulk {shape}"] = lambda shape=shape: pipeline.bulk_process(texts(shape))
    return runs


def control_runs():
    import torch

    lstm = torch.nn.LSTM(8, 8, batch_first=True)

    def run():
        with torch.inference_mode():
            lstm(torch.randn(3, 5, 8))

    return {"torch LSTM": run}


def captured(libc, run):
    """The primitive lines written to the standard output while run() runs,
    and its error, if any."""
    libc.fflush(None)
    sys.stdout.flush()
    error = None
    with tempfile.TemporaryFile() as file:
        saved = os.dup(1)
        os.dup2(file.fileno(), 1)
        try:
            run()
        except BaseException:  # noqa: BLE001 - reported
            error = traceback.format_exc()[-2000:]
        finally:
            libc.fflush(None)
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        file.seek(0)
        lines = file.read().decode("utf-8", "replace").splitlines()
    return [line for line in lines if PRIMITIVE.search(line)], error


def main():
    bases, lab, package, case = sys.argv[1:]
    import _lintara as L
    import torch

    if case == "control":
        runs = control_runs()
    elif case == "encoder":
        runs = encoder_runs(L, sorted((Path(bases) / "packages").glob("*.pt2")))
    elif case == "pipeline":
        runs = pipeline_runs(L, lab, package)
    else:
        catalog = json.loads((Path(bases) / "catalog.json").read_text())
        runs = {}
        for entry in catalog:
            if entry["family"] == case:
                for name, run in family_runs(L, case, entry["path"]).items():
                    runs[f"{case}/{entry['variant']} {name}"] = run
    libc = ctypes.CDLL(None)
    report = {"runs": {}, "errors": {}}
    for threads in (1, 2):
        torch.set_num_threads(threads)
        for name, run in runs.items():
            key = f"{name} @{threads}"
            lines, error = captured(libc, run)
            report["runs"][key] = lines[:5]
            if error:
                report["errors"][key] = error
    print(json.dumps(report))

"""Every argument of the module that takes text, given a str that Python
cannot encode as UTF-8 (a lone surrogate) or, where the module reads the
container itself, a container that does not hold strings: the call fails with
an ordinary exception of the expected class and the interpreter goes on.

The rows run one after another in a child interpreter, since a failure of
this kind can abort the process. A row that ends the child is recorded with
the child's exit status and stderr, and a new child goes on after it.

    python3 tests/python/test_string_arguments.py SETUP START

runs the rows from START on with the objects that the JSON file SETUP
describes, printing one JSON line [row, exception class, message] per row.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

import _lintara as L
from test_pipeline import MAPPING_STRINGS as MAPPING, PROCESSORS_TYPE as PROCESSORS

S = "\ud800"  # a lone surrogate: no UTF-8 encoding exists


def entry(**values):
    """A one-word document's dictionary form with the given values."""
    return [[{"id": 1, "text": "a", **values}]]


DOCUMENT = entry()


def processor_call(cls, method, *args):
    return lambda o: getattr(getattr(L, cls)(), method)(*args)


def setter(target, name, value):
    return lambda o: setattr(getattr(o, target), name, value)


# (row, call on the objects of the child, exception class, its exact message
# or None). Processor methods are called on unloaded processors: the arguments
# are converted before the processor is asked for its model.
ROWS = [
    # Pipeline construction.
    ("pipeline-lang", lambda o: L.Pipeline(S, None), TypeError, None),
    ("pipeline-processors-str", lambda o: L.Pipeline("en", S), UnicodeEncodeError, None),
    ("pipeline-processors-item", lambda o: L.Pipeline("en", "tokenize," + S),
     UnicodeEncodeError, None),
    ("pipeline-processors-list", lambda o: L.Pipeline("en", ["tokenize", S]),
     UnicodeEncodeError, None),
    ("pipeline-processors-tuple", lambda o: L.Pipeline("en", (S,)), UnicodeEncodeError, None),
    ("pipeline-processors-dict", lambda o: L.Pipeline("en", {"tokenize": "default"}),
     TypeError, PROCESSORS),
    ("pipeline-processors-non-str", lambda o: L.Pipeline("en", ["tokenize", 1]),
     TypeError, PROCESSORS),
    ("pipeline-processors-bytes", lambda o: L.Pipeline("en", [b"tokenize"]),
     TypeError, PROCESSORS),
    ("pipeline-processors-iterator", lambda o: L.Pipeline("en", iter(["tokenize"])),
     TypeError, PROCESSORS),
    ("pipeline-package-str", lambda o: L.Pipeline("en", "tokenize", S), UnicodeEncodeError, None),
    ("pipeline-package-key", lambda o: L.Pipeline("en", "tokenize", {S: "default"}),
     TypeError, MAPPING),
    ("pipeline-package-value", lambda o: L.Pipeline("en", "tokenize", {"tokenize": S}),
     TypeError, MAPPING),
    ("pipeline-model-dir", lambda o: L.Pipeline("en", None, model_dir=S), TypeError, None),
    ("pipeline-resources-version", lambda o: L.Pipeline("en", None, resources_version=S),
     TypeError, None),
    ("pipeline-langid-subset", lambda o: L.Pipeline("en", None, langid_lang_subset=[S]),
     TypeError, None),
    # Pipeline runs.
    *[(f"pipeline-{method}-{form}", lambda o, m=method, a=argument: getattr(o.pipeline, m)(a),
       TypeError, None)
      for method in ("process", "__call__", "bulk_process", "process_many")
      for form, argument in (("text", S), ("texts", ["a", S]), ("mixed", ["a", L.Document()]))
      if not (form == "text" and method in ("bulk_process", "process_many"))],
    # Processors.
    ("processor-model-path", lambda o: L.POSProcessor(S), TypeError, None),
    ("langid-lang-subset", lambda o: L.LangIDProcessor(o.root / "absent", lang_subset=[S]),
     TypeError, None),
    ("langid-identify", processor_call("LangIDProcessor", "identify", S), TypeError, None),
    ("langid-identify-many", processor_call("LangIDProcessor", "identify_many", [S]),
     TypeError, None),
    ("tokenize-predict-labels", processor_call("TokenizeProcessor", "predict_labels", S),
     TypeError, None),
    ("mwt-expand", processor_call("MWTProcessor", "expand", S), TypeError, None),
    ("lemma-lemmatize-word", processor_call("LemmaProcessor", "lemmatize", S), TypeError, None),
    ("lemma-lemmatize-pos", processor_call("LemmaProcessor", "lemmatize", "a", S),
     TypeError, None),
    ("ner-tag", processor_call("NERProcessor", "tag", ["a", S]), TypeError, None),
    ("sentiment-classify", processor_call("SentimentProcessor", "classify", [S]),
     TypeError, None),
    ("sentiment-classify-many", processor_call("SentimentProcessor", "classify_many", [[S]]),
     TypeError, None),
    ("constituency-parse-words", processor_call("ConstituencyProcessor", "parse", [S], ["NN"]),
     TypeError, None),
    ("constituency-parse-tags", processor_call("ConstituencyProcessor", "parse", ["a"], [S]),
     TypeError, None),
    ("constituency-parse-many", processor_call("ConstituencyProcessor", "parse_many", [[S]],
                                               [["NN"]]), TypeError, None),
    ("morphseg-segment", processor_call("MorphSegProcessor", "segment", S), TypeError, None),
    ("morphseg-segment-many", processor_call("MorphSegProcessor", "segment_many", [S]),
     TypeError, None),
    # Documents and values.
    ("document-text", lambda o: L.Document(S), TypeError, None),
    ("document-lang", setter("doc", "lang", S), TypeError, None),
    ("document-format", lambda o: format(o.doc, S), TypeError, None),
    *[(f"token-{name}", setter("token", name, value), TypeError, None)
      for name, value in (("text", S), ("misc", S), ("ner", S), ("multi_ner", [S]),
                          ("spaces_before", S), ("spaces_after", S))],
    *[(f"word-{name}", setter("word", name, value), TypeError, None)
      for name, value in (("text", S), ("lemma", S), ("upos", S), ("pos", S), ("xpos", S),
                          ("feats", S), ("deprel", S), ("deps", S), ("misc", S),
                          ("morphemes", [S]))],
    ("from-dict-text-argument", lambda o: L.Document.from_dict(DOCUMENT, text=S),
     UnicodeEncodeError, None),
    ("from-dict-text-argument-bytes", lambda o: L.Document.from_dict(DOCUMENT, text=b"a"),
     TypeError, "text must be a string or None"),
    *[(f"from-dict-{key}", lambda o, k=key: L.Document.from_dict(entry(**{k: S})),
       UnicodeEncodeError, None)
      for key in ("text", "lemma", "upos", "xpos", "feats", "deprel", "deps", "misc", "ner",
                  "spaces_before", "spaces_after", "multi_ner", "morphemes")],
    *[(f"from-dict-{key}-list", lambda o, k=key: L.Document.from_dict(entry(**{k: ["a", S]})),
       UnicodeEncodeError, None)
      for key in ("multi_ner", "morphemes")],
    ("from-dict-token-range-text",
     lambda o: L.Document.from_dict([[{"id": (1, 2), "text": S}, {"id": 1, "text": "a"},
                                      {"id": 2, "text": "b"}]]), UnicodeEncodeError, None),
    ("from-dict-text-non-str", lambda o: L.Document.from_dict(entry(text=5)),
     TypeError, "text must be a string or None"),
    ("from-dict-lemma-non-str", lambda o: L.Document.from_dict(entry(lemma=5)),
     TypeError, "lemma must be a string or None"),
    ("from-dict-morphemes-non-str", lambda o: L.Document.from_dict(entry(morphemes=["a", 1])),
     TypeError, "morphemes must be a string or a sequence of strings"),
    ("from-dict-multi-ner-dict", lambda o: L.Document.from_dict(entry(multi_ner={"B-X": 1})),
     TypeError, "multi_ner must be a string or a sequence of strings"),
    ("constituency-tree-label", lambda o: L.ConstituencyTree(S), TypeError, None),
    ("coref-chain-representative", lambda o: L.CorefChain(0, [], S), TypeError, None),
    # Bundles and plans.
    ("bundle-path", lambda o: L.ModelBundle(S), TypeError, None),
    ("bundle-tensor", lambda o: o.bundle.tensor(S), TypeError, None),
    ("charlm-path", lambda o: L.CharLMPlan(S), TypeError, None),
    ("charlm-encode", lambda o: o.charlm.encode(["a", S]), TypeError, None),
    ("coref-path", lambda o: L.CorefPlan(S), TypeError, None),
    ("coref-resolve-words", lambda o: o.coref.resolve(["a", S], [0, 0]), TypeError, None),
    ("coref-resolve-speakers", lambda o: o.coref.resolve(["a"], [0], [S]), TypeError, None),
    ("morphseg-plan-path", lambda o: L.MorphSegPlan(S), TypeError, None),
    ("morphseg-plan-segment", lambda o: o.morphseg.segment(S), TypeError, None),
    ("morphseg-plan-segment-many", lambda o: o.morphseg.segment_many(["a", S]), TypeError, None),
    # Subword tokenizers.
    ("wordpiece-vocabulary", lambda o: L.WordPieceTokenizer(o.wordpiece_vocabulary + [S]),
     TypeError, None),
    *[(f"wordpiece-{name}", lambda o, n=name: L.WordPieceTokenizer(o.wordpiece_vocabulary,
                                                                     **{n: S}), TypeError, None)
      for name in ("unknown_token", "cls_token", "sep_token", "continuing_subword_prefix")],
    ("wordpiece-encode", lambda o: o.wordpiece.encode(["a", S]), TypeError, None),
    ("bpe-vocabulary", lambda o: L.ByteBPETokenizer(o.bpe_vocabulary + [S], o.merges),
     TypeError, None),
    ("bpe-merges", lambda o: L.ByteBPETokenizer(o.bpe_vocabulary, o.merges + [("a", S)]),
     TypeError, None),
    *[(f"bpe-{name}", lambda o, n=name: L.ByteBPETokenizer(o.bpe_vocabulary, o.merges, **{n: S}),
       TypeError, None)
      for name in ("unknown_token", "cls_token", "sep_token")],
    ("bpe-encode", lambda o: o.bpe.encode(["a", S]), TypeError, None),
    ("bpe-tokenize", lambda o: o.bpe.tokenize(S), TypeError, None),
    ("xlmr-vocabulary", lambda o: L.XLMRobertaTokenizer([S] + o.xlmr[0][1:], *o.xlmr[1:]),
     TypeError, None),
    ("xlmr-cls-token", lambda o: L.XLMRobertaTokenizer(*o.xlmr[:-1], unknown_id=0, cls_token=S),
     TypeError, None),
    ("xlmr-sep-token", lambda o: L.XLMRobertaTokenizer(*o.xlmr[:-1], unknown_id=0, sep_token=S),
     TypeError, None),
    ("xlmr-encode", lambda o: o.xlmr_tokenizer.encode([S]), TypeError, None),
    ("xlmr-tokenize", lambda o: o.xlmr_tokenizer.tokenize(S), TypeError, None),
    # The transformer encoder: its three constructor forms, encode and tokenize.
    ("encoder-model-path", lambda o: L.TransformerEncoder(S, o.wordpiece_vocabulary),
     TypeError, None),
    ("encoder-wordpiece-vocabulary",
     lambda o: L.TransformerEncoder(o.package, o.wordpiece_vocabulary + [S]), TypeError, None),
    ("encoder-wordpiece-unknown-token",
     lambda o: L.TransformerEncoder(o.package, o.wordpiece_vocabulary, unknown_token=S),
     TypeError, None),
    ("encoder-bpe-merges",
     lambda o: L.TransformerEncoder(o.package, o.bpe_vocabulary, [(S, "a")], False),
     TypeError, None),
    ("encoder-bpe-sep-token",
     lambda o: L.TransformerEncoder(o.package, o.bpe_vocabulary, o.merges, False, sep_token=S),
     TypeError, None),
    ("encoder-xlmr-vocabulary",
     lambda o: L.TransformerEncoder(o.package, [S] + o.xlmr[0][1:], *o.xlmr[1:]),
     TypeError, None),
    ("encoder-encode", lambda o: o.encoder.encode(["a", S]), TypeError, None),
    ("encoder-tokenize", lambda o: o.encoder.tokenize([S]), TypeError, None),
]


# --- the child ----------------------------------------------------------------

def child_objects(setup):
    """The objects the rows call, from the paths and arguments of `setup`."""
    o = SimpleNamespace(**setup)
    o.root = Path(o.root)
    doc = L.Document.from_dict(DOCUMENT)
    o.doc, o.token, o.word = doc, doc.sentences[0].tokens[0], doc.sentences[0].words[0]
    o.pipeline = L.Pipeline("en", None)
    o.bundle = L.ModelBundle(o.root / "bundle")
    o.charlm = L.CharLMPlan(o.root / "charlm")
    o.coref = L.CorefPlan(o.root / "coref")
    o.morphseg = L.MorphSegPlan(o.root / "morphseg")
    o.wordpiece = L.WordPieceTokenizer(o.wordpiece_vocabulary)
    o.bpe = L.ByteBPETokenizer(o.bpe_vocabulary, o.merges)
    o.xlmr_tokenizer = L.XLMRobertaTokenizer(*o.xlmr)
    o.encoder = L.TransformerEncoder(o.package, o.wordpiece_vocabulary)
    return o


def run_child(setup_file, start):
    objects = child_objects(json.loads(Path(setup_file).read_text()))
    print(json.dumps(["ready"]), flush=True)
    for index in range(start, len(ROWS)):
        try:
            ROWS[index][1](objects)
            outcome = ["returned", ""]
        except Exception as error:  # noqa: BLE001 - every class is an outcome here
            outcome = [type(error).__name__, str(error)]
        print(json.dumps([index, *outcome]), flush=True)


# --- the parent ---------------------------------------------------------------

def exit_status(code):
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Each row's (exception class name, message)."""
    import numpy as np

    from fixtures.bundle_writer import write_bundle
    from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle
    from fixtures.coref_bundles import coref_model, write_coref
    from fixtures.morphseg_bundles import letters_model, write_morphseg
    from fixtures.transformer_packages import SMALL_VOCABULARY
    from test_coref import encoder_package
    from test_model_bindings import (BPE_VOCABULARY, EMPTY_CHARSMAP, MERGES, XLMR_SCORES,
                                     XLMR_VOCABULARY)

    root = tmp_path_factory.mktemp("strings")
    package = encoder_package()
    write_bundle(root / "bundle", "pos", {}, {"t": np.zeros(2, dtype=np.float32)})
    write_charlm_bundle(root / "charlm", *charlm_model(realistic_units(), hidden=2, emb_dim=2))
    write_morphseg(root / "morphseg", *letters_model())
    write_coref(root / "coref", *coref_model(seed=1), package)
    setup = root / "setup.json"
    setup.write_text(json.dumps({
        "root": str(root), "package": str(package), "wordpiece_vocabulary": SMALL_VOCABULARY,
        "bpe_vocabulary": BPE_VOCABULARY, "merges": MERGES,
        "xlmr": [XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0]}))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    results = {}
    start = 0
    while start < len(ROWS):
        child = subprocess.run([sys.executable, __file__, str(setup), str(start)],
                               capture_output=True, text=True, timeout=300, env=env)
        lines = [json.loads(line) for line in child.stdout.splitlines()]
        assert lines[:1] == [["ready"]], f"{exit_status(child.returncode)}\n{child.stderr}"
        for index, name, message in lines[1:]:
            results[index] = (name, message)
        if child.returncode == 0:
            break
        # The row after the last one reported ended the child.
        ended = max((i for i in results if i >= start), default=start - 1) + 1
        assert ended < len(ROWS), (
            f"{exit_status(child.returncode)} after the last row\n{child.stderr}")
        results[ended] = (exit_status(child.returncode), child.stderr[-2000:])
        start = ended + 1
    return results


@pytest.mark.parametrize("index", range(len(ROWS)), ids=[row[0] for row in ROWS])
def test_string_argument(outcomes, index):
    _, _, error, text = ROWS[index]
    name, message = outcomes[index]
    assert name == error.__name__, message
    if text is not None:
        assert message == text


if __name__ == "__main__":
    run_child(sys.argv[1], int(sys.argv[2]))

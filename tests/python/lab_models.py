"""The computing objects that the tests of long calls watch (the interpreter
lock in test_interpreter_lock.py, interruption in test_interrupts.py, and
the signal and thread fuzzers of tests/fuzz), texts to feed them whose cost
grows with a size n, and ROWS: every computing entry point with inputs of
size n.

The models are the main job's model directory with coreference, its MWT
expander and lemmatiser replaced by seq2seq models (whose calls take time in
proportion to their input, unlike a dictionary's), and a character LM; the
main job's dictionary-only lemmatiser stays beside them."""

import itertools
import pathlib

import _lintara
from _lintara import (ByteBPETokenizer, CharLMPlan, CorefPlan, Document, LemmaProcessor,
                      MorphSegPlan, Pipeline, TransformerEncoder, WordPieceTokenizer,
                      XLMRobertaTokenizer)
from fixtures.bundle_writer import write_bundle
from fixtures.example_models import fixture_models
from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle
from fixtures.lemma_seq2seq_bundles import scripted_model
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_model_bindings import (BPE_VOCABULARY, EMPTY_CHARSMAP, MERGES, XLMR_SCORES,
                                 XLMR_VOCABULARY)

ALL = "langid,tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg,coref"

# The three subword tokenizers, each made anew by calling its entry.
TOKENIZERS = {
    "wordpiece": lambda: WordPieceTokenizer(SMALL_VOCABULARY),
    "bpe": lambda: ByteBPETokenizer(BPE_VOCABULARY, MERGES),
    "unigram": lambda: XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0),
}


def write_models(directory, encoder_package):
    """Writes the model directory into `directory` and returns its root; the
    coreference model runs over `encoder_package`."""
    models = fixture_models()
    root = models.write_model_dir(directory, coref_package=encoder_package)
    write_bundle(root / "lemma-dictionary", "lemma", models.LEMMA_ASSETS, {})
    en = root / "1.14.0" / "en"
    for processor, extra in [("mwt", {"expansion_dict": {}}), ("lemma", {"pos_dict": {"*": {}}})]:
        config, vocab, tensors = scripted_model(units="abcdefghijklmnopqrstuvwxyz ",
                                                output=["a", "b"])
        config.update(dict_only=False, ensemble_dict=False)
        write_bundle(en / processor, processor, dict(extra, config=config, vocab=vocab), tensors)
    write_charlm_bundle(root / "charlm", *charlm_model(realistic_units(), hidden=6, emb_dim=4,
                                                        seed=3))
    return root


def open_lab(root, encoder_package):
    """The pipeline of every processor over the models at `root`, its
    processors by name, for each processor a pipeline of what it needs
    before it (None when it needs nothing), the dictionary-only lemmatiser,
    the three plans, the three subword tokenizers and the transformer
    encoder."""
    pipeline = Pipeline("en", ALL, model_dir=root)
    en = pathlib.Path(root) / "1.14.0" / "en"
    return {
        "pipeline": pipeline,
        "processors": {p.name: p for p in pipeline.processors},
        "prerequisites": {name: spec["requires"] and Pipeline("en", spec["requires"], model_dir=root)
                          for name, spec in _lintara.processor_specs().items()},
        "lemma_dictionary": LemmaProcessor(pathlib.Path(root) / "lemma-dictionary", False),
        "charlm": CharLMPlan(pathlib.Path(root) / "charlm"),
        "coref": CorefPlan(en / "coref"),
        "morphseg": MorphSegPlan(en / "morphseg"),
        **{name: make() for name, make in TOKENIZERS.items()},
        "encoder": TransformerEncoder(encoder_package, SMALL_VOCABULARY),
    }


def text(n, first=0):
    """n pairs of sentences whose words differ from pair to pair (a model
    that computes each distinct word once would stay quick on repeats),
    numbered from `first`."""
    return "".join(f"Ada{k} Lovelace wrote the first program{k}. She worked with Charles{k} "
                   f"Babbage in London{k}. " for k in range(first, first + n))


def words(n):
    return text(n).split()


SERIAL = itertools.count()


def distinct_words(n):
    """Words the tokenizers' caches have not seen (a cache hit would leave
    only the conversions to watch)."""
    return [f"w{next(SERIAL)}x{i}" for i in range(20 * n)]


def fresh_text(n):
    """A text the tokenizers have not seen (tokenize caches whole texts)."""
    return f"{next(SERIAL)} {text(n)}"


# The computing entry points, each as a row: make(lab, n) returns the function
# (bound to an object of the lab) and its arguments, new ones at every call,
# whose cost grows with n. Several rows of one method differ in the kind of
# input ("Pipeline.process-strs").

def annotated(lab, name, n):
    """A document with what processor `name` needs before it."""
    before = lab["prerequisites"][name]
    return before(text(n)) if before else Document(text(n))


def pipeline_rows():
    inputs = {"str": lambda lab, n: text(n),
              "document": lambda lab, n: Document(text(n)),
              "strs": lambda lab, n: [text(1)] * n,
              "documents": lambda lab, n: [Document(text(1)) for _ in range(n)]}
    rows = {}
    for method, kinds in [("__call__", inputs), ("process", inputs),
                          ("bulk_process", ["strs", "documents"]),
                          ("process_many", ["strs", "documents"])]:
        for kind in kinds:
            rows[f"Pipeline.{method}-{kind}"] = (
                lambda lab, n, method=method, kind=kind:
                    (getattr(lab["pipeline"], method), (inputs[kind](lab, n),)))
    return rows


def processor_rows():
    rows = {}
    for name in ALL.split(","):
        def process(lab, n, name=name):
            return lab["processors"][name].process, (annotated(lab, name, n),)

        def call(lab, n, name=name):
            return lab["processors"][name], (annotated(lab, name, n),)

        def bulk(lab, n, name=name):
            return lab["processors"][name].bulk_process, ([annotated(lab, name, 1)] * n,)

        rows.update({f"{name}.process": process, f"{name}.__call__": call,
                     f"{name}.bulk_process": bulk})
    return rows


def tags_of(n):
    return ["NOUN"] * len(words(n))


# Direct calls of the processors: processor, method, arguments at scale n.
DIRECT_CALLS = [
    ("langid", "identify", lambda n: (text(n),)),
    ("langid", "identify_many", lambda n: ([text(1)] * n,)),
    ("tokenize", "predict_labels", lambda n: (text(n),)),
    ("mwt", "expand", lambda n: ("ab" * 20 * n,)),
    ("lemma", "lemmatize", lambda n: ("ab" * 20 * n, "NOUN")),
    ("ner", "tag", lambda n: (words(n),)),
    ("sentiment", "classify", lambda n: (words(n),)),
    ("sentiment", "classify_many", lambda n: ([words(1)] * n,)),
    ("constituency", "parse", lambda n: (words(n), tags_of(n))),
    ("constituency", "parse_many", lambda n: ([words(1)] * n, [tags_of(1)] * n)),
    ("morphseg", "segment", lambda n: ("ab" * 20 * n,)),
    ("morphseg", "segment_many", lambda n: (words(n),)),
]
DIRECT_ROWS = {
    f"{name}.{method}": (lambda lab, n, name=name, method=method, make=make:
                         (getattr(lab["processors"][name], method), make(n)))
    for name, method, make in DIRECT_CALLS}

COMPONENT_ROWS = {
    "CharLMPlan.encode": lambda lab, n: (lab["charlm"].encode, (words(n),)),
    "CorefPlan.resolve": lambda lab, n: (lab["coref"].resolve,
                                         (words(n), [i // 7 for i in range(len(words(n)))])),
    "MorphSegPlan.segment": lambda lab, n: (lab["morphseg"].segment, ("ab" * 20 * n,)),
    "MorphSegPlan.segment_many": lambda lab, n: (lab["morphseg"].segment_many, (words(n),)),
    "WordPieceTokenizer.encode": lambda lab, n: (lab["wordpiece"].encode, (distinct_words(n),)),
    "ByteBPETokenizer.encode": lambda lab, n: (lab["bpe"].encode, (distinct_words(n),)),
    "ByteBPETokenizer.tokenize": lambda lab, n: (lab["bpe"].tokenize, (fresh_text(n),)),
    "XLMRobertaTokenizer.encode": lambda lab, n: (lab["unigram"].encode, (distinct_words(n),)),
    "XLMRobertaTokenizer.tokenize": lambda lab, n: (lab["unigram"].tokenize, (fresh_text(n),)),
    "TransformerEncoder.encode": lambda lab, n: (lab["encoder"].encode, (words(n),)),
    "TransformerEncoder.tokenize": lambda lab, n: (lab["encoder"].tokenize, (distinct_words(n),)),
    "TransformerEncoder.encode_ids": lambda lab, n: (lab["encoder"].encode_ids,
                                                     ([2] + [12] * 20 * n + [3],)),
}

ROWS = {**pipeline_rows(), **processor_rows(), **DIRECT_ROWS, **COMPONENT_ROWS}

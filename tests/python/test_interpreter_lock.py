"""Every computing entry point of the module releases the interpreter lock
while the library computes: the pipeline's runs (a string, a document and a
list of each), every processor class's runs and direct calls, and the
computing methods of the plans, the three subword tokenizers and the
transformer encoder. Another thread counts how often it got to run inside
each call (interpreter_lock.py): never, where the lock stays held."""

import itertools

import pytest

import _lintara
from _lintara import (ByteBPETokenizer, CharLMPlan, CorefPlan, Document, MorphSegPlan, Pipeline,
                      TransformerEncoder, WordPieceTokenizer, XLMRobertaTokenizer)
from fixtures.example_models import fixture_models
from fixtures.bundle_writer import write_bundle
from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle
from fixtures.lemma_seq2seq_bundles import scripted_model
from fixtures.transformer_packages import SMALL_VOCABULARY
from interpreter_lock import progress_during
from test_coref import encoder_package
from test_pipeline import PROCESSOR_CLASSES
from test_model_bindings import (BPE_VOCABULARY, EMPTY_CHARSMAP, MERGES, XLMR_SCORES,
                                 XLMR_VOCABULARY)

pytestmark = pytest.mark.usefixtures("single_thread")

ALL = "langid,tokenize,mwt,pos,lemma,depparse,ner,sentiment,constituency,morphseg,coref"


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """The main job's model directory with coreference, its MWT expander and
    lemmatiser replaced by seq2seq models (whose calls take time in proportion
    to their input, unlike a dictionary's), and the pipeline, the processors
    and the plans over it."""
    root = fixture_models().write_model_dir(tmp_path_factory.mktemp("models"),
                                  coref_package=encoder_package())
    en = root / "1.14.0" / "en"
    for processor, extra in [("mwt", {"expansion_dict": {}}), ("lemma", {"pos_dict": {"*": {}}})]:
        config, vocab, tensors = scripted_model(units="abcdefghijklmnopqrstuvwxyz ",
                                                output=["a", "b"])
        config.update(dict_only=False, ensemble_dict=False)
        write_bundle(en / processor, processor, dict(extra, config=config, vocab=vocab), tensors)
    write_charlm_bundle(root / "charlm", *charlm_model(realistic_units(), hidden=6, emb_dim=4,
                                                        seed=3))
    pipeline = Pipeline("en", ALL, model_dir=root)
    return {
        "pipeline": pipeline,
        "processors": {p.name: p for p in pipeline.processors},
        "prerequisites": {name: spec["requires"] and Pipeline("en", spec["requires"], model_dir=root)
                          for name, spec in _lintara.processor_specs().items()},
        "charlm": CharLMPlan(root / "charlm"),
        "coref": CorefPlan(en / "coref"),
        "morphseg": MorphSegPlan(en / "morphseg"),
        "wordpiece": WordPieceTokenizer(SMALL_VOCABULARY),
        "bpe": ByteBPETokenizer(BPE_VOCABULARY, MERGES),
        "unigram": XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0),
        "encoder": TransformerEncoder(encoder_package(), SMALL_VOCABULARY),
    }


def text(n):
    """n pairs of sentences whose words differ from pair to pair (a model
    that computes each distinct word once would stay quick on repeats)."""
    return "".join(f"Ada{k} Lovelace wrote the first program{k}. She worked with Charles{k} "
                   f"Babbage in London{k}. " for k in range(n))


def words(n):
    return text(n).split()


def distinct_words(n):
    """Words the tokenizers' caches have not seen (a cache hit would leave
    only the conversions to watch)."""
    return [f"w{next(SERIAL)}x{i}" for i in range(20 * n)]


SERIAL = itertools.count()


def fresh_text(n):
    """A text the tokenizers have not seen (tokenize caches whole texts)."""
    return f"{next(SERIAL)} {text(n)}"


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


COMPONENTS = ["Pipeline", "CharLMPlan", "CorefPlan", "MorphSegPlan", "WordPieceTokenizer",
              "ByteBPETokenizer", "XLMRobertaTokenizer", "TransformerEncoder"]


def test_every_computing_method_has_a_row():
    """The rows cover every public method of the classes that compute (a
    method added later must join them); the processors' run methods are
    the base class's, run once for each processor class."""
    def methods(cls):
        names = {name for name, value in vars(cls).items()
                 if callable(value) and not name.startswith("_")}
        return (names | {"__call__"} & set(vars(cls))) - {"runtime_version"}

    base = methods(_lintara.Processor)
    assert base == {"__call__", "process", "bulk_process"}
    expected = {f"{name}.{method}" for name, cls in PROCESSOR_CLASSES.items()
                for method in base | methods(cls)}
    expected |= {f"{cls}.{method}" for cls in COMPONENTS
                 for method in methods(getattr(_lintara, cls))}
    assert {row.split("-")[0] for row in ROWS} == expected


@pytest.mark.parametrize("row", list(ROWS))
def test_computing_calls_release_the_interpreter_lock(lab, row):
    make = ROWS[row]
    # A call that keeps the lock never lets this thread run inside it; one
    # that releases it does so while it computes, unless the computing is
    # over before this thread wakes up: grow the input until this thread is
    # seen running inside a call, or a call takes half a second.
    for n in (2 ** k for k in range(20)):
        function, args = make(lab, n)
        _, readings, seconds = progress_during(function, *args)
        if readings > 100 or seconds > 0.5:
            break
    assert readings > 100, f"{row}: never released in calls of up to {seconds:.2f} s"

"""Every computing entry point of the module releases the interpreter lock
while the library computes: the pipeline's runs (a string, a document and a
list of each), every processor class's runs and direct calls, and the
computing methods of the plans, the three subword tokenizers and the
transformer encoder. Another thread counts how often it got to run inside
each call (interpreter_lock.py): never, where the lock stays held."""

import pytest

import _lintara
from _lintara import Document
from interpreter_lock import progress_during
from lab_models import ALL, distinct_words, fresh_text, open_lab, text, words, write_models
from test_coref import encoder_package
from test_pipeline import PROCESSOR_CLASSES

pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    package = encoder_package()
    return open_lab(write_models(tmp_path_factory.mktemp("models"), package), package)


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

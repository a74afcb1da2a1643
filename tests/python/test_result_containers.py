"""Python code that runs while a call builds its result (a signal handler at
a look for signals, a finalizer or a gc.callbacks callback of a collection
that making an item starts) and walks the collector's objects, as memory and
leak tools do, never meets a list, tuple or dict of the result before it is
whole: reading every item of every container it finds neither crashes on an
empty slot nor sees a container that grows afterwards. Every entry point
that returns a container, with a walker as a signal handler every
millisecond (results long enough that the call looks for signals while it
builds them) and as a gc.callbacks callback at every allocation.

Also the collector's state: the module never switches it, so a handler, an
exception class's Python __init__ and another thread meet it as the program
set it, and keep what they set."""

import gc
import threading
import time

import pytest

import _lintara
from _lintara import Document
from alarms import run_under_alarm
from container_walks import Walker, run_with_callback, run_with_handler
from lab_models import ROWS, open_lab, text, write_models
from test_coref import encoder_package

# Work counted per item while a result is built, as the module counts it
# between looks for signals (one look per 65,536).
LOOK_WORK = 65536


def work(result):
    """The work of building `result`: a number 1, anything else 16, nested
    lists counted with their items."""
    if not isinstance(result, list):
        return 0
    return sum((1 if isinstance(item, (int, float)) else 16) + work(item) for item in result)


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    package = encoder_package()
    return open_lab(write_models(tmp_path_factory.mktemp("models"), package), package)


# The computing entry points that return containers, at a size whose result
# takes the call through a few looks for signals while it is built.
LONG = {
    "tokenize.predict_labels": 2500,
    "ner.tag": 1000,
    "morphseg.segment_many": 450,
    "MorphSegPlan.segment_many": 450,
    "CharLMPlan.encode": 700,
    "ByteBPETokenizer.tokenize": 2400,
    "XLMRobertaTokenizer.tokenize": 2400,
    "TransformerEncoder.encode": 650,
    "TransformerEncoder.encode_ids": 400,
    "langid.identify_many": 13000,
}
# Results of objects (documents, trees): with a collection at every
# allocation, one starts while they are built whatever their length.
# (sentiment.classify_many's small integers make no object: its result is
# checked whole, too short to look for signals at a cheap size.)
SHORT = {name: 20 for name in ROWS if name.endswith(("bulk_process", "-strs", "-documents"))}
SHORT.update({"constituency.parse_many": 20, "sentiment.classify_many": 200})


def computing_calls():
    return {name: (lambda lab, name=name, n=n: ROWS[name](lab, n))
            for name, n in {**SHORT, **LONG}.items()}


def annotated(lab):
    """A document with every annotation (coreference, entities, parses)."""
    return lab["pipeline"](text(3))


def chain_of(document):
    return next(chain for chain in document.coref if chain.mentions)


def word_with_chains(document):
    return next(w for s in document.sentences for w in s.words if w.coref_chains)


def prediction(lab):
    resolve, args = ROWS["CorefPlan.resolve"](lab, 20)
    return resolve(*args)


# The other entry points that return containers: to_dict and the
# properties and methods that return lists, dicts and tuples.
READS = {
    "Document.to_dict": lambda lab: (annotated(lab).to_dict, ()),
    "Document.__repr__": lambda lab: (annotated(lab).__repr__, ()),
    "Sentence.to_dict": lambda lab: (annotated(lab).sentences[0].to_dict, ()),
    "Token.to_dict": lambda lab: (annotated(lab).sentences[0].tokens[0].to_dict, ()),
    "Word.to_dict": lambda lab: (word_with_chains(annotated(lab)).to_dict, ()),
    "Span.to_dict": lambda lab: (annotated(lab).ents[0].to_dict, ()),
    "Sentence.dependencies": lambda lab: (
        lambda s=annotated(lab).sentences[0]: s.dependencies, ()),
    "Sentence.get_roots": lambda lab: (annotated(lab).sentences[0].get_roots, ()),
    "Sentence.comments": lambda lab: (lambda s=annotated(lab).sentences[0]: s.comments, ()),
    "Document.coref": lambda lab: (lambda d=annotated(lab): d.coref, ()),
    "Word.coref_chains": lambda lab: (lambda w=word_with_chains(annotated(lab)): w.coref_chains,
                                      ()),
    "CorefAttachment.to_json": lambda lab: (word_with_chains(annotated(lab)).coref_chains[0]
                                            .to_json, ()),
    "CorefChain.mentions": lambda lab: (lambda c=chain_of(annotated(lab)): c.mentions, ()),
    "CorefMention.start_word": lambda lab: (
        lambda m=chain_of(annotated(lab)).mentions[0]: m.start_word, ()),
    "Word.id": lambda lab: (lambda w=annotated(lab).sentences[0].words[0]: w.id, ()),
    "Token.id": lambda lab: (lambda t=annotated(lab).sentences[0].tokens[0]: t.id, ()),
    "Word.morphemes": lambda lab: (lambda w=annotated(lab).sentences[0].words[0]: w.morphemes,
                                   ()),
    "Token.multi_ner": lambda lab: (lambda t=annotated(lab).sentences[0].tokens[0]: t.multi_ner,
                                    ()),
    "CorefPrediction.clusters": lambda lab: (
        lambda p=prediction(lab): (p.word_clusters, p.span_clusters, p.zero_words), ()),
    "WordPieceEncoding.lists": lambda lab: (
        lambda e=lab["wordpiece"].encode(["the", "cat"] * 50):
            (e.input_ids, e.attention_mask, e.word_ids), ()),
    "ConstituencyTree.leaf_labels": lambda lab: (
        lab["processors"]["constituency"].parse(["the", "cat"] * 5, ["NOUN"] * 10).leaf_labels, ()),
    "processor_specs": lambda lab: (_lintara.processor_specs, ()),
    "Pipeline.processors": lambda lab: (lambda p=lab["pipeline"]: p.processors, ()),
    "Pipeline.package": lambda lab: (lambda p=lab["pipeline"]: p.package, ()),
    "Processor.requires": lambda lab: (
        lambda p=lab["processors"]["coref"]: (p.requires, p.provides), ()),
    "LangIDProcessor.lang_subset": lambda lab: (
        lambda p=lab["processors"]["langid"]: p.lang_subset, ()),
}


CALLS = {**computing_calls(), **READS}


def plain(result):
    """`result` in values that compare: documents as their dict form, other
    objects of the module as their class."""
    if isinstance(result, (list, tuple)):
        return [plain(item) for item in result]
    if isinstance(result, dict):
        return {key: plain(item) for key, item in result.items()}
    if isinstance(result, Document):
        return result.to_dict()
    if result is None or isinstance(result, (int, float, str)):
        return result
    return type(result).__name__


@pytest.mark.parametrize("mode", ["handler", "callback"])
@pytest.mark.parametrize("name", CALLS)
def test_code_run_during_a_call_meets_no_container_of_its_result_unfilled(lab, name, mode):
    call, args = CALLS[name](lab)
    expected = call(*args)
    if mode == "handler" and name in LONG:
        assert work(expected) >= 2 * LOOK_WORK, "too short a result to look for signals"
    walker = Walker()
    walker.start()
    run = run_with_handler if mode == "handler" else run_with_callback
    result = run(call, args, walker)
    assert walker.check(result) == []
    if mode == "handler" and name in LONG:
        assert walker.walks > 0
    assert plain(result) == plain(expected)


# --- the collector's state ----------------------------------------------------------

ROW_CALLS = ["CharLMPlan.encode", "TransformerEncoder.encode_ids", "MorphSegPlan.segment_many"]


def raising_call(lab):
    """A call that raises one of the module's exceptions."""
    return lambda: lab["encoder"].encode_ids([2, 12, 3], [1, 1])


@pytest.fixture
def collector():
    """Leaves the collector, its callbacks and the exception class as found."""
    enabled = gc.isenabled()
    yield
    gc.enable() if enabled else gc.disable()
    if "__init__" in vars(_lintara.TransformerError):
        del _lintara.TransformerError.__init__


@pytest.mark.parametrize("start", [True, False])
@pytest.mark.parametrize("act", ["observe", "disable", "enable"])
def test_an_exception_classes_init_meets_the_collector_as_the_program_set_it(
        lab, collector, start, act):
    """Python code run while the module makes an exception (a Python
    __init__ given to its class) finds the collector as the program set it,
    and what it sets stays; so does what another thread that runs
    meanwhile sees and sets."""
    seen = []

    def init(self, *args):
        seen.append(gc.isenabled())
        if act == "disable":
            gc.disable()
        elif act == "enable":
            gc.enable()
        # Lets the other thread run.
        time.sleep(0.005)
        Exception.__init__(self, *args)

    _lintara.TransformerError.__init__ = init
    gc.enable() if start else gc.disable()
    with pytest.raises(_lintara.TransformerError):
        raising_call(lab)()
    expected = {"observe": start, "disable": False, "enable": True}[act]
    assert seen == [start] and gc.isenabled() is expected

    # Another thread toggles it while the exception is made.
    gc.enable() if start else gc.disable()
    del _lintara.TransformerError.__init__
    entered, toggled = threading.Event(), threading.Event()
    other = []

    def slow_init(self, *args):
        entered.set()
        toggled.wait(5)
        seen.append(gc.isenabled())
        Exception.__init__(self, *args)

    def toggle():
        entered.wait(5)
        other.append(gc.isenabled())
        if act == "disable":
            gc.disable()
        elif act == "enable":
            gc.enable()
        toggled.set()

    _lintara.TransformerError.__init__ = slow_init
    thread = threading.Thread(target=toggle)
    thread.start()
    with pytest.raises(_lintara.TransformerError):
        raising_call(lab)()
    thread.join()
    assert other == [start]
    assert seen[-1] is expected and gc.isenabled() is expected


@pytest.mark.parametrize("name", ROW_CALLS)
@pytest.mark.parametrize("act", ["disable", "enable"])
def test_threads_and_handlers_meet_the_collector_as_set_while_rows_are_built(
        lab, collector, name, act):
    """A handler that lets another thread run while rows are built: the
    thread finds the collector as the program set it, and what it sets stays,
    at the next handler and after the call."""
    call, args = ROWS[name](lab, LONG[name] * 2)
    start = act == "disable"
    gc.enable() if start else gc.disable()
    replies = []
    wake = threading.Event()
    done = threading.Event()

    def toggle():
        while not done.is_set():
            if wake.wait(0.01):
                wake.clear()
                replies.append(gc.isenabled())
                if len(replies) == 1:
                    gc.disable() if act == "disable" else gc.enable()

    def wake_the_thread():
        wake.set()
        time.sleep(0.002)

    thread = threading.Thread(target=toggle)
    thread.start()
    try:
        run_under_alarm(call, args, wake_the_thread)
    finally:
        done.set()
        thread.join()
    assert replies, "the other thread never ran during the call"
    assert replies[0] is start
    assert all(r is (not start) for r in replies[1:])
    assert gc.isenabled() is (not start)

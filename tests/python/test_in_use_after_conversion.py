"""A call on a document converts its arguments first and only then checks
that no run holds the document: Python code run by a conversion (a
position's __index__, a sequence's __getitem__) may start a run on another
thread, and the call must then refuse with RuntimeError "the document is in
use by a call on another thread" instead of reading or writing the
document under that run. Every member that takes a document's handle or
view and an argument that runs Python code: indexing and slicing of views
(each slice bound), Document.byte_offset, the setters of numbers and
sequences, and the runs given a sequence of documents. Afterwards the run
finishes with its usual result and the call works."""

import threading
import time

import pytest

import _lintara as L
from fixtures.pos_bundles import PosShape, pos_model, write_pos

IN_USE = "the document is in use by a call on another thread"

pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def tagger(tmp_path_factory):
    assets, tensors, _ = pos_model(PosShape(), seed=5)
    return L.POSProcessor(write_pos(tmp_path_factory.mktemp("pos") / "pos", assets, tensors))


@pytest.fixture(scope="module")
def document_of(tagger):
    """A document whose tagging takes a good fraction of a second, so that
    the run started in a conversion still holds it when the call checks."""
    sentences = 50
    while True:
        entries = [[{"id": i + 1, "text": f"w{i}"} for i in range(40)] for _ in range(sentences)]
        start = time.perf_counter()
        tagger.process(L.Document.from_dict(entries))
        if time.perf_counter() - start > 0.2 or sentences > 50000:
            return lambda: L.Document.from_dict(entries)
        sentences *= 2


class RunStarter:
    """Starts `tagger.process(doc)` on another thread the first time it is
    used and returns once that run holds the document."""

    def __init__(self, tagger, doc):
        self.tagger, self.doc = tagger, doc
        self.thread = None
        self.outcome = None

    def start(self):
        if self.thread is not None:
            return
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        deadline = time.monotonic() + 30
        while True:
            try:
                self.doc.text
            except RuntimeError as error:
                assert str(error) == IN_USE
                return
            assert self.thread.is_alive() and time.monotonic() < deadline, "no run held it"
            time.sleep(0.0005)

    def run(self):
        try:
            self.outcome = self.tagger.process(self.doc) == self.doc
        except BaseException as error:  # noqa: BLE001 - checked by the test
            self.outcome = error


class Position:
    """An int whose __index__ starts the run."""

    def __init__(self, starter, value):
        self.starter, self.value = starter, value

    def __index__(self):
        self.starter.start()
        return self.value


class Items:
    """A sequence (not a list) whose first __getitem__ starts the run."""

    def __init__(self, starter, items):
        self.starter, self.items = starter, items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        self.starter.start()
        return self.items[index]


def chains():
    return [L.CorefChain(0, [L.CorefMention(0, 0, 1)], "w0")]


# name -> call(doc, starter): the call refuses once the run holds the doc.
CALLS = {
    "doc.sentences[i]": lambda doc, s: doc.sentences[Position(s, 0)],
    "doc.sentences[i:]": lambda doc, s: doc.sentences[Position(s, 1):],
    "doc.sentences[:j]": lambda doc, s: doc.sentences[:Position(s, 2)],
    "doc.sentences[::k]": lambda doc, s: doc.sentences[::Position(s, 2)],
    "sentence.words[i]": lambda doc, s: doc.sentences[0].words[Position(s, 1)],
    "sentence.words[i:j]": lambda doc, s: doc.sentences[0].words[Position(s, 1):3],
    "sentence.tokens[i]": lambda doc, s: doc.sentences[0].tokens[Position(s, 1)],
    "sentence.tokens[::k]": lambda doc, s: doc.sentences[0].tokens[::Position(s, -1)],
    "sentence.all_words[i:]": lambda doc, s: doc.sentences[0].all_words[Position(s, 1):],
    "doc.iter_words()[i]": lambda doc, s: doc.iter_words()[Position(s, -1)],
    "doc.iter_tokens()[:j]": lambda doc, s: doc.iter_tokens()[:Position(s, 5)],
    "doc.ents[i:]": lambda doc, s: doc.ents[Position(s, 0):],
    "doc.byte_offset(i)": lambda doc, s: doc.byte_offset(Position(s, 0)),
    "word.head = i": lambda doc, s: setattr(doc.sentences[0].words[0], "head", Position(s, 0)),
    "sentence.sentiment = i": lambda doc, s: setattr(doc.sentences[0], "sentiment",
                                                     Position(s, 1)),
    "word.morphemes = items": lambda doc, s: setattr(doc.sentences[0].words[0], "morphemes",
                                                      Items(s, ["a", "b"])),
    "token.multi_ner = items": lambda doc, s: setattr(doc.sentences[0].tokens[0], "multi_ner",
                                                       Items(s, ["B-X"])),
    "doc.coref = items": lambda doc, s: setattr(doc, "coref", Items(s, chains())),
    "processor.bulk_process(items)": lambda doc, s: s.tagger.bulk_process(Items(s, [doc])),
    "pipeline(items)": lambda doc, s: L.Pipeline("en", None)(Items(s, [doc])),
    "pipeline.bulk_process(items)": lambda doc, s: L.Pipeline("en", None).bulk_process(
        Items(s, [doc])),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_a_run_started_while_arguments_convert_is_refused(tagger, document_of, name):
    doc = document_of()
    starter = RunStarter(tagger, doc)
    try:
        with pytest.raises(RuntimeError, match=IN_USE):
            CALLS[name](doc, starter)
    finally:
        if starter.thread is not None:
            starter.thread.join()
    assert starter.thread is not None, "the conversion started no run"
    assert starter.outcome is True, starter.outcome
    assert doc.sentences[0].words[0].upos is not None
    # Once the run is over the call goes through (the starter has started
    # its run: it starts none now).
    CALLS[name](doc, starter)

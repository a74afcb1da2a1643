"""What the caller's own Python code raises while the module reads an
argument reaches the caller as itself: a sequence's __len__, __getitem__ or
__iter__, a number's __index__ or __float__, a path's __fspath__, a
mapping's items(), keys and key hashes, a setter's value, the ids, heads,
offsets and lists Document.from_dict reads, the package mapping of
Pipeline(), and the indices and slice bounds of the sequence views; each
raising KeyboardInterrupt, SystemExit, GeneratorExit, ValueError or an
exception class of the caller's. The caller gets that very exception object
(not TypeError, not the module's own message), and the code that raised ran
once: the call did not go on with the argument read again.

The pipeline's run methods read their argument once, whatever it holds, and
give with a sequence that can be read only once what they give with a list.

A str subclass (numpy.str_, a class of the caller's) is a str in every slot
that takes a str or a sequence of str: accepted where a str is, with the
same result, and refused with TypeError where a plain str is (it is not
split into its characters).
"""

from __future__ import annotations

import collections
import collections.abc

import numpy as np
import pytest

import _lintara as L
from argument_cases import case_table, fuzz, program, run_cases


class UserError(Exception):
    """An exception class of the caller's."""


ERRORS = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt("from the caller's code"),
    "SystemExit": lambda: SystemExit("from the caller's code"),
    "GeneratorExit": lambda: GeneratorExit("from the caller's code"),
    "ValueError": lambda: ValueError("from the caller's code"),
    "UserError": lambda: UserError("from the caller's code"),
}


class Raiser:
    """Raises `error` from the method named `method` (on its `at`-th call
    for __getitem__, so that the items before it are read), counting the
    calls that raised."""

    def __init__(self, method, error, at=None):
        self.method, self.error, self.at, self.raised, self.getitems = method, error, at, 0, 0

    def run(self, name, index=None):
        if name != self.method:
            return
        if name == "__getitem__":
            self.getitems += 1
            if self.at is not None and index != self.at:
                return
        self.raised += 1
        raise self.error


class Seq:
    """A sequence with __len__ and __getitem__ only."""

    def __init__(self, items, raiser):
        self.items, self.raiser = list(items), raiser

    def __len__(self):
        self.raiser.run("__len__")
        return len(self.items)

    def __getitem__(self, index):
        self.raiser.run("__getitem__", index)
        return self.items[index]


class IterSeq(Seq):
    """A sequence with __iter__ too."""

    def __iter__(self):
        self.raiser.run("__iter__")
        return iter(self.items)


class Number:
    """An int through __index__ and a float through __float__."""

    def __init__(self, value, raiser):
        self.value, self.raiser = value, raiser

    def __index__(self):
        self.raiser.run("__index__")
        return self.value

    def __float__(self):
        self.raiser.run("__float__")
        return float(self.value)


class Path:
    def __init__(self, path, raiser):
        self.path, self.raiser = path, raiser

    def __fspath__(self):
        self.raiser.run("__fspath__")
        return self.path


class Key(str):
    """A str key whose __hash__ and __eq__ raise once armed (a dict holding
    it is built first)."""

    raiser = None

    def __hash__(self):
        if self.raiser is not None:
            self.raiser.run("__hash__")
        return str.__hash__(self)

    def __eq__(self, other):
        if self.raiser is not None:
            self.raiser.run("__eq__")
        return str.__eq__(self, other)


class Packages(collections.abc.Mapping):
    """A package mapping whose items(), __iter__, __getitem__ or __len__
    raises (or whose keys' __hash__ does)."""

    def __init__(self, pairs, raiser):
        self.data, self.raiser = dict(pairs), raiser

    def items(self):
        self.raiser.run("items")
        return super().items()

    def __iter__(self):
        self.raiser.run("__iter__")
        return iter(self.data)

    def __getitem__(self, key):
        self.raiser.run("__getitem__")
        return self.data[key]

    def __len__(self):
        self.raiser.run("__len__")
        return len(self.data)


def sequences(items, slot):
    """Sequence sources: method -> maker of the raising sequence. Some slots
    read their items by index (never through __iter__); the others read
    them as tuple() does (the length first, then __iter__)."""
    last = len(items) - 1
    makers = {
        "__len__": lambda error: Seq(items, Raiser("__len__", error)),
        "__getitem__": lambda error: Seq(items, Raiser("__getitem__", error, at=last)),
        "__iter__": lambda error: IterSeq(items, Raiser("__iter__", error)),
    }
    if slot in INDEXED:
        del makers["__iter__"]
    return makers


def document():
    return L.Document.from_dict([[{"id": 1, "text": "New"}, {"id": 2, "text": "York"}],
                                 [{"id": 1, "text": "."}]], "New York .")


WORDS = ["the", "cat"]
VOCABULARY = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "the", "cat"]
XLMR = (["<unk>", "<s>", "</s>", "\u2581the"], [0.0, 0.0, 0.0, -1.0])
CHAIN = lambda: L.CorefChain(0, [L.CorefMention(0, 0, 1)], "the cat")  # noqa: E731

# Where a sequence argument is read: its items and the call on the sequence.
SEQUENCE_SLOTS = {
    "NERProcessor.tag": (WORDS, lambda s: L.NERProcessor().tag(s)),
    "SentimentProcessor.classify": (WORDS, lambda s: L.SentimentProcessor().classify(s)),
    "SentimentProcessor.classify_many": (
        [WORDS], lambda s: L.SentimentProcessor().classify_many(s)),
    "SentimentProcessor.classify_many item": (
        WORDS, lambda s: L.SentimentProcessor().classify_many([s])),
    "ConstituencyProcessor.parse words": (
        WORDS, lambda s: L.ConstituencyProcessor().parse(s, ["DT", "NN"])),
    "ConstituencyProcessor.parse tags": (
        ["DT", "NN"], lambda s: L.ConstituencyProcessor().parse(WORDS, s)),
    "ConstituencyProcessor.parse_many": (
        [WORDS], lambda s: L.ConstituencyProcessor().parse_many(s, [["DT", "NN"]])),
    "MorphSegProcessor.segment_many": (WORDS, lambda s: L.MorphSegProcessor().segment_many(s)),
    "LangIDProcessor.identify_many": (WORDS, lambda s: L.LangIDProcessor().identify_many(s)),
    "LangIDProcessor() lang_subset": (
        ["en", "fr"], lambda s: L.LangIDProcessor("/nonexistent", False, s)),
    "POSProcessor.bulk_process": ([L.Document("a")], lambda s: L.POSProcessor().bulk_process(s)),
    "Pipeline() processors": (["tokenize", "pos"], lambda s: L.Pipeline("en", s)),
    "Pipeline() langid_lang_subset": (
        ["en", "fr"], lambda s: L.Pipeline("en", None, langid_lang_subset=s)),
    **{f"Pipeline.{method} {kind}": (
        items, lambda s, m=method: getattr(L.Pipeline("en", None), m)(s))
       for method in ("process", "__call__", "bulk_process", "process_many")
       for kind, items in (("texts", ["a b", "c"]), ("documents", [L.Document("a")]))},
    "CorefChain() mentions": (
        [L.CorefMention(0, 0, 1)], lambda s: L.CorefChain(0, s, "the cat")),
    "CorefMention() start_word": ([0, 1], lambda s: L.CorefMention(0, s, 2)),
    "CorefMention() end_word": ([0, 1], lambda s: L.CorefMention(0, 0, s)),
    "ConstituencyTree() children": (
        [L.ConstituencyTree("NN")], lambda s: L.ConstituencyTree("NP", s)),
    "WordPieceTokenizer() vocabulary": (VOCABULARY, lambda s: L.WordPieceTokenizer(s)),
    "WordPieceTokenizer.encode": (WORDS, lambda s: L.WordPieceTokenizer(VOCABULARY).encode(s)),
    "ByteBPETokenizer() merges": ([("t", "h")], lambda s: L.ByteBPETokenizer(["t", "h", "th"], s)),
    "ByteBPETokenizer() merge pair": (
        ["t", "h"], lambda s: L.ByteBPETokenizer(["t", "h", "th"], [s])),
    "XLMRobertaTokenizer() scores": (
        XLMR[1], lambda s: L.XLMRobertaTokenizer(XLMR[0], s, [0, 0, 0, 0], 0)),
    "XLMRobertaTokenizer() precompiled_charsmap": (
        [0, 0, 0, 0], lambda s: L.XLMRobertaTokenizer(*XLMR, s, 0)),
    "Document.coref setter": ([CHAIN()], lambda s: setattr(document(), "coref", s)),
    "Token.multi_ner setter": (
        ["B-LOC", "O"], lambda s: setattr(document().sentences[0].tokens[0], "multi_ner", s)),
    "Word.morphemes setter": (
        ["Ne", "w"], lambda s: setattr(document().sentences[0].words[0], "morphemes", s)),
    "Document.from_dict sentences": (
        [[{"id": 1, "text": "a"}]], lambda s: L.Document.from_dict(s)),
    "Document.from_dict sentence": ([{"id": 1, "text": "a"}], lambda s: L.Document.from_dict([s])),
    "Document.from_dict id": ([2, 3], lambda s: L.Document.from_dict(
        [[{"id": s, "text": "ab"}, {"id": 2, "text": "a"}, {"id": 3, "text": "b"}]])),
    "Document.from_dict multi_ner": (
        ["B-LOC", "O"], lambda s: L.Document.from_dict([[{"id": 1, "text": "a", "multi_ner": s}]])),
    "Document.from_dict morphemes": (
        ["a", "b"], lambda s: L.Document.from_dict([[{"id": 1, "text": "ab", "morphemes": s}]])),
}


# Slots whose sequence is read by index: an id and a word position.
INDEXED = ("Document.from_dict id", "CorefMention() start_word", "CorefMention() end_word")


def number_slots(kind):
    """Where a number is read (`kind` "int" or "float"): the call on it."""
    if kind == "float":
        return {
            "XLMRobertaTokenizer() score": lambda n: L.XLMRobertaTokenizer(
                XLMR[0], [0.0, 0.0, 0.0, n], [0, 0, 0, 0], 0),
        }
    return {
        "Document.byte_offset": lambda n: document().byte_offset(n),
        "Sentence.sentiment setter": lambda n: setattr(document().sentences[0], "sentiment", n),
        "Word.head setter": lambda n: setattr(document().sentences[0].words[0], "head", n),
        "SentimentProcessor.classify_many batch_size": (
            lambda n: L.SentimentProcessor().classify_many([WORDS], n)),
        "CorefChain() representative_index": lambda n: L.CorefChain(0, [], "x", n),
        "CorefMention() sentence": lambda n: L.CorefMention(n, 0, 1),
        "CorefMention() word in a pair": lambda n: L.CorefMention(0, (n, 1), 2),
        "XLMRobertaTokenizer() unknown_id": lambda n: L.XLMRobertaTokenizer(*XLMR, [0] * 4, n),
        "XLMRobertaTokenizer() charsmap item": lambda n: L.XLMRobertaTokenizer(*XLMR, [0, 0, 0, n],
                                                                              0),
        "WordPieceTokenizer() max_input_characters_per_word": (
            lambda n: L.WordPieceTokenizer(VOCABULARY, max_input_characters_per_word=n)),
        "Document.from_dict id item": lambda n: L.Document.from_dict([[{"id": [n], "text": "a"}]]),
        "Document.from_dict head": lambda n: L.Document.from_dict([[{"id": 1, "text": "a",
                                                                     "head": n}]]),
        "Document.from_dict start_char": lambda n: L.Document.from_dict(
            [[{"id": 1, "text": "a", "start_char": n}]]),
        "Document.from_dict end_char": lambda n: L.Document.from_dict(
            [[{"id": 1, "text": "a", "end_char": n}]]),
        "SentenceSequence index": lambda n: document().sentences[n],
        "TokenSequence index": lambda n: document().sentences[0].tokens[n],
        "WordSequence slice start": lambda n: document().sentences[0].words[n:],
        "WordSequence slice stop": lambda n: document().iter_words()[:n],
        "TokenSequence slice step": lambda n: document().iter_tokens()[::n],
    }


PATH_SLOTS = {
    "POSProcessor()": lambda p: L.POSProcessor(p),
    "LangIDProcessor()": lambda p: L.LangIDProcessor(p, False, ["en"]),
    "ModelBundle()": lambda p: L.ModelBundle(p),
    "MorphSegPlan()": lambda p: L.MorphSegPlan(p),
    "CorefPlan()": lambda p: L.CorefPlan(p),
    "CharLMPlan()": lambda p: L.CharLMPlan(p),
    "Pipeline() model_dir": lambda p: L.Pipeline("en", None, model_dir=p),
    "TransformerEncoder() WordPiece": lambda p: L.TransformerEncoder(p, VOCABULARY),
    "TransformerEncoder() BPE": lambda p: L.TransformerEncoder(p, ["t", "h", "th"], [("t", "h")],
                                                               False),
    "TransformerEncoder() XLM-R": lambda p: L.TransformerEncoder(p, *XLMR, [0] * 4, 0),
}


def package_sources():
    """Pipeline(package=...) sources: the mapping's methods that its items()
    runs, and a key's __hash__ (which Mapping.items() runs through
    __getitem__)."""
    def keyed(error):
        key = Key("tokenize")
        packages = Packages({key: "default"}, Raiser("none", error))
        key.raiser = Raiser("__hash__", error)
        return packages, key.raiser

    def method(name):
        def make(error):
            raiser = Raiser(name, error)
            return Packages({"tokenize": "default"}, raiser), raiser
        return make

    return {**{f"package {name}": method(name)
               for name in ("items", "__iter__", "__getitem__")},
            "package key __hash__": keyed}


def entry_key_source(error):
    """An entry of Document.from_dict whose "id" key's __eq__ raises (the
    module's lookup of "id" compares it)."""
    key = Key("id")
    entry = {key: 1, "text": "a"}
    key.raiser = Raiser("__eq__", error)
    return entry, key.raiser


# source -> maker(error) -> (call, raiser).
def _sequence_case(make, call, error):
    value = make(error)
    return lambda: call(value), value.raiser


def _number_case(call, kind, error):
    raiser = Raiser("__index__" if kind == "int" else "__float__", error)
    value = Number(1, raiser)
    return lambda: call(value), raiser


def _path_case(call, error):
    raiser = Raiser("__fspath__", error)
    value = Path("/nonexistent", raiser)
    return lambda: call(value), raiser


def _package_case(make, error):
    packages, raiser = make(error)
    return lambda: L.Pipeline("en", "tokenize", package=packages), raiser


def _entry_key_case(error):
    entry, raiser = entry_key_source(error)
    return lambda: L.Document.from_dict([[entry]]), raiser


SOURCES = {
    **{f"{slot} {method}": (lambda error, make=make, call=call: _sequence_case(make, call, error))
       for slot, (items, call) in SEQUENCE_SLOTS.items()
       for method, make in sequences(items, slot).items()},
    **{f"{slot} __index__": (lambda error, call=call: _number_case(call, "int", error))
       for slot, call in number_slots("int").items()},
    **{f"{slot} __float__": (lambda error, call=call: _number_case(call, "float", error))
       for slot, call in number_slots("float").items()},
    **{f"{slot} __fspath__": (lambda error, call=call: _path_case(call, error))
       for slot, call in PATH_SLOTS.items()},
    **{f"Pipeline() {name}": (lambda error, make=make: _package_case(make, error))
       for name, make in package_sources().items()},
    "Document.from_dict entry key __eq__": _entry_key_case,
}


@pytest.mark.parametrize("error_name", list(ERRORS))
@pytest.mark.parametrize("source", list(SOURCES))
def test_what_python_code_raises_reaches_the_caller_as_itself(source, error_name):
    error = ERRORS[error_name]()
    call, raiser = SOURCES[source](error)
    with pytest.raises(BaseException) as caught:
        call()
    assert caught.value is error, (
        f"got {type(caught.value).__name__}: {caught.value} instead of {error_name}")
    assert raiser.raised == 1


# ---------------------------------------------------------------------------
# The pipeline's run methods read their argument once.

class CountingReader:
    """A lazy reader: __len__ and __getitem__ only, each call counted."""

    def __init__(self, items):
        self.items, self.lengths, self.gets = list(items), 0, collections.Counter()

    def __len__(self):
        self.lengths += 1
        return len(self.items)

    def __getitem__(self, index):
        self.gets[index] += 1
        return self.items[index]


class OneShot(CountingReader):
    """A reader over a generator: a second read finds nothing."""

    def __init__(self, items):
        super().__init__(items)
        self.source, self.position = iter(self.items), 0

    def __getitem__(self, index):
        self.gets[index] += 1
        if index != self.position:
            raise IndexError(index)
        self.position += 1
        try:
            return next(self.source)
        except StopIteration:
            raise IndexError(index) from None


class CountingUserList(collections.UserList):
    def __init__(self, items):
        super().__init__(items)
        self.gets = collections.Counter()
        self.lengths = 0

    def __len__(self):
        self.lengths += 1
        return super().__len__()

    def __getitem__(self, index):
        self.gets[index] += 1
        return super().__getitem__(index)


READERS = {"reader": CountingReader, "one-shot": OneShot, "UserList": CountingUserList}
RUN_INPUTS = {"texts": lambda: ["The cat sat.", "A dog ran."],
              "documents": lambda: [L.Document("The cat sat."), L.Document("A dog ran.")]}
RUN_METHODS = ("process", "__call__", "bulk_process", "process_many")


def texts_of(result):
    return [document.text for document in result]


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("kind", list(RUN_INPUTS))
@pytest.mark.parametrize("method", RUN_METHODS)
def test_pipeline_runs_read_their_argument_once(method, kind, reader):
    pipeline = L.Pipeline("en", None)
    expected = texts_of(getattr(pipeline, method)(RUN_INPUTS[kind]()))
    items = READERS[reader](RUN_INPUTS[kind]())
    assert texts_of(getattr(pipeline, method)(items)) == expected
    assert items.lengths <= 1
    # Each item once (the reader's last look, past the end, at most once too).
    assert set(items.gets.values()) == {1}, items.gets


@pytest.mark.parametrize("kind", list(RUN_INPUTS))
@pytest.mark.parametrize("method", RUN_METHODS)
def test_pipeline_runs_do_not_retry_after_a_failed_read(method, kind):
    """An item that is neither a str nor a Document ends the read with
    TypeError; the items before it are not read again under another form."""
    items = CountingReader(RUN_INPUTS[kind]() + [3])
    with pytest.raises(TypeError):
        getattr(L.Pipeline("en", None), method)(items)
    assert items.lengths <= 1
    assert set(items.gets.values()) == {1}, items.gets


class ClaimsMore(CountingReader):
    """A reader whose __len__ claims 2**40 items."""

    def __len__(self):
        super().__len__()
        return 1 << 40


def multi_ner_set(value):
    token = document().sentences[0].tokens[0]
    token.multi_ner = value
    return token.multi_ner


# Calls over a sequence argument, each giving plain values.
CLAIMS = {
    "Pipeline.bulk_process": (
        ["a b", "c"], lambda v: texts_of(L.Pipeline("en", None).bulk_process(v))),
    "Pipeline.__call__": (["a b"], lambda v: texts_of(L.Pipeline("en", None)(v))),
    "WordPieceTokenizer.encode": (
        WORDS, lambda v: L.WordPieceTokenizer(VOCABULARY).encode(v).input_ids),
    "Token.multi_ner setter": (["B-LOC", "O"], multi_ner_set),
    "ConstituencyTree() children": (
        [L.ConstituencyTree("NN")], lambda v: str(L.ConstituencyTree("NP", v))),
    "empty": ([], lambda v: texts_of(L.Pipeline("en", None).bulk_process(v))),
}


@pytest.mark.parametrize("slot", list(CLAIMS))
def test_a_sequence_is_read_for_the_items_it_holds(slot):
    """A sequence's length only sizes the first allocation: one that claims
    2**40 items gives what its items give, not MemoryError."""
    items, call = CLAIMS[slot]
    assert call(ClaimsMore(items)) == call(list(items))


def test_package_mapping_is_read_once():
    reads = collections.Counter()

    class Counted(Packages):
        def items(self):
            reads["items"] += 1
            return super().items()

    packages = Counted({"tokenize": "default"}, Raiser("none", None))
    pipeline = L.Pipeline("en", "tokenize", package=packages)
    assert pipeline.package == {"tokenize": "default"}
    assert reads["items"] == 1


# ---------------------------------------------------------------------------
# str subclasses.

class UserStr(str):
    """A str subclass of the caller's."""


STR_CLASSES = {"numpy.str_": np.str_, "UserStr": UserStr}

# (slot, call on the value) for slots that take a sequence of str.
STR_LIST_SLOTS = {
    "Word.morphemes": lambda v: setattr(document().sentences[0].words[0], "morphemes", v),
    "Token.multi_ner": lambda v: setattr(document().sentences[0].tokens[0], "multi_ner", v),
    "SentimentProcessor.classify": lambda v: L.SentimentProcessor().classify(v),
    "NERProcessor.tag": lambda v: L.NERProcessor().tag(v),
    "MorphSegProcessor.segment_many": lambda v: L.MorphSegProcessor().segment_many(v),
    "LangIDProcessor.identify_many": lambda v: L.LangIDProcessor().identify_many(v),
    "Pipeline() langid_lang_subset": lambda v: L.Pipeline("en", None, langid_lang_subset=v),
    "Pipeline.bulk_process": lambda v: L.Pipeline("en", None).bulk_process(v),
    "WordPieceTokenizer() vocabulary": lambda v: L.WordPieceTokenizer(v),
    "WordPieceTokenizer.encode": lambda v: L.WordPieceTokenizer(VOCABULARY).encode(v),
}


@pytest.mark.parametrize("cls", list(STR_CLASSES))
@pytest.mark.parametrize("slot", list(STR_LIST_SLOTS))
def test_a_str_subclass_is_no_sequence_of_str(slot, cls):
    """Where a list of str is expected, a str subclass is refused as a plain
    str is (not split into its characters)."""
    with pytest.raises(TypeError):
        STR_LIST_SLOTS[slot]("ab")
    with pytest.raises(TypeError):
        STR_LIST_SLOTS[slot](STR_CLASSES[cls]("ab"))


@pytest.mark.parametrize("cls", list(STR_CLASSES))
def test_str_subclass_items_are_str(cls):
    make = STR_CLASSES[cls]
    word = document().sentences[0].words[0]
    word.morphemes = [make("Ne"), make("w")]
    assert word.morphemes == ["Ne", "w"]
    entries = [[{"id": 1, "text": "New", "morphemes": "Ne", "misc": "SpaceAfter=No"}]]
    doc = L.Document.from_dict([[{make(k): make(v) if isinstance(v, str) else v
                                  for k, v in entries[0][0].items()}]], make("New"))
    assert doc.to_dict() == L.Document.from_dict(entries, "New").to_dict()
    assert doc.sentences[0].words[0].morphemes == ["Ne"]
    pipeline = L.Pipeline(make("en"), make("tokenize"), package={make("tokenize"): make("default")})
    assert (pipeline.lang, pipeline.package) == ("en", {"tokenize": "default"})
    assert texts_of(L.Pipeline("en", None).bulk_process([make("a b")])) == ["a b"]
    assert L.Pipeline("en", None)(make("a b")).text == "a b"


# Every slot of the argument fuzzer that takes a str or a sequence of str,
# with its valid values' str made instances of a str subclass, and (where a
# str is taken whole, or refused) the first valid str of the slot itself:
# the call must give what it gives with plain str.
STR_KINDS = ("str", "optstr", "strs", "strss", "processors", "package", "runinput", "runinputs",
             "sentences", "merges", "path")
# Kinds refusing a str whole (a str where a sequence of str is expected).
NOT_A_STR = ("strs", "strss", "runinputs", "merges")


def str_variants(slot):
    good = (slot.good or ["a"])[0]
    first = ["expr", good] if slot.kind == "path" else ["s", good]
    for cls in fuzz.STR_CLASSES:
        variants = [(f"{cls} items", fuzz.with_str_class(base, cls), base) for base in slot.bases]
        variants.append((f"{cls} whole", ["strcls", cls, first], first))
        yield from ((name, value, twin) for name, value, twin in variants if value != twin)


STR_ROWS = case_table(STR_KINDS, str_variants)


@pytest.fixture(scope="module")
def str_outcomes(fuzz_bases, tmp_path_factory):
    cases = [case for row in STR_ROWS.values() for _, case in row]
    return run_cases(fuzz_bases, cases, tmp_path_factory.mktemp("str-subclasses"))


@pytest.mark.parametrize("row", list(STR_ROWS))
def test_a_str_subclass_is_a_str_in_every_slot(row, str_outcomes):
    kind = next(s.kind for e in fuzz.ENTRIES.values() for s in e.slots
                if f"{e.name} {s.name}" == row)
    failures = []
    for name, case in STR_ROWS[row]:
        outcome = str_outcomes[case.index]
        twin = outcome["report"].get("twin")
        if outcome["outcome"] not in ("accepted", "ordinary") or not (twin and twin["same"]):
            failures.append(f"{name}: {outcome['outcome']} {outcome['type']} "
                            f"{outcome['message'][:200]} {twin}\n    {program(case)}")
        elif name.endswith("whole") and kind in NOT_A_STR and outcome["type"] != "TypeError":
            failures.append(f"{name}: {outcome['outcome']} {outcome['type']} instead of "
                            f"TypeError\n    {program(case)}")
    assert not failures, "\n".join(failures)

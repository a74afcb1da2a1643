"""Odd objects given to every argument that the module converts by hand (the
pipeline's run input, Document.from_dict's sentences, entries and values,
CorefMention's word positions, the sequence views' indices and slices) and
to the module's own casters (sequences, pairs, optionals, bound classes,
numbers, paths), alone and at every position of a list, a tuple and a
sequence class; run by test_odd_arguments.py in a process of its own:

    python -c "import odd_arguments; odd_arguments.main()" [first case]

Each case gives the module the odd value and, separately, what the
reference makes of it, and prints one JSON line per case: the module's
outcome with the odd value ("got") and the expected one ("expected").

The reference is the binding layer's own conversion of the same C++ type,
made by the test probe, which is built with the binding layer's casters
(_lintara_probe.convert_*): where it refuses the value, the expected
outcome is its exception class; where it converts the value, the module is
called again with the converted value and the expected outcome is that
call's. A sequence is read as tuple() reads it (Python's own rule): where
tuple() raises (a __len__ of -1), that exception is the expected one,
which the binding layer's conversion would hide behind TypeError. Where
the module's own rules decide (an id or a word position read by length and
index, an offset's range, the dictionary form's sentences and entries, a
slice's bounds), the reference applies Python's len(), int(), tuple() and
slice.indices() as those rules say."""

from __future__ import annotations

import collections.abc
import ctypes
import dataclasses
import decimal
import json
import operator
import os
import sys
import warnings
from typing import Callable

import numpy as np

import _lintara as L
import _lintara_probe as P

_sequence_check = ctypes.pythonapi.PySequence_Check
_sequence_check.argtypes = [ctypes.py_object]
_sequence_check.restype = ctypes.c_int


def python_sequence(value) -> bool:
    """Python's sequence check (PySequence_Check), which the module's
    sequence arguments and the dictionary form's sentences ask for."""
    return bool(_sequence_check(value))


# ---------------------------------------------------------------------------
# Odd objects

class Index:
    """An integer through __index__ alone."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class NegativeLength:
    """A sequence whose __len__ returns -1 (which tuple() refuses)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return -1

    def __getitem__(self, index):
        return self.items[index]


class Seq(collections.abc.Sequence):
    """A sequence class of the program's: __len__ and __getitem__."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class UserInt(int):
    pass


class UserFloat(float):
    pass


class UserStr(str):
    pass


class UserDict(dict):
    pass


class UserList(list):
    pass


class UserTuple(tuple):
    pass


class UserDocument(L.Document):
    pass


class UserTree(L.ConstituencyTree):
    pass


class UserMention(L.CorefMention):
    pass


class UserChain(L.CorefChain):
    pass


def uninitialised_subclass(cls):
    return type(f"Uninitialised{cls.__name__}", (cls,), {"__init__": lambda self, *a: None})()


def sample() -> L.Document:
    """Two sentences of two words, with an entity span in the first."""
    doc = L.Document.from_dict([
        [{"id": 1, "text": "New", "ner": "B-LOC"}, {"id": 2, "text": "York", "ner": "E-LOC"}],
        [{"id": 1, "text": "Hi", "ner": "O"}, {"id": 2, "text": "!", "ner": "O"}]])
    doc.rebuild_entities()
    return doc


def mention() -> L.CorefMention:
    return L.CorefMention(0, 0, 1)


def chain() -> L.CorefChain:
    return L.CorefChain(0, [mention()], "New")


# An initialised instance of a subclass of each element type, made from a
# valid item.
SUBCLASSES = {
    L.Document: lambda good: UserDocument(good.text),
    L.ConstituencyTree: lambda good: UserTree(good.label),
    L.CorefMention: lambda good: UserMention(good.sentence, good.start_word, good.end_word),
    L.CorefChain: lambda good: UserChain(good.index, good.mentions, good.representative_text,
                                         good.representative_index),
    int: lambda good: UserInt(good),
    float: lambda good: UserFloat(good),
    str: lambda good: UserStr(good),
    dict: lambda good: UserDict(good),
    list: lambda good: UserList(good),
    tuple: lambda good: UserTuple(good),
}


def odd_objects(element, good, number) -> dict[str, Callable[[], object]]:
    """name -> maker of an odd object for an argument (or item) whose type
    is `element` and a valid value of which is `good`; numbers hold
    `number`."""
    bound = isinstance(element, type) and type(element).__name__ == "nb_type"
    cls = element if bound else L.Document
    other = (lambda: sample().sentences[0]) if cls is L.Document else (lambda: L.Document("a"))
    odd = {
        "None": lambda: None,
        "uninitialised instance": lambda: cls.__new__(cls),
        "uninitialised subclass": lambda: uninitialised_subclass(cls),
        "another bound class": other,
        "numpy integer": lambda: np.int64(number),
        "Decimal": lambda: decimal.Decimal(number),
        "__index__ object": lambda: Index(number),
        "True": lambda: True,
        "generator": lambda: (item for item in [good]),
        "__len__ of -1": lambda: NegativeLength([good]),
    }
    if element in SUBCLASSES:
        odd["subclass"] = lambda: SUBCLASSES[element](good)
    return odd


# ---------------------------------------------------------------------------
# References: the binding layer's conversions (the probe) and Python's rules

def converted(convert, value):
    """convert(value), a conversion of the binding layer's; where it refuses
    a sequence that tuple() itself refuses, tuple()'s exception."""
    try:
        return convert(value)
    except TypeError:
        if python_sequence(value) and not isinstance(value, (str, bytes)):
            tuple(value)
        raise


def sequence_items(value) -> list:
    """The items of a sequence argument as the binding layer reads one
    (Python's sequence check, then tuple()); where tuple() itself raises,
    its exception. A str or bytes object is no sequence of items, nor (as
    the module documents) a str or bytes subclass."""
    if isinstance(value, (str, bytes)):
        raise TypeError("text is no sequence of items")
    return list(converted(P.convert_objects, value))


def sequence_of(item):
    return lambda value: [item(x) for x in sequence_items(value)]


def pair_of(item):
    def reference(value):
        items = sequence_items(value)
        if len(items) != 2:
            raise TypeError("not a pair")
        return tuple(item(x) for x in items)
    return reference


def run_input(single):
    """A pipeline run's input through the binding layer's overloads (str,
    Document, sequence of str, sequence of Documents)."""
    convert = P.convert_run_input if single else P.convert_bulk_input
    return lambda value: converted(convert, value)


def by_length(length_ok):
    """An id or a word position: an object without a length is an int as
    the binding layer converts a 32-bit one; another is read by len() and
    indexing (len()'s own error where it has none that works), each item
    such an int."""
    def reference(value):
        if value is None:
            return None
        if isinstance(value, (str, bytes)):
            raise TypeError("text is no id")
        if not hasattr(type(value), "__len__"):
            return P.convert_int32(value)
        length = len(value)
        if not length_ok(length):
            return [0] * length  # the module refuses the length itself
        return [P.convert_int32(value[i]) for i in range(length)]
    return reference


def python_int(value):
    """An unbounded integer argument: what int() makes of it, a float
    excepted (the range is the module's own rule)."""
    if value is None:
        return None
    if isinstance(value, float):
        raise TypeError("a float is no int")
    try:
        return int(value)
    except (TypeError, ValueError):
        raise TypeError("int() refuses it") from None


def path_reference(value):
    return os.fspath(value)


def from_dict_sentences(value):
    """Document.from_dict's sentences: a sequence (the binding layer's
    collections.abc.Sequence parameter) read as tuple() reads it, each
    sentence a sequence but no str (ValueError), each entry a dict
    (ValueError)."""
    if not python_sequence(value):
        raise TypeError("sentences must be a sequence")
    return [from_dict_sentence(sentence) for sentence in tuple(value)]


def from_dict_sentence(sentence):
    if isinstance(sentence, str) or not python_sequence(sentence):
        raise ValueError("each document sentence must be a sequence")
    entries = list(tuple(sentence))
    if any(not isinstance(entry, dict) for entry in entries):
        raise ValueError("each sentence entry must be a dictionary")
    return entries


def slice_bound(whole, bound):
    """A slice bound as Python's slices take it (slice.indices): None or an
    integer through __index__."""
    whole.indices(2)
    return None if bound is None else operator.index(bound)


def optional(item):
    return lambda value: None if value is None else item(value)


# ---------------------------------------------------------------------------
# Plain values of results, for comparing

def plain(value):
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, L.Document):
        return ["Document", value.text, value.to_dict()]
    if isinstance(value, (L.Sentence, L.Token, L.Word, L.Span)):
        return [type(value).__name__, repr(value)]
    if isinstance(value, (L.SentenceSequence, L.TokenSequence, L.WordSequence, L.SpanSequence)):
        return [type(value).__name__, [plain(item) for item in value]]
    if isinstance(value, L.ConstituencyTree):
        return ["ConstituencyTree", str(value)]
    if isinstance(value, L.CorefMention):
        return ["CorefMention", value.sentence, plain(value.start_word), plain(value.end_word)]
    if isinstance(value, L.CorefChain):
        return ["CorefChain", value.index, value.representative_text, value.representative_index,
                plain(value.mentions)]
    if isinstance(value, L.CorefAttachment):
        return ["CorefAttachment", plain(value.chain), value.is_start, value.is_end,
                value.is_representative]
    if isinstance(value, L.WordPieceEncoding):
        return [value.input_ids, value.attention_mask, value.word_ids]
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return [type(value).__name__, repr(value)]


# ---------------------------------------------------------------------------
# The arguments

@dataclasses.dataclass
class Slot:
    """An argument: `call(ctx, value)` gives the module the value and
    returns what to compare; `reference(value)` converts it as the binding
    layer (or Python's rule) does. A "scalar" slot takes the odd objects
    alone; a "sequence" slot also holds them in place of each of its valid
    `items` (first, middle, last) in a list, a tuple and a sequence class."""

    name: str
    kind: str
    element: object
    items: Callable[[dict], list]
    call: Callable[[dict, object], object]
    reference: Callable[[object], object]
    number: int = 1
    setup: Callable[[], dict] = lambda: {"doc": sample()}
    containers: tuple = (list, tuple, Seq)


def attach(ctx, value):
    ctx["doc"].coref = value
    return [plain(ctx["doc"].coref), plain([list(w.coref_chains) for w in ctx["doc"].iter_words()])]


def set_attribute(target, name):
    def call(ctx, value):
        obj = target(ctx)
        setattr(obj, name, value)
        return plain(getattr(obj, name))
    return call


def from_dict_value(key, entry=None):
    base = entry or {"id": 1, "text": "a"}
    return lambda ctx, value: L.Document.from_dict([[{**base, key: value}]]).to_dict()


XLMR_VOCABULARY = ["<unk>", "<s>", "</s>", "\u2581the"]
BPE_VOCABULARY = ["t", "h", "e", "th", "he"]


def slots() -> list[Slot]:
    table = []
    for method in ("__call__", "process", "bulk_process", "process_many"):
        single = method in ("__call__", "process")
        table.append(Slot(
            f"Pipeline.{method}", "sequence", L.Document,
            lambda ctx: [L.Document("a b"), ctx["doc"], L.Document("c")],
            lambda ctx, v, m=method: plain(getattr(L.Pipeline("en", None), m)(v)),
            run_input(single)))
    table += [
        Slot("POSProcessor.process", "scalar", L.Document, lambda ctx: [ctx["doc"]],
             lambda ctx, v: plain(L.POSProcessor().process(v)), P.convert_document),
        Slot("POSProcessor.bulk_process", "sequence", L.Document,
             lambda ctx: [ctx["doc"], L.Document("a"), L.Document("b")],
             lambda ctx, v: plain(L.POSProcessor().bulk_process(v)), sequence_of(P.convert_document)),
        Slot("Document.__eq__", "scalar", L.Document, lambda ctx: [ctx["doc"]],
             lambda ctx, v: L.Document.__eq__(ctx["doc"], v), P.convert_document),
        Slot("CorefAttachment() chain", "scalar", L.CorefChain, lambda ctx: [chain()],
             lambda ctx, v: plain(L.CorefAttachment(v, True, False, False)), P.convert_chain),
        Slot("CorefChain() mentions", "sequence", L.CorefMention,
             lambda ctx: [mention(), L.CorefMention(1, 0, 2), L.CorefMention(0, (1, 1), (1, 1))],
             lambda ctx, v: plain(L.CorefChain(0, v, "New")), sequence_of(P.convert_mention)),
        Slot("Document.coref setter", "sequence", L.CorefChain,
             lambda ctx: [chain(), L.CorefChain(1, [L.CorefMention(1, 0, 2)], "Hi"),
                          L.CorefChain(2, [], "none")],
             attach, sequence_of(P.convert_chain)),
        Slot("ConstituencyTree() children", "sequence", L.ConstituencyTree,
             lambda ctx: [L.ConstituencyTree("NN"), L.ConstituencyTree("VB"),
                          L.ConstituencyTree("NP", [L.ConstituencyTree("DT")])],
             lambda ctx, v: plain(L.ConstituencyTree("S", v)), sequence_of(P.convert_tree)),
        Slot("Sentence.constituency setter", "scalar", L.ConstituencyTree,
             lambda ctx: [L.ConstituencyTree("S")],
             set_attribute(lambda ctx: ctx["doc"].sentences[0], "constituency"),
             P.convert_optional_tree),
    ]
    for view, element, convert in (
            (lambda d: d.sentences, L.Sentence, P.convert_sentence),
            (lambda d: d.sentences[0].tokens, L.Token, P.convert_token),
            (lambda d: d.sentences[1].words, L.Word, P.convert_word),
            (lambda d: d.ents, L.Span, P.convert_span)):
        table.append(Slot(
            f"{element.__name__} in view", "scalar", element, lambda ctx, view=view: [view(ctx["doc"])[0]],
            lambda ctx, v, view=view: view(ctx["doc"]).__contains__(v), convert))

    # Integers.
    sentence_words = lambda ctx: ctx["doc"].sentences[1].words  # noqa: E731
    table += [
        Slot("Document.from_dict id", "scalar", int, lambda ctx: [1],
             from_dict_value("id"), by_length(lambda n: n in (1, 2))),
        Slot("Document.from_dict id pair", "sequence", int, lambda ctx: [2, 3],
             lambda ctx, v: L.Document.from_dict([[{"id": v, "text": "ab"}, {"id": 2, "text": "a"},
                                                   {"id": 3, "text": "b"}]]).to_dict(),
             by_length(lambda n: n in (1, 2)), number=2),
        Slot("Document.from_dict head", "scalar", int, lambda ctx: [0],
             from_dict_value("head"), optional(P.convert_int32), number=0),
        Slot("Document.from_dict start_char", "scalar", int, lambda ctx: [0],
             from_dict_value("start_char"), python_int, number=0),
        Slot("Document.from_dict end_char", "scalar", int, lambda ctx: [1],
             from_dict_value("end_char"), python_int),
        Slot("CorefMention() start_word", "scalar", int, lambda ctx: [1],
             lambda ctx, v: plain(L.CorefMention(0, v, 3)), by_length(lambda n: n == 2)),
        Slot("CorefMention() end_word", "scalar", int, lambda ctx: [3],
             lambda ctx, v: plain(L.CorefMention(0, 1, v)), by_length(lambda n: n == 2), number=3),
        Slot("CorefMention() word position pair", "sequence", int, lambda ctx: [2, 1],
             lambda ctx, v: plain(L.CorefMention(0, v, v)), by_length(lambda n: n == 2)),
        Slot("CorefMention() sentence", "scalar", int, lambda ctx: [0],
             lambda ctx, v: plain(L.CorefMention(v, 0, 1)), P.convert_int32, number=0),
        Slot("CorefChain() representative_index", "scalar", int, lambda ctx: [0],
             lambda ctx, v: plain(L.CorefChain(0, [mention()], "New", v)),
             P.convert_optional_int32, number=0),
        Slot("Word.head setter", "scalar", int, lambda ctx: [1],
             set_attribute(lambda ctx: ctx["doc"].sentences[0].words[1], "head"),
             P.convert_optional_int32),
        Slot("Sentence.sentiment setter", "scalar", int, lambda ctx: [1],
             set_attribute(lambda ctx: ctx["doc"].sentences[0], "sentiment"),
             P.convert_optional_int32),
        Slot("Document.byte_offset", "scalar", int, lambda ctx: [1],
             lambda ctx, v: L.Document("aé b").byte_offset(v), P.convert_uint64, number=2),
        Slot("SentimentProcessor.classify_many batch_size", "scalar", int, lambda ctx: [1],
             lambda ctx, v: L.SentimentProcessor().classify_many([["a"]], v), P.convert_uint64),
        Slot("WordSequence index", "scalar", int, lambda ctx: [1],
             lambda ctx, v: plain(sentence_words(ctx)[v]), P.convert_view_index),
    ]
    for position in ("start", "stop", "step"):
        def make(v, position=position):
            return slice(*[v if p == position else None for p in ("start", "stop", "step")])

        table.append(Slot(
            f"WordSequence slice {position}", "scalar", int, lambda ctx: [1],
            lambda ctx, v, make=make: plain(sentence_words(ctx)[make(v)]),
            lambda v, make=make: slice_bound(make(v), v)))

    # Dictionary form: sentences and entries.
    entry = lambda i, text: {"id": i, "text": text}  # noqa: E731
    table += [
        Slot("Document.from_dict sentences", "sequence", list,
             lambda ctx: [[entry(1, "a")], [entry(1, "b"), entry(2, "c")], [entry(1, "d")]],
             lambda ctx, v: L.Document.from_dict(v).to_dict(), from_dict_sentences),
        Slot("Document.from_dict entries", "sequence", dict,
             lambda ctx: [entry(1, "a"), entry(2, "b"), entry(3, "c")],
             lambda ctx, v: L.Document.from_dict([v]).to_dict(),
             lambda v: from_dict_sentences([v])[0]),
    ]

    # The module's casters over other element types.
    table += [
        Slot("XLMRobertaTokenizer() scores", "sequence", float, lambda ctx: [0.0, 0.0, 0.0, -1.0],
             lambda ctx, v: L.XLMRobertaTokenizer(XLMR_VOCABULARY, v, [0, 0, 0, 0], 0
                                                  ).encode(["the"]).input_ids,
             sequence_of(P.convert_float32)),
        Slot("XLMRobertaTokenizer() precompiled_charsmap", "sequence", int,
             lambda ctx: [0, 0, 0, 0],
             lambda ctx, v: L.XLMRobertaTokenizer(XLMR_VOCABULARY, [0.0] * 4, v, 0
                                                  ).vocabulary_size,
             sequence_of(P.convert_uint8), number=0),
        Slot("ByteBPETokenizer() merges", "sequence", tuple,
             lambda ctx: [("t", "h"), ("h", "e"), ("t", "he")],
             lambda ctx, v: L.ByteBPETokenizer(BPE_VOCABULARY, v).tokenize("the"),
             sequence_of(pair_of(P.convert_str))),
        Slot("ByteBPETokenizer() merge pair", "sequence", str, lambda ctx: ["t", "h"],
             lambda ctx, v: L.ByteBPETokenizer(BPE_VOCABULARY, [v]).tokenize("the"),
             pair_of(P.convert_str)),
        Slot("Word.morphemes setter", "sequence", str, lambda ctx: ["Ne", "w", "!"],
             set_attribute(lambda ctx: ctx["doc"].sentences[0].words[0], "morphemes"),
             sequence_of(P.convert_str)),
        Slot("SentimentProcessor.classify_many sentences", "sequence", list,
             lambda ctx: [["a"], ["b", "c"], ["d"]],
             lambda ctx, v: L.SentimentProcessor().classify_many(v),
             sequence_of(sequence_of(P.convert_str))),
        Slot("Document() text", "scalar", str, lambda ctx: ["a b"],
             lambda ctx, v: plain(L.Document(v)), P.convert_str),
        Slot("ModelBundle() path", "scalar", str, lambda ctx: ["/nonexistent"],
             lambda ctx, v: L.ModelBundle(v), path_reference),
    ]
    return table


@dataclasses.dataclass
class Case:
    name: str
    slot: Slot
    make: Callable[[dict], object]


def cases() -> list[Case]:
    """Every slot with every odd object alone and, for a sequence slot, in
    place of each of its items (first, middle, last) in each container."""
    table = []
    for slot in slots():
        probe_ctx = slot.setup()
        good_items = slot.items(probe_ctx)
        names = list(odd_objects(slot.element, good_items[0], slot.number))
        positions = sorted({0, len(good_items) // 2, len(good_items) - 1})
        where = {0: "first", len(good_items) - 1: "last"}
        for odd in names:
            def alone(ctx, slot=slot, odd=odd):
                return odd_objects(slot.element, slot.items(ctx)[0], slot.number)[odd]()
            table.append(Case(f"{slot.name}: {odd}", slot, alone))
            if slot.kind != "sequence":
                continue
            for container in slot.containers:
                for position in positions:
                    def inside(ctx, slot=slot, odd=odd, container=container, position=position):
                        items = slot.items(ctx)
                        items[position] = odd_objects(slot.element, items[position],
                                                      slot.number)[odd]()
                        return container(items)
                    table.append(Case(
                        f"{slot.name}: {odd} {where.get(position, 'middle')} of a "
                        f"{container.__name__}", slot, inside))
    return table


def outcome(call):
    try:
        return {"value": call()}
    except Exception as error:  # noqa: BLE001 - the outcome is compared
        return {"error": type(error).__name__, "message": str(error)}


def run_case(case: Case) -> dict:
    ctx = case.slot.setup()
    value = case.make(ctx)
    got = outcome(lambda: case.slot.call(ctx, value))
    try:
        converted = case.slot.reference(value)
    except Exception as error:  # noqa: BLE001 - the expected outcome
        expected = {"error": type(error).__name__}
    else:
        expected = outcome(lambda: case.slot.call(ctx, converted))
    return {"got": got, "expected": expected}


def main():
    first = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    table = cases()
    print(json.dumps({"cases": len(table)}), flush=True)
    for index in range(first, len(table)):
        case = table[index]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            row = run_case(case)
        print(json.dumps({"index": index, "name": case.name, **row}, default=repr), flush=True)
    print(json.dumps({"done": True}), flush=True)

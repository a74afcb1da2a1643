"""Every integer position that Python code fills reads an object one way:
where only an int is taken (a "head" of Document.from_dict, the sentence of
a CorefMention, a chain's index, a word's head, a character offset), as
Python's int() reads it, a float excepted; where a sequence of ints is
taken as well (an "id" of from_dict, a mention's word positions), an object
with a length is read as that sequence, a str or bytes object is refused
(its length says nothing about the position it spells) and any other object
is read as int() reads it. So bytearray(b"12") and memoryview(b"12") are 12
where an int is taken and the sequence (49, 50) where a sequence is; before,
the "id" refused a bytearray that a word position read as a sequence.

An object whose len() raises TypeError has no length (a 0-d numpy array or
torch tensor, whose type has __len__ for the arrays that have one): it is
read as int() reads it there too, and where it is refused the error names
the argument.

A value that int() refuses is refused as the wrong type whatever class
int() raises (a NaN or an infinity is ValueError or OverflowError there),
as is an object with a length whose items cannot be read by index; what the
program's own __index__ raises reaches the caller as itself."""

import array
import decimal
import fractions

import numpy as np
import pytest
import torch

import _lintara as L


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """An object that int() converts through __int__ alone."""

    def __int__(self):
        return 12


class Unsized:
    """A type with __len__ whose instance has no length (as a 0-d array's),
    and whose int() is 12."""

    def __len__(self):
        raise TypeError("len() of an unsized object")

    def __index__(self):
        return 12


class UnsizedOnly:
    """As Unsized, but int() refuses it."""

    def __len__(self):
        raise TypeError("len() of an unsized object")


VALUES = {
    "int": 12, "True": True, "numpy int64": np.int64(12), "numpy uint8": np.uint8(12),
    "str": "12", "str with spaces": " 12 ", "bytes": b"12", "bytearray": bytearray(b"12"),
    "memoryview": memoryview(b"12"), "tuple": (2, 3), "list": [2, 3], "one-item list": [7],
    "three-item list": [1, 2, 3], "empty list": [], "list of str": ["2", "3"],
    "numpy array": np.array([2, 3]), "array.array": array.array("i", [2, 3]),
    "__index__ object": Index(12), "__int__ object": IntOnly(), "Decimal": decimal.Decimal(12),
    "Fraction": fractions.Fraction(12), "float": 12.0, "numpy float64": np.float64(12.0),
    "None-like object": object(), "dict": {1: 2, 3: 4}, "too large": 2 ** 31,
    "negative": -3,
    "0-d numpy int array": np.array(12), "0-d numpy float array": np.array(12.7),
    "0-d numpy str array": np.array("12"), "0-d numpy object array": np.array(None, dtype=object),
    "0-d numpy array too large": np.array(2 ** 40), "0-d numpy negative array": np.array(-3),
    "one-item numpy array": np.array([7]), "0-d torch tensor": torch.tensor(12),
    "unsized object": Unsized(), "unsized object int() refuses": UnsizedOnly(),
}


def length(value):
    """len(value), or None for an object without a length: its type has no
    __len__, or its len() raises TypeError."""
    if not hasattr(type(value), "__len__"):
        return None
    try:
        return len(value)
    except TypeError:
        return None


def int_reading(value):
    """('int', n) as an integer parameter reads the value (int(), a float
    refused), or ('refused', TypeError)."""
    if isinstance(value, float):
        return ("refused", TypeError)
    try:
        number = int(value)
    except (TypeError, ValueError):
        return ("refused", TypeError)
    if not -2 ** 31 <= number < 2 ** 31:
        return ("refused", TypeError)
    return ("int", number)


def position_reading(value, lengths):
    """The reading where a sequence of ints of one of `lengths` is taken as
    well: ('int', n), ('sequence', items), ('refused', error class)."""
    if isinstance(value, (str, bytes)):
        return ("refused", TypeError)
    if length(value) is not None:
        if len(value) not in lengths:
            return ("refused", ValueError)
        if isinstance(value, dict):
            # Items are read by index, which a mapping refuses.
            return ("refused", TypeError)
        items = [int_reading(value[index]) for index in range(len(value))]
        if any(kind == "refused" for kind, _ in items):
            return ("refused", TypeError)
        return ("sequence", tuple(number for _, number in items))
    return int_reading(value)


def from_dict_id(value):
    reading = position_reading(value, (1, 2))
    if reading[0] == "sequence" and len(reading[1]) == 2:
        first, last = reading[1]
        words = [{"id": i, "text": "w"} for i in range(first, last + 1)] if 0 < first < last < 60 else []
        doc = L.Document.from_dict([[{"id": value, "text": "ab"}, *words]])
    else:
        doc = L.Document.from_dict([[{"id": value, "text": "a"}]])
    token_id = doc.sentences[0].tokens[0].id
    return token_id


def expected_id(reading):
    kind, read = reading
    return read if kind == "sequence" else (read,)


def word_position(value):
    return L.CorefMention(0, value, 1).start_word


def expected_word_position(reading):
    kind, read = reading
    return read if kind == "sequence" else read


def head(value):
    return L.Document.from_dict([[{"id": 1, "text": "a", "head": value}]]).sentences[0].words[0].head


def word_head_setter(value):
    word = L.Document.from_dict([[{"id": 1, "text": "a"}]]).sentences[0].words[0]
    word.head = value
    return word.head


# name -> (read(value), reading of a value, expected result of a reading)
POSITIONS = {
    "from_dict id": (from_dict_id, lambda v: position_reading(v, (1, 2)), expected_id),
    "CorefMention start_word": (word_position, lambda v: position_reading(v, (2,)),
                                expected_word_position),
    "CorefMention end_word": (lambda v: L.CorefMention(0, 1, v).end_word,
                              lambda v: position_reading(v, (2,)), expected_word_position),
    "from_dict head": (head, int_reading, lambda reading: reading[1]),
    "CorefMention sentence": (lambda v: L.CorefMention(v, 0, 1).sentence, int_reading,
                              lambda reading: reading[1]),
    "CorefChain index": (lambda v: L.CorefChain(v, [], "a").index, int_reading,
                         lambda reading: reading[1]),
    "Word.head setter": (word_head_setter, int_reading, lambda reading: reading[1]),
}


def numbers(reading):
    return reading[1] if reading[0] == "sequence" else [reading[1]]


# Positions whose values are checked to be at least 0 once read (a negative
# id or sentence is ValueError).
NON_NEGATIVE = ("CorefMention sentence", "CorefChain index", "from_dict id")


@pytest.mark.parametrize("position", list(POSITIONS))
def test_every_integer_position_reads_an_object_one_way(position):
    read, reading_of, expected = POSITIONS[position]
    wrong = []
    for name, value in VALUES.items():
        reading = reading_of(value)
        if position in NON_NEGATIVE and reading[0] != "refused" and min(numbers(reading)) < 0:
            reading = ("refused", ValueError)
        try:
            got = ("read", read(value))
        except Exception as raised:  # noqa: BLE001 - compared below
            got = ("raised", type(raised))
        want = ("raised", reading[1]) if reading[0] == "refused" else ("read", expected(reading))
        if got != want:
            wrong.append((name, got, want))
    assert wrong == []


# Objects without a length that int() reads or refuses, given where a
# sequence is taken as well: the position read, or the refusal's message,
# which names the argument (before, a 0-d array's len() raised "len() of
# unsized object", naming none).
UNSIZED = {"0-d numpy array": (np.array(3), 3), "0-d torch tensor": (torch.tensor(3), 3),
           "0-d numpy array too large": (np.array(2 ** 40), "hold ints in the signed 32-bit range"),
           "unsized object int() refuses": (UnsizedOnly(), "must be an int or a")}
UNSIZED_POSITIONS = {
    "from_dict id": (lambda v: from_dict_id(v)[0], "an id "),
    "CorefMention start_word": (word_position, "a word position "),
    "CorefMention end_word": (lambda v: L.CorefMention(0, 0, v).end_word, "a word position "),
}


@pytest.mark.parametrize("position", list(UNSIZED_POSITIONS))
@pytest.mark.parametrize("value", list(UNSIZED))
def test_an_object_without_a_length_is_an_int_or_refused_by_name(position, value):
    read, name = UNSIZED_POSITIONS[position]
    given, expected = UNSIZED[value]
    if isinstance(expected, int):
        assert read(given) == expected
    else:
        with pytest.raises(TypeError) as raised:
            read(given)
        assert str(raised.value).startswith(name) and expected in str(raised.value)


# Values that int() refuses with another class than TypeError (ValueError,
# OverflowError, torch's RuntimeError), and objects with a length whose
# items cannot be read by index. Before, each gave the refusal's own
# exception, naming no argument: "cannot convert float NaN to integer",
# "invalid indexing of 0-dim memory", "dict is not a sequence".
REFUSED = {
    "NaN in a 0-d numpy array": lambda: np.array(float("nan")),
    "infinity in a 0-d numpy array": lambda: np.array(float("inf")),
    "NaN in a 0-d tensor": lambda: torch.tensor(float("nan")),
    "infinity in a 0-d tensor": lambda: torch.tensor(float("-inf")),
    "numpy.float32 NaN": lambda: np.float32("nan"),
    "numpy.float32 infinity": lambda: np.float32("inf"),
    "Decimal Infinity": lambda: decimal.Decimal("Infinity"),
    "Decimal NaN": lambda: decimal.Decimal("NaN"),
    "numpy.array('abc')": lambda: np.array("abc"),
    "0-d complex tensor": lambda: torch.tensor(1 + 2j),
    "0-d memoryview": lambda: memoryview(np.array(5)),
    "dict": lambda: {0: 1, 1: 2},
}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    from fixtures.coref_bundles import coref_model, write_coref
    from fixtures.transformer_packages import SMALL_VOCABULARY
    from test_coref import encoder_package

    coref = tmp_path_factory.mktemp("coref") / "coref"
    write_coref(coref, *coref_model(seed=6), encoder_package())
    return {"encoder": L.TransformerEncoder(encoder_package(), SMALL_VOCABULARY),
            "coref": L.CorefPlan(coref)}


def one_word():
    return L.Document.from_dict([[{"id": 1, "text": "a"}]])


XLMR = (["<unk>", "<s>", "</s>", "\u2581a"], [0.0] * 4, [0, 0, 0, 0])
BINDING = "incompatible function arguments"

# Every entry point that takes an id or a word position (a character, word,
# sentence, chain or subword position), a sequence's item among them:
# name -> (call with the value, the start of its refusal's message).
ENTRY_POINTS = {
    "from_dict id": (lambda m, v: L.Document.from_dict([[{"id": v, "text": "a"}]]), "an id "),
    "from_dict id pair item": (
        lambda m, v: L.Document.from_dict([[{"id": (1, v), "text": "ab"}]]), "an id "),
    "from_dict head": (
        lambda m, v: L.Document.from_dict([[{"id": 1, "text": "a", "head": v}]]), "head "),
    "from_dict start_char": (
        lambda m, v: L.Document.from_dict([[{"id": 1, "text": "a", "start_char": v}]]),
        "start_char "),
    "from_dict end_char": (
        lambda m, v: L.Document.from_dict([[{"id": 1, "text": "a", "end_char": v}]]), "end_char "),
    "CorefMention start_word": (lambda m, v: L.CorefMention(0, v, 1), "a word position "),
    "CorefMention end_word": (lambda m, v: L.CorefMention(0, 0, v), "a word position "),
    "CorefMention word position pair item": (
        lambda m, v: L.CorefMention(0, (1, v), (1, 1)), "a word position "),
    "CorefMention sentence": (lambda m, v: L.CorefMention(v, 0, 1), BINDING),
    "CorefChain index": (lambda m, v: L.CorefChain(v, [], "a"), BINDING),
    "CorefChain representative_index": (lambda m, v: L.CorefChain(0, [], "a", v), BINDING),
    "Word.head setter": (lambda m, v: setattr(one_word().sentences[0].words[0], "head", v), BINDING),
    "Document.byte_offset": (lambda m, v: L.Document("ab").byte_offset(v), BINDING),
    "WordSequence index": (lambda m, v: one_word().sentences[0].words[v], BINDING),
    "SentenceSequence index": (lambda m, v: one_word().sentences[v], BINDING),
    "XLMRobertaTokenizer unknown_id": (lambda m, v: L.XLMRobertaTokenizer(*XLMR, v), BINDING),
    "TransformerEncoder.encode_ids input id": (
        lambda m, v: m["encoder"].encode_ids([2, v, 3]), BINDING),
    "TransformerEncoder.encode_ids attention mask item": (
        lambda m, v: m["encoder"].encode_ids([2, 12, 3], [1, v, 1]), BINDING),
    "CorefPlan.resolve sentence id": (lambda m, v: m["coref"].resolve(["a", "b"], [0, v]), BINDING),
}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_a_value_int_refuses_is_a_type_error_naming_the_argument(models, entry):
    """Whatever class int() (or reading an item by index) refuses a value
    with, the call raises TypeError, with the module's message that names
    the id or the position, or the binding layer's refusal of an argument.
    Where a word position is taken, a value whose len() is not 2 (a 0-d
    memoryview has a length of 1) is refused by its length (ValueError)."""
    call, message = ENTRY_POINTS[entry]
    wrong = []
    for name, make in REFUSED.items():
        value = make()
        expected = (TypeError, message)
        if message == "a word position " and "pair item" not in entry and length(value) not in (None, 2):
            expected = (ValueError, "a zero-anaphora word position must contain two integers")
        try:
            call(models, value)
            got = None
        except Exception as raised:  # noqa: BLE001 - compared below
            got = (type(raised), str(raised))
        if got is None or got[0] is not expected[0] or expected[1] not in got[1] or (
                expected[1] != BINDING and not got[1].startswith(expected[1])):
            wrong.append((name, got, expected))
    assert wrong == []


class Raising:
    """An int through __index__ that raises `error` (the program's own
    code), and one whose __index__ returns what int() refuses."""

    def __init__(self, error=None):
        self.error = error

    def __index__(self):
        if self.error is not None:
            raise self.error
        return 2.5


@pytest.mark.parametrize("entry", ["from_dict id", "from_dict head", "CorefMention start_word",
                                   "CorefMention sentence", "TransformerEncoder.encode_ids input id"])
def test_what_the_programs_own_code_raises_stays_itself(models, entry):
    """The program's own __index__ raising ValueError or OverflowError is no
    refusal of int()'s: the call raises that very exception. An __index__
    that returns a float is refused as any value int() refuses."""
    call, message = ENTRY_POINTS[entry]
    for error in (ValueError("own"), OverflowError("own"), RuntimeError("own")):
        with pytest.raises(type(error)) as raised:
            call(models, Raising(error))
        assert raised.value is error
    with pytest.raises(TypeError, match=message):
        call(models, Raising())


# Values that float() refuses with another class than TypeError, given as
# an item of a sequence of floats (before: "cannot convert signaling NaN to
# float", "int too large to convert to float", "could not convert string to
# float").
@pytest.mark.parametrize("value", [decimal.Decimal("sNaN"), Index(10 ** 400), np.array("abc")],
                         ids=["Decimal sNaN", "__index__ beyond a float", "numpy.array('abc')"])
def test_a_value_float_refuses_is_a_type_error(value):
    vocabulary, scores, charsmap = XLMR
    with pytest.raises(TypeError, match=BINDING):
        L.XLMRobertaTokenizer(vocabulary, [0.0, value, 0.0, 0.0], charsmap, 0)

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
the argument."""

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

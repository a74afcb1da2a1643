"""Document.from_dict, to_dict and the text forms of documents, sentences,
tokens and words."""

import json
import sys
from collections import OrderedDict
from collections.abc import Sequence

import pytest

import _lintara
import _lintara_probe
from sample_docs import sample_document

from_dict = _lintara.Document.from_dict


def one(entry):
    """A document of one sentence holding the single entry."""
    return from_dict([[entry]])


def records(tokens, empty_words=()):
    """A document over the empty text, built straight from input records (so
    nothing passes through the import): `tokens` are (first, last, text,
    words, token fields) with words a list of word dicts; spaces_after is one
    space unless the fields say otherwise."""
    sentence = dict(tokens=[{"spaces_after": " ", **fields, "id": (first, last), "text": text,
                             "words": words}
                            for first, last, text, words, fields in tokens],
                    empty_words=list(empty_words))
    return _lintara_probe.make_document("", [sentence])


def ids(doc):
    return [entry["id"] for sentence in doc.to_dict() for entry in sentence]


def roundtrip(doc, text=None):
    return from_dict(doc.to_dict(), text)


# Import ----------------------------------------------------------------------

def test_single_word_with_space_after_no():
    doc = one({"id": 1, "text": "Hi", "misc": "SpaceAfter=No"})
    token = doc.sentences[0].tokens[0]
    assert (token.text, token.spaces_before, token.spaces_after) == ("Hi", "", "")
    assert token.misc is None and token.words[0].misc is None
    assert doc.text == ""
    assert doc.sentences[0].text == "Hi"


@pytest.mark.parametrize("misc, before, after, left", [
    ("A=1||SpacesAfter=\\s\\s|B=2", "", "  ", "A=1|B=2"),
    ("SpaceAfter=No|SpaceAfter=Yes", "", " ", None),
    ("SpaceAfter=Yes|SpaceAfter=No~", "", "", None),
    ("SpaceAfter=\\s\\n", "", " \n", None),
    ("SpacesBefore=\\t|SpacesAfter=\\n\\r\\p\\\\\\u00A0", "\t", "\n\r|\\\u00a0", None),
    # The characters a line has no place for, and NUL, by code point.
    ("SpacesBefore=\\u000B\\u000C|SpacesAfter=\\u001C\\u001D\\u001E\\u0085\\u2028\\u2029\\u0000",
     "\x0b\x0c", "\x1c\x1d\x1e\x85\u2028\u2029\x00", None),
    # Sequences that are not escapes are copied byte by byte: lower-case
    # digits, code points written as they are, a short one, an escaped
    # backslash.
    ("SpacesAfter=a\\qb\\u00a0\\", "", "a\\qb\\u00a0\\", None),
    ("SpacesAfter=\\u000b\\u0041\\u3000\\u000", "", "\\u000b\\u0041\\u3000\\u000", None),
    ("SpacesAfter=\\\\u2028", "", "\\u2028", None),
    ("SpacesBefore=x=y|Z=1", "x=y", " ", "Z=1"),
    ("CorrectSpaceAfter=No|SpaceAfterX=1", "", " ", "CorrectSpaceAfter=No|SpaceAfterX=1"),
    ("|", "", " ", None),
    ("", "", " ", None),
    ("_", "", " ", None),
])
def test_misc_spacing_is_folded_into_the_token(misc, before, after, left):
    token = one({"id": 1, "text": "a", "misc": misc}).sentences[0].tokens[0]
    assert (token.spaces_before, token.spaces_after) == (before, after)
    assert token.misc == left
    assert token.words[0].misc == left


def test_misc_spacing_wins_over_spacing_keys():
    token = one({"id": 1, "text": "a", "misc": "SpaceAfter=No", "spaces_after": "\t",
                 "spaces_before": "  "}).sentences[0].tokens[0]
    assert (token.spaces_before, token.spaces_after) == ("  ", "")
    token = one({"id": 1, "text": "a", "spaces_after": "\t"}).sentences[0].tokens[0]
    assert token.spaces_after == "\t"


def test_multi_word_tokens():
    doc = from_dict([[
        {"id": (1, 2), "text": "du", "misc": "SpaceAfter=No", "lemma": "ignored"},
        {"id": 1, "text": "de", "lemma": "de", "ner": "ignored", "misc": "SpaceAfter=No"},
        {"id": 2, "text": "le", "lemma": "le"},
        {"id": 3, "text": "x"},
    ]])
    du, x = doc.sentences[0].tokens
    assert (du.text, du.id, du.spaces_after, du.misc) == ("du", (1, 2), "", None)
    assert [(w.id, w.text, w.lemma) for w in du.words] == [(1, "de", "de"), (2, "le", "le")]
    assert du.ner is None
    # The words of a multi-word token keep their MISC as it is.
    assert du.words[0].misc == "SpaceAfter=No"
    assert (x.id, [w.text for w in x.words]) == ((3,), ["x"])


def test_ids_as_lists_after_json():
    doc = from_dict(json.loads(
        '[[{"id": [0, 1], "text": "e0"}, {"id": [1, 2], "text": "du"}, {"id": 1, "text": "de"},'
        ' {"id": [2], "text": "le"}, {"id": [2, 1], "text": "e"}, {"id": [3], "text": "x"}]]'))
    sentence = doc.sentences[0]
    assert [t.id for t in sentence.tokens] == [(1, 2), (3,)]
    assert [w.id for w in sentence.all_words] == [(0, 1), 1, 2, (2, 1), 3]


@pytest.mark.parametrize("value, id", [
    ([7], (7,)), ((7,), (7,)), (True, (1,)), (["7"], (7,)), (7, (7,)),
])
def test_single_ids(value, id):
    assert one({"id": value, "text": "a"}).sentences[0].tokens[0].id == id


@pytest.mark.parametrize("entry, error, message", [
    ({"text": "a"}, ValueError, "every token entry must contain an id"),
    ({"id": None, "text": "a"}, ValueError, "every token entry must contain an id"),
    ({"id": [], "text": "a"}, ValueError, "an id must be an int or a one/two-element sequence"),
    ({"id": [1, 2, 3], "text": "a"}, ValueError,
     "an id must be an int or a one/two-element sequence"),
    # A string id would be read by its length: "12" as the range 1-2.
    ({"id": "12", "text": "a"}, TypeError,
     "an id must be an int or a one/two-element sequence, not a string"),
    ({"id": "1", "text": "a"}, TypeError, "not a string"),
    ({"id": b"12", "text": "a"}, TypeError, "not a string"),
    ({"id": 1.0, "text": "a"}, TypeError, None),
    ({"id": [1.0], "text": "a"}, TypeError, "an id must hold ints in the signed 32-bit range"),
    ({"id": 2**31, "text": "a"}, TypeError, "an id must hold ints in the signed 32-bit range"),
    ({"id": (1, 2**40), "text": "a"}, TypeError, "an id must hold ints in the signed 32-bit range"),
])
def test_bad_ids(entry, error, message):
    with pytest.raises(error) as caught:
        one(entry)
    if message is not None:
        assert message in str(caught.value)


def test_underscore_and_none_leave_fields_unset():
    fields = ("lemma", "upos", "xpos", "feats", "deprel", "deps", "misc")
    word = one({"id": 1, "text": "_", "head": "_", **{f: "_" for f in fields}}
               ).sentences[0].words[0]
    assert word.text == "_"
    assert word.head is None
    assert [getattr(word, f) for f in fields] == [None] * len(fields)
    word = one({"id": 1, "text": "a", "head": None, **{f: None for f in fields}}
               ).sentences[0].words[0]
    assert word.head is None
    assert [getattr(word, f) for f in fields] == [None] * len(fields)


def test_entry_without_text_is_refused():
    with pytest.raises(ValueError, match="^a token must have non-empty text$"):
        one({"id": 1})


@pytest.mark.parametrize("head, stored", [(0, 0), (3, 3), ("3", 3), (True, 1), ("_", None)])
def test_head(head, stored):
    assert one({"id": 1, "text": "a", "head": head}).sentences[0].words[0].head == stored


def test_head_refuses_the_mark_of_an_absent_head():
    with pytest.raises(ValueError, match="^head out of range: -2147483648$"):
        one({"id": 1, "text": "a", "head": -2**31})


@pytest.mark.parametrize("key, value, error, message", [
    # Other values name their key too, never the binding layer's bare cast error.
    ("head", "x", TypeError, 'head must be "_" or an int in the signed 32-bit range'), ("head", 1.5, TypeError, 'head must be "_" or an int in the signed 32-bit range'),
    ("head", 2**31, TypeError, 'head must be "_" or an int in the signed 32-bit range'),
    ("manual_expansion", 1, TypeError, "manual_expansion must be True or False"),
    ("manual_expansion", "True", TypeError, "manual_expansion must be True or False"),
    ("start_char", 1.0, TypeError, "start_char must be an int"),
    ("end_char", "x", TypeError, "end_char must be an int"),
    # Text values name their key.
    ("text", 5, TypeError, "text must be a string or None"),
    ("lemma", 5, TypeError, "lemma must be a string or None"),
    ("multi_ner", [1], TypeError, "multi_ner must be a string or a sequence of strings"),
    ("multi_ner", 5, TypeError, "multi_ner must be a string or a sequence of strings"),
    ("morphemes", b"ab", TypeError, "morphemes must be a string or a sequence of strings"),
])
def test_values_that_do_not_convert(key, value, error, message):
    with pytest.raises(error) as caught:
        one({"id": 1, "text": "a", key: value})
    if message is not None:
        assert str(caught.value) == message


def test_lists_flags_and_tags():
    doc = one({"id": 1, "text": "Ann", "ner": "S-PER", "multi_ner": "B-PER",
               "morphemes": ("An", "n"), "manual_expansion": True, "coref_chains": [1],
               "unknown": object()})
    token = doc.sentences[0].tokens[0]
    assert (token.ner, token.multi_ner, token.manual_expansion) == ("S-PER", ["B-PER"], True)
    assert token.words[0].morphemes == ["An", "n"]
    assert token.words[0].manual_expansion is True
    assert [(e.text, e.type) for e in doc.ents] == [("Ann", "PER")]
    token = one({"id": 1, "text": "a", "multi_ner": ["a", "b"], "manual_expansion": False}
                ).sentences[0].tokens[0]
    assert (token.multi_ner, token.manual_expansion) == (["a", "b"], False)


@pytest.mark.parametrize("value, stored", [
    (0, 0), (5, 5), ("5", 5), (2**31 - 1, 2**31 - 1),
])
def test_offsets(value, stored):
    token = one({"id": 1, "text": "a", "start_char": value, "end_char": value}
                ).sentences[0].tokens[0]
    assert (token.start_char, token.end_char) == (stored, stored)
    assert token.words[0].start_char == stored


@pytest.fixture
def default_digit_limit():
    """The interpreter's default limit on the digits of an int turned into
    text, whatever the environment set."""
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    yield
    sys.set_int_max_str_digits(before)


@pytest.mark.parametrize("key", ["start_char", "end_char"])
@pytest.mark.parametrize("value, error, message", [
    (-1, ValueError, "{} cannot be negative"),
    (-2**70, ValueError, "{} cannot be negative"),
    # The document stores offsets in 32 bits; larger ones are refused
    # rather than cut down to their low bits.
    (2**31, OverflowError, "{} is too large: 2147483648"),
    (2**32 + 3, OverflowError, "{} is too large: 4294967299"),
    (2**70, OverflowError, "{} is too large: " + str(2**70)),
    # More digits than the interpreter turns into text (4,300 by default):
    # still too large, named by its size (not the interpreter's ValueError
    # about converting it to text).
    pytest.param(10**5000, OverflowError, "{} is too large: an int of 16610 bits",
                 id="10**5000"),
    pytest.param(-10**5000, ValueError, "{} cannot be negative", id="-10**5000"),
])
def test_bad_offsets(key, value, error, message, default_digit_limit):
    for entry in ({"id": 1, "text": "a", key: value},
                  {"id": (1, 2), "text": "ab", key: value}):
        with pytest.raises(error) as caught:
            from_dict([[entry, {"id": 1, "text": "a"}, {"id": 2, "text": "b"}]])
        assert str(caught.value) == message.format(key)


@pytest.mark.parametrize("sentences, error, message", [
    (5, TypeError, None),
    ({"a": 1}, TypeError, None),
    (iter([]), TypeError, None),
    (["not a sentence"], ValueError, "each document sentence must be a sequence"),
    ([5], ValueError, "each document sentence must be a sequence"),
    ([[[1]]], ValueError, "each sentence entry must be a dictionary"),
    ([b"ab"], ValueError, "each sentence entry must be a dictionary"),
    ([[{"id": 0, "text": "a"}]], ValueError, "a token has an invalid ID range"),
    ([[{"id": (1, 1), "text": ""}]], ValueError,
     "an empty word requires a nonnegative ID, positive empty index, and non-empty text;"
     " got id=1, empty_index=1, text_size=0"),
    ([[{"id": 1, "text": "a"}, {"id": (1, 1), "text": "e"}, {"id": (1, 1), "text": "f"}]],
     ValueError, "an empty word ID is duplicated within a sentence"),
    ([[{"id": (3, 0), "text": "e"}]], ValueError, "empty_index=0"),
])
def test_import_errors(sentences, error, message):
    with pytest.raises(error) as caught:
        from_dict(sentences)
    if message is not None:
        assert message in str(caught.value)


def test_document_text_and_sentence_containers():
    doc = from_dict(([OrderedDict(id=1, text="Hi", start_char=0, end_char=2),
                      {"id": 2, "text": "!", "start_char": 2, "end_char": 3}],), text="Hi!")
    assert doc.text == "Hi!"
    assert doc.sentences[0].tokens[0].spaces_after == ""  # derived from the text
    assert from_dict([]).to_dict() == []
    assert from_dict(sentences=[[]], text=None).to_dict() == [[]]
    with pytest.raises(TypeError, match="^text must be a string or None$"):
        from_dict([], text=b"Hi")


# Multi-word tokens are filled exactly by their words, or have none.

@pytest.mark.parametrize("entries, range_text", [
    ([((1, 2), "du"), (1, "de")], "1-2"),
    ([((1, 2), "du"), (1, "de"), (3, "x")], "1-2"),
    ([((1, 3), "dul"), (1, "de"), (3, "x")], "1-3"),
    ([((2, 3), "du"), (1, "de")], "2-3"),
    ([((2, 4), "dul"), (3, "u")], "2-4"),
    ([(1, "a"), ((2, 3), "du"), (2, "de"), ((3, 4), "le")], "2-3"),
    ([((1, 2), "du"), ((3, 4), "au"), (3, "a")], "3-4"),
])
def test_unfilled_multi_word_tokens_are_refused(entries, range_text):
    sentence = [{"id": id, "text": text} for id, text in entries]
    with pytest.raises(ValueError) as caught:
        from_dict([sentence])
    assert str(caught.value) == (
        "the words of a multi-word token must fill its ID range exactly: " + range_text)


@pytest.mark.parametrize("entries, tokens", [
    ([((1, 2), "du")], [((1, 2), [])]),
    ([((1, 2), "du"), (3, "x")], [((1, 2), []), ((3,), [3])]),
    ([((1, 2), "du"), (1, "de"), (2, "le"), ((3, 4), "au")], [((1, 2), [1, 2]), ((3, 4), [])]),
    ([((1, 2), "du"), ((3, 4), "au"), (3, "a"), (4, "b")], [((1, 2), []), ((3, 4), [3, 4])]),
    ([((1, 2), "du"), ((2, 1), "e")], [((1, 2), [])]),
])
def test_multi_word_tokens_without_words_are_kept(entries, tokens):
    doc = from_dict([[{"id": id, "text": text} for id, text in entries]])
    assert [(t.id, [w.id for w in t.words]) for t in doc.sentences[0].tokens] == tokens
    assert roundtrip(doc).to_dict() == doc.to_dict()


def test_untrusted_lengths_reserve_nothing():
    class Claims(Sequence):
        """A sequence whose length claims far more items than it yields."""

        def __init__(self, items):
            self.items = items

        def __len__(self):
            return 2**40

        def __getitem__(self, index):
            return self.items[index]

    sentence = [{"id": 1, "text": "a"}]
    doc = from_dict(Claims([sentence, Claims(sentence)]))
    assert [[t.text for t in s.tokens] for s in doc.sentences] == [["a"], ["a"]]


def test_empty_words_inside_a_multi_word_token():
    doc = from_dict([[
        {"id": (1, 3), "text": "abc"}, {"id": 1, "text": "a"}, {"id": (1, 1), "text": "e"},
        {"id": 2, "text": "b"}, {"id": (2, 5), "text": "f"}, {"id": 3, "text": "c"},
    ]])
    sentence = doc.sentences[0]
    assert [w.id for w in sentence.tokens[0].words] == [1, 2, 3]
    assert [w.id for w in sentence.empty_words] == [(1, 1), (2, 5)]


# Empty-word ids are pairs like multi-word-token ranges: a pair (a, b) with
# a < b is a range only where a range can start, after the last word read.

@pytest.mark.parametrize("entries, tokens, empties", [
    ([((0, 1), "e"), (1, "a")], [(1,)], [(0, 1)]),
    ([(1, "a"), ((1, 2), "e"), (2, "b")], [(1,), (2,)], [(1, 2)]),
    ([(1, "a"), (2, "b"), ((1, 7), "e")], [(1,), (2,)], [(1, 7)]),
    ([((1, 2), "du"), (1, "de"), (2, "le")], [(1, 2)], []),
    ([(1, "a"), ((2, 3), "du"), (2, "de"), (3, "le")], [(1,), (2, 3)], []),
    ([(1, "a"), ((1, 1), "e"), ((2, 3), "du"), (2, "de"), (3, "le")], [(1,), (2, 3)],
     [(1, 1)]),
    ([(1, "a"), ((3, 1), "e")], [(1,)], [(3, 1)]),
    ([(1, "a"), (2, "b"), ((2, 2), "e")], [(1,), (2,)], [(2, 2)]),
])
def test_pairs_read_as_ranges_or_empty_words(entries, tokens, empties):
    doc = from_dict([[{"id": id, "text": text} for id, text in entries]])
    assert [t.id for t in doc.sentences[0].tokens] == tokens
    assert [w.id for w in doc.sentences[0].empty_words] == empties


# Export ----------------------------------------------------------------------

def test_word_entry_keys_in_order():
    word = dict(id=1, text="Ann", lemma="Ann", upos="PROPN", xpos="NNP", feats="Number=Sing",
                head=0, deprel="root", deps="0:root", misc="Foo=1", start_char=0, end_char=3,
                manual_expansion=False, morphemes=["An", "n"])
    doc = records([(1, 1, "Ann", [word],
                    dict(ner="S-PER", multi_ner=["S-PER", "O"], spaces_after=""))])
    [entry] = doc.to_dict()[0]
    assert list(entry.items()) == [
        ("id", 1), ("text", "Ann"), ("lemma", "Ann"), ("upos", "PROPN"), ("xpos", "NNP"),
        ("feats", "Number=Sing"), ("head", 0), ("deprel", "root"), ("deps", "0:root"),
        ("misc", "Foo=1|SpaceAfter=No"), ("start_char", 0), ("end_char", 3),
        ("manual_expansion", False), ("ner", "S-PER"), ("multi_ner", ["S-PER", "O"]),
        ("morphemes", ["An", "n"]),
    ]
    # The word alone carries neither the token's tags nor its spacing.
    word_entry = doc.sentences[0].words[0].to_dict()
    assert "ner" not in word_entry and "multi_ner" not in word_entry
    assert word_entry["misc"] == "Foo=1"
    assert doc.sentences[0].tokens[0].to_dict() == [entry]


def test_spacing_misc_of_a_word_without_misc_goes_last():
    doc = records([(1, 1, "a", [dict(id=1, text="a", start_char=0, end_char=1)],
                    dict(spaces_after=""))])
    [entry] = doc.to_dict()[0]
    assert list(entry.items()) == [("id", 1), ("text", "a"), ("start_char", 0),
                                   ("end_char", 1), ("misc", "SpaceAfter=No")]


@pytest.mark.parametrize("misc, before, after, written", [
    (None, "", " ", None),
    (None, "", "", "SpaceAfter=No"),
    ("Foo=1|Bar=2", "", "", "Bar=2|Foo=1|SpaceAfter=No"),
    ("Foo=1|Bar=2", "", " ", "Foo=1|Bar=2"),
    (None, "  ", "\n", "SpacesAfter=\\n|SpacesBefore=\\s\\s"),
    (None, "", "\t\u00a0", "SpacesAfter=\\t\\u00A0"),
    (None, "\x0b", "\x85\u2028", "SpacesAfter=\\u0085\\u2028|SpacesBefore=\\u000B"),
    ("Z=1", "", "\x00\x0c\x1c\x1d\x1e\u2029 ",
     "SpacesAfter=\\u0000\\u000C\\u001C\\u001D\\u001E\\u2029\\s|Z=1"),
    (None, "", "a|b\\c\r", "SpacesAfter=a\\pb\\\\c\\r"),
    ("Z=1", "\t", "  ", "SpacesAfter=\\s\\s|SpacesBefore=\\t|Z=1"),
    ("|A=1||", "", " ", "A=1"),
    ("||", "", " ", None),
    ("", "", " ", None),
    ("", "", "", "SpaceAfter=No"),
])
def test_misc_composition(misc, before, after, written):
    fields = dict(spaces_before=before, spaces_after=after)
    word = dict(id=1, text="a") if misc is None else dict(id=1, text="a", misc=misc)
    doc = records([(1, 1, "a", [word], dict(fields, misc=misc)),
                   (2, 3, "bc", [dict(id=2, text="b"), dict(id=3, text="c")],
                    dict(fields, misc=misc))])
    single, multi, first, second = doc.to_dict()[0]
    # Where nothing is composed, a word entry shows its MISC as stored.
    assert single.get("misc") == (misc if written is None else written)
    assert multi.get("misc") == written
    assert "misc" not in first and "misc" not in second
    # The import reads the spacing back exactly.
    again = roundtrip(doc).sentences[0].tokens
    for token in again:
        assert (token.spaces_before, token.spaces_after) == (before, after)


def test_stored_space_after_no_passes_through_and_becomes_spacing():
    doc = records([(1, 1, "a", [dict(id=1, text="a", misc="SpaceAfter=No")],
                    dict(misc="SpaceAfter=No", spaces_after=" "))])
    assert doc.to_dict()[0][0]["misc"] == "SpaceAfter=No"
    token = roundtrip(doc).sentences[0].tokens[0]
    assert (token.spaces_after, token.misc) == ("", None)


def test_multi_word_token_entries():
    doc = records([(1, 2, "du", [dict(id=1, text="de", lemma="de"), dict(id=2, text="le")],
                    dict(misc="Foo=1", ner="O", multi_ner=["O"], start_char=0, end_char=2,
                         manual_expansion=True, spaces_after=""))])
    entries = doc.to_dict()[0]
    assert [list(e.items()) for e in entries] == [
        [("id", (1, 2)), ("text", "du"), ("misc", "Foo=1|SpaceAfter=No"), ("ner", "O"),
         ("multi_ner", ["O"]), ("start_char", 0), ("end_char", 2), ("manual_expansion", True)],
        [("id", 1), ("text", "de"), ("lemma", "de")],
        [("id", 2), ("text", "le")],
    ]
    assert doc.sentences[0].tokens[0].to_dict() == entries
    # A multi-word token without words writes its own entry only.
    empty = records([(1, 2, "du", [], {})])
    assert empty.to_dict() == [[{"id": (1, 2), "text": "du"}]]
    assert records([(1, 1, "a", [], {})]).to_dict() == [[]]


def test_empty_words_are_written_in_conll_order():
    # Added out of order; 2.1 and 2.2 fall inside the multi-word token 2-3.
    doc = records(
        [(1, 1, "a", [dict(id=1, text="a")], {}),
         (2, 3, "bc", [dict(id=2, text="b"), dict(id=3, text="c")], {}),
         (4, 4, "d", [dict(id=4, text="d")], {})],
        empty_words=[dict(id=4, empty_index=1, text="e41"),
                     dict(id=2, empty_index=2, text="e22", misc="Foo=1"),
                     dict(id=0, empty_index=3, text="e03"),
                     dict(id=3, empty_index=1, text="e31"),
                     dict(id=2, empty_index=1, text="e21"),
                     dict(id=0, empty_index=1, text="e01")])
    assert ids(doc) == [(0, 1), (0, 3), 1, (2, 3), 2, (2, 1), (2, 2), 3, (3, 1), 4, (4, 1)]
    entries = {entry["text"]: entry for entry in doc.to_dict()[0]}
    assert entries["e22"] == {"id": (2, 2), "text": "e22", "misc": "Foo=1"}
    # The export reads back as the same document: 0.3 and 2.2 stay empty
    # words although their pairs look like ranges.
    again = roundtrip(doc)
    assert again.to_dict() == doc.to_dict()
    assert [t.id for t in again.sentences[0].tokens] == [(1,), (2, 3), (4,)]
    assert len(again.sentences[0].empty_words) == 6


def test_roundtrip_of_an_annotated_document():
    doc = sample_document()
    doc.sentences[1].tokens[0].multi_ner = ["O", "O"]
    doc.iter_words()[0].morphemes = ["Dog", "s"]
    again = roundtrip(doc, doc.text)
    assert again.to_dict() == doc.to_dict()
    assert again.text == doc.text
    assert [s.text for s in again.sentences] == [s.text for s in doc.sentences]
    assert [(e.text, e.type, e.start_char) for e in again.ents] == [
        (e.text, e.type, e.start_char) for e in doc.ents]
    assert [t.spaces_after for t in again.iter_tokens()] == [
        t.spaces_after for t in doc.iter_tokens()]
    # Without the text, spacing comes back from MISC alone.
    assert roundtrip(doc).to_dict() == doc.to_dict()


def test_empty_word_and_root_entries():
    doc = records([(i, i, w, [dict(id=i, text=w)], {}) for i, w in enumerate("abcde", 1)],
                  empty_words=[dict(id=5, empty_index=1, text="e", upos="VERB")])
    entries = doc.to_dict()[0]
    assert entries[-1] == {"id": (5, 1), "text": "e", "upos": "VERB"}
    assert doc.sentences[0].empty_words[0].to_dict() == entries[-1]
    doc.sentences[0].words[0].head = 0
    doc.sentences[0].words[0].deprel = "root"
    root = doc.sentences[0].dependencies[0][0]
    assert root.to_dict() == {"id": 0, "text": "ROOT"}
    assert _lintara.Document("text").to_dict() == []


def test_coreference_attachments_of_words():
    doc = records([(i, i, w, [dict(id=i, text=w)], {})
                   for i, w in enumerate(["The", "dog", "barks"], 1)],
                  empty_words=[dict(id=3, empty_index=1, text="it")])
    doc.coref = [_lintara.CorefChain(4, [_lintara.CorefMention(0, 0, 2),
                                         _lintara.CorefMention(0, (3, 1), (3, 1))],
                                     "The dog", 0)]
    the, dog, barks, it = doc.to_dict()[0]
    chain = {"index": 4, "representative_text": "The dog"}
    assert the["coref_chains"] == [dict(chain, is_start=True, is_representative=True)]
    assert dog["coref_chains"] == [dict(chain, is_end=True, is_representative=True)]
    assert list(the) == ["id", "text", "coref_chains"]
    assert "coref_chains" not in barks
    assert it == {"id": (3, 1), "text": "it",
                  "coref_chains": [dict(chain, is_start=True, is_end=True)]}
    # The import leaves the chains out.
    assert "coref_chains" not in repr(roundtrip(doc))


def test_attachments_of_a_chain_share_its_text():
    """One str per chain in an export, whatever the number of its attachments
    (a long representative text is not copied into each)."""
    words = [dict(id=i, text=f"w{i}") for i in range(1, 301)]
    doc = _lintara.Document.from_dict([words, words])
    long_text = "representative " * 1000
    doc.coref = [_lintara.CorefChain(0, [_lintara.CorefMention(s, i, i + 1) for s in (0, 1)
                                         for i in range(300)], long_text, 0),
                 _lintara.CorefChain(1, [_lintara.CorefMention(1, 0, 300)], "other", 0)]
    texts = {}
    for sentence in doc.to_dict():
        for entry in sentence:
            for attachment in entry["coref_chains"]:
                texts.setdefault(attachment["index"], set()).add(id(attachment["representative_text"]))
    assert {index: len(ids) for index, ids in texts.items()} == {0: 1, 1: 1}
    assert doc.to_dict()[1][0]["coref_chains"][0]["representative_text"] == long_text


# Text forms ------------------------------------------------------------------

def test_document_text_forms():
    doc = one({"id": 1, "text": "é", "lemma": "é"})
    expected = json.dumps(doc.to_dict(), indent=2, ensure_ascii=False)
    assert repr(doc) == str(doc) == expected
    assert "é" in repr(doc) and "\\u" not in repr(doc)
    compact = json.dumps(doc.to_dict(), ensure_ascii=False)
    for spec in ("", "x", "json", " c"):
        assert format(doc, spec) == compact
    assert f"{doc}" == compact
    for spec in ("c", "C", "conll", "CoNLL-U", "cx"):
        assert format(doc, spec) == doc.to_conll()
    assert repr(_lintara.Document()) == "[]"


def test_sentence_token_and_word_text_forms():
    doc = from_dict([[{"id": (1, 2), "text": "du"}, {"id": 1, "text": "de"},
                      {"id": 2, "text": "le"}, {"id": (2, 1), "text": "e"}]])
    sentence = doc.sentences[0]
    assert repr(sentence) == str(sentence) == repr(sentence.to_dict())
    assert "(1, 2)" in repr(sentence) and '"id": [1, 2]' in format(doc, "")
    assert format(sentence, "json") == format(sentence, "") == repr(sentence)
    assert format(sentence, "c") == format(sentence, "Conll") == sentence.to_conll()
    token = sentence.tokens[0]
    assert str(token) == repr(token) == repr(token.to_dict())
    assert repr(token).startswith("[")
    one_id = from_dict([[{"id": 1, "text": "a", "ner": "O"}]]).sentences[0].tokens[0]
    assert repr(one_id) == "[{'id': 1, 'text': 'a', 'ner': 'O'}]"
    empty = sentence.empty_words[0]
    assert repr(empty) == str(empty) == "{'id': (2, 1), 'text': 'e'}"
    assert repr(sentence.words[0]) == "{'id': 1, 'text': 'de'}"

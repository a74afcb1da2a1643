import gc

import pytest

import _lintara
import _lintara_probe
from sample_docs import SAMPLE_TEXT, build, sample_document, word

SLICES = [
    slice(None), slice(None, None, -1), slice(1, None), slice(None, -1),
    slice(5, 2), slice(None, None, 2), slice(1, None, 2), slice(-2, None, -2),
    slice(100, None), slice(-100, 2), slice(3, 100), slice(None, None, 3),
    slice(4, 0, -3), slice(-1, -100, -1), slice(0, 0),
]

# The views of the sample document: (name, factory, element class, length).
VIEWS = [
    ("SentenceSequence", lambda d: d.sentences, _lintara.Sentence, 3),
    ("TokenSequence", lambda d: d.iter_tokens(), _lintara.Token, 13),
    ("WordSequence", lambda d: d.iter_words(), _lintara.Word, 14),
    ("WordSequence", lambda d: d.sentences[2].all_words, _lintara.Word, 5),
    ("WordSequence", lambda d: d.sentences[1].words, _lintara.Word, 6),
    ("SpanSequence", lambda d: d.ents, _lintara.Span, 1),
]
VIEW_IDS = ["sentences", "tokens", "words", "all_words", "sentence_words", "ents"]


@pytest.fixture
def doc():
    return sample_document()


def elements(view):
    return [view[i] for i in range(len(view))]


@pytest.mark.parametrize("name, make, element, length", VIEWS, ids=VIEW_IDS)
def test_length_indexing_and_text_form(doc, name, make, element, length):
    view = make(doc)
    assert type(view).__name__ == name
    assert len(view) == length
    assert repr(view) == f"<lintara.{name} length={length}>"
    items = elements(view)
    assert all(type(item) is element for item in items)
    for i in range(-length, 0):
        assert view[i] == items[length + i]
    for bad in (length, -length - 1, 2**62, -2**62):
        with pytest.raises(IndexError, match="^index is outside the sequence$"):
            view[bad]


@pytest.mark.parametrize("name, make, element, length", VIEWS, ids=VIEW_IDS)
def test_slices_follow_python_rules(doc, name, make, element, length):
    view = make(doc)
    items = elements(view)
    for outer in SLICES:
        part = view[outer]
        assert type(part) is type(view)
        assert list(part) == items[outer], outer
        assert len(part) == len(items[outer])
        assert bool(part) == bool(items[outer])
        for inner in SLICES:
            assert list(part[inner]) == items[outer][inner], (outer, inner)


@pytest.mark.parametrize("name, make, element, length", VIEWS, ids=VIEW_IDS)
def test_iteration_and_reversal(doc, name, make, element, length):
    view = make(doc)
    items = elements(view)
    assert list(view) == items
    assert list(reversed(view)) == items[::-1]
    assert list(reversed(view[::2])) == items[::2][::-1]
    # Iterators are independent and each starts at the beginning.
    first, second = iter(view), iter(view)
    next(first)
    assert next(second) == items[0]
    iterator = reversed(view)
    assert type(iterator).__name__ == "_" + name.replace("Sequence", "Iterator")
    assert iter(iterator) is iterator
    assert list(iterator) == items[::-1]
    for _ in range(2):
        with pytest.raises(StopIteration) as caught:
            next(iterator)
        assert caught.value.args == ("",)


def test_slice_of_a_slice_composes():
    text = "a b c d e f g"
    doc = build(text, [dict(tokens=[(t, None, {}) for t in text.split()])])
    tokens = doc.iter_tokens()
    stepped = tokens[::2]
    assert [t.text for t in stepped] == ["a", "c", "e", "g"]
    assert [t.text for t in stepped[1::2]] == ["c", "g"]
    assert [t.text for t in stepped[::-1][1:3]] == ["e", "c"]


def test_membership_is_by_identity(doc):
    other = sample_document()
    sentences = doc.sentences
    assert doc.sentences[1] in sentences
    assert doc.sentences[1] not in sentences[::2]
    assert other.sentences[1] not in sentences
    assert doc.iter_words()[3] in doc.sentences[0].words
    assert doc.iter_words()[3] not in doc.sentences[1].words
    empty = doc.sentences[2].empty_words[0]
    assert empty in doc.sentences[2].all_words
    assert empty not in doc.iter_words()
    assert doc.ents[0] in doc.sentences[1].ents
    with pytest.raises(TypeError):
        doc.iter_tokens()[0] in sentences
    with pytest.raises(TypeError):
        None in sentences


@pytest.mark.parametrize("position, expected", [(True, 1), ("2", 2), (False, 0)])
def test_integer_like_positions(doc, position, expected):
    assert doc.sentences[position] == doc.sentences[expected]


@pytest.mark.parametrize("position", [2.0, None, 2**63, -2**63 - 1, "x", [1]])
def test_positions_of_the_wrong_type(doc, position):
    with pytest.raises(TypeError):
        doc.sentences[position]


def test_bad_slices(doc):
    with pytest.raises(ValueError):
        doc.sentences[::0]
    with pytest.raises(TypeError):
        doc.sentences[1.5:]


def test_empty_views(doc):
    empty = doc.sentences[5:2]
    assert len(empty) == 0 and not empty
    assert list(empty) == [] and list(reversed(empty)) == []
    assert repr(empty) == "<lintara.SentenceSequence length=0>"
    blank = _lintara.Document("")
    assert len(blank.sentences) == 0 and not blank.iter_words()
    with pytest.raises(IndexError, match="^index is outside the sequence$"):
        blank.sentences[0]
    with pytest.raises(IndexError):
        blank.sentences[-1]


def test_views_are_values_and_read_live(doc):
    first, second = doc.sentences, doc.sentences
    assert first is not second and first != second
    assert first[0] == second[0]
    words = doc.iter_words()
    doc.iter_words()[0].lemma = "hound"
    assert words[0].lemma == "hound"


def test_views_keep_their_document_alive():
    words = sample_document().iter_words()
    iterator = reversed(sample_document().sentences)
    gc.collect()
    assert words[0].text == "Dogs"
    assert next(iterator).text == "It's big."
    assert SAMPLE_TEXT.startswith(words[0].sent.doc.text)


def test_empty_word_views(doc):
    sentence = doc.sentences[2]
    assert [w.id for w in sentence.all_words] == [1, 2, 3, (3, 1), 4]
    assert [w.id for w in sentence.all_words[::-2]] == [4, 3, 1]
    assert [w.text for w in sentence.empty_words] == ["be"]
    assert [w.id for w in doc.iter_tokens()[10].words] == [1, 2]


def test_tree_view_ranges():
    # The tree elements themselves are bound with the tree values; the range
    # arithmetic and the messages are the view's own.
    children = _lintara_probe.tree_children(["a", "b", "c", "d", "e"])
    assert type(children) is _lintara.TreeSequence
    assert len(children) == 5
    assert repr(children) == "<lintara.TreeSequence length=5>"
    for outer in SLICES:
        part = children[outer]
        assert type(part) is _lintara.TreeSequence
        assert len(part) == len(range(5)[outer])
        for inner in SLICES:
            assert len(part[inner]) == len(range(5)[outer][inner])
    for bad in (5, -6, 2**62):
        with pytest.raises(IndexError, match="^tree index is outside the sequence$"):
            children[bad]
    with pytest.raises(IndexError, match="^tree index is outside the sequence$"):
        children[::-1][3:][2]
    iterator = reversed(children[5:2])
    assert type(iterator) is _lintara._TreeIterator
    assert list(iterator) == []
    leaf = _lintara_probe.tree_children([])
    assert len(leaf) == 0 and not leaf
    with pytest.raises(IndexError, match="^tree index is outside the sequence$"):
        leaf[0]

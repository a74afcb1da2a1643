import gc

import pytest

import _lintara
from sample_docs import SAMPLE_TEXT, build, sample_document, word

INT32_MIN = -2**31


@pytest.fixture
def doc():
    return sample_document()


# Document ---------------------------------------------------------------

def test_empty_document():
    doc = _lintara.Document()
    assert doc.text == ""
    assert doc.codepoint_count == 0
    assert len(doc.sentences) == 0
    assert (doc.num_tokens, doc.num_words) == (0, 0)
    assert doc.lang is None
    assert doc.byte_offset(0) == 0
    with pytest.raises(IndexError, match="^code point index is outside the document$"):
        doc.byte_offset(1)
    assert doc.to_conll() == _lintara.Document("").to_conll()


def test_byte_offsets():
    doc = _lintara.Document(text="aé")
    assert doc.codepoint_count == 2
    assert [doc.byte_offset(i) for i in range(3)] == [0, 1, 3]
    assert doc.byte_offset(codepoint_index=2) == 3
    for bad in (-1, 1.0, None):
        with pytest.raises(TypeError):
            doc.byte_offset(bad)


@pytest.mark.parametrize("text", [None, b"abc", 3])
def test_document_text_must_be_str(text):
    with pytest.raises(TypeError):
        _lintara.Document(text)


def test_language():
    doc = _lintara.Document("x")
    doc.lang = "de"
    assert doc.lang == "de"
    doc.lang = None
    assert doc.lang is None
    with pytest.raises(TypeError):
        doc.lang = 5
    assert doc.lang is None


def test_document_counts_and_views(doc):
    assert doc.text == SAMPLE_TEXT
    assert doc.codepoint_count == len(SAMPLE_TEXT)
    assert doc.num_tokens == 13
    assert doc.num_words == 14  # the empty word is not counted
    assert len(doc.iter_words()) == 14 and len(doc.iter_tokens()) == 13
    assert [s.text for s in doc.sentences] == [
        "Dogs bark loudly.", "I went to New York.", "It's big."]
    assert [e.text for e in doc.ents] == [e.text for e in doc.entities] == ["New York"]
    assert "\t".join(["1", "Dogs", "dog", "NOUN"]) in doc.to_conll()


def test_equality_is_identity():
    doc = sample_document()
    first, again = doc.sentences[0], doc.sentences[0]
    assert first == again and first is not again
    assert not (first != again)
    assert first != doc.sentences[1]
    assert doc == first.doc
    twin = sample_document()
    assert doc != twin
    assert twin.sentences[0] != first
    assert doc.iter_words()[0] == doc.sentences[0].words[0]
    assert doc.iter_tokens()[0] == doc.iter_words()[0].parent
    assert doc.ents[0] == doc.sentences[1].ents[0]
    for other in (1, None, first):
        with pytest.raises(TypeError):
            doc == other
    with pytest.raises(TypeError):
        first == doc.iter_tokens()[0]


def test_equal_handles_hash_equally():
    doc = sample_document()
    sentence = doc.sentences[0]
    root = sentence.dependencies[1][0]
    pairs = [
        (doc, doc.sentences[0].doc), (sentence, doc.sentences[0]),
        (sentence.tokens[1], doc.iter_tokens()[1]), (sentence.words[1], doc.iter_words()[1]),
        (doc.ents[0], doc.sentences[1].ents[0]), (root, sentence.dependencies[1][0]),
    ]
    for first, again in pairs:
        assert first == again and first is not again
        assert hash(first) == hash(again)
        assert len({first, again}) == 1
        assert {first: 1}[again] == 1
    # Different handles stay apart in sets.
    words = list(doc.iter_words())
    assert len(set(words) | set(doc.iter_words())) == len(words)
    sentences = list(doc.sentences)
    assert len(set(sentences) | {doc.sentences[0]}) == len(sentences)
    twin = sample_document()
    assert len({doc, twin, doc.sentences[0].doc}) == 2
    # The ROOT words of two sentences are different words.
    other_root = _lintara.Document.from_dict([[{"id": 1, "text": "a", "head": 0,
                                                "deprel": "root"}]] * 2)
    roots = [s.dependencies[0][0] for s in other_root.sentences]
    assert roots[0] != roots[1] and len(set(roots)) == 2


def test_handles_keep_the_document_alive():
    token = sample_document().iter_tokens()[5]
    gc.collect()
    assert token.text == "went"
    assert token.sent.doc.text == SAMPLE_TEXT


def test_writes_are_seen_by_every_handle(doc):
    word = doc.iter_words()[1]
    doc.sentences[0].words[1].lemma = "bark"
    assert word.lemma == "bark"
    assert doc.sentences[0].tokens[1].words[0].lemma == "bark"


# Sentence ---------------------------------------------------------------

def test_sentence_properties(doc):
    first, second = doc.sentences[0], doc.sentences[1]
    assert (first.index, first.id, second.index, second.id) == (0, 0, 1, 1)
    assert first.sent_id == "s1"
    assert second.sent_id == "1"
    assert first.speaker is None and first.doc_id is None
    assert first.text == "Dogs bark loudly."
    assert first.doc == doc
    assert [t.text for t in first.tokens] == ["Dogs", "bark", "loudly", "."]
    assert [w.text for w in doc.sentences[2].words] == ["It", "'s", "big", "."]
    assert [w.text for w in doc.sentences[2].empty_words] == ["be"]
    assert len(first.empty_words) == 0
    assert [e.type for e in second.ents] == [e.type for e in second.entities] == ["GPE"]
    assert len(first.ents) == 0
    assert "# sent_id = s1" in first.to_conll().splitlines()


def test_sentence_comments_are_a_copy(doc):
    sentence = doc.sentences[0]
    comments = sentence.comments
    assert comments == ["# note = first"]
    comments.append("# changed")
    assert sentence.comments == ["# note = first"]


@pytest.mark.parametrize("value, stored", [
    (None, None), (0, 0), (-7, -7), (2**31 - 1, 2**31 - 1), (INT32_MIN + 1, INT32_MIN + 1),
    (True, 1), ("3", 3),
])
def test_sentiment(doc, value, stored):
    sentence = doc.sentences[0]
    assert sentence.sentiment == 2
    sentence.sentiment = value
    assert sentence.sentiment == stored
    assert doc.sentences[0].sentiment == stored


@pytest.mark.parametrize("value, error", [
    (2**31, TypeError), (INT32_MIN - 1, TypeError), (1.0, TypeError), ("x", TypeError),
    ([1], TypeError),
    # The mark of an absent sentiment would read back as None.
    (INT32_MIN, ValueError),
])
def test_sentiment_rejects(doc, value, error):
    sentence = doc.sentences[0]
    with pytest.raises(error):
        sentence.sentiment = value
    assert sentence.sentiment == 2
    if error is ValueError:
        with pytest.raises(ValueError, match="^sentiment out of range: -2147483648$"):
            sentence.sentiment = value


def test_dependencies(doc):
    sentence = doc.sentences[0]
    dependencies = sentence.dependencies
    assert all(type(d) is tuple and len(d) == 3 for d in dependencies)
    assert [(h.text, rel, w.text) for h, rel, w in dependencies] == [
        ("bark", "nsubj", "Dogs"), ("ROOT", "root", "bark"),
        ("bark", "advmod", "loudly"), ("bark", "punct", ".")]
    assert dependencies[0][0] == sentence.words[1]
    assert sentence.get_roots() == [sentence.words[1]]
    assert doc.sentences[1].dependencies == [] and doc.sentences[1].get_roots() == []


def test_dependencies_skip_words_without_relation(doc):
    sentence = doc.sentences[0]
    sentence.words[1].deprel = None
    assert [w.text for _, _, w in sentence.dependencies] == ["Dogs", "loudly", "."]
    assert [w.text for w in sentence.get_roots()] == ["bark"]
    sentence.words[0].head = None
    assert [w.text for _, _, w in sentence.dependencies] == ["loudly", "."]


@pytest.mark.parametrize("head", [5, 99, -1, -4, -5, INT32_MIN + 1])
def test_dependencies_with_a_head_outside_the_sentence(doc, head):
    sentence = doc.sentences[0]
    sentence.words[2].head = head
    # A head names no word outside 0..n; negative heads never count from the end.
    with pytest.raises(IndexError, match="^index is outside the sequence$"):
        sentence.dependencies
    sentence.words[2].head = 4
    assert sentence.dependencies[2][0] == sentence.words[3]


def test_root_word(doc):
    sentence = doc.sentences[0]
    root = sentence.dependencies[1][0]
    assert root.id == 0 and root.text == "ROOT"
    for name in ("lemma", "upos", "pos", "xpos", "feats", "head", "deprel", "deps",
                 "misc", "start_char", "end_char", "manual_expansion", "parent"):
        assert getattr(root, name) is None, name
    assert root.morphemes == []
    assert root.sent == sentence
    assert root == sentence.dependencies[1][0]
    assert root != doc.sentences[1].words[0] and root != sentence.words[0]
    assert root not in sentence.words
    for name, value in [("text", "x"), ("lemma", "x"), ("upos", None), ("pos", "X"),
                        ("xpos", "x"), ("feats", "x"), ("head", 1), ("deprel", "x"),
                        ("deps", "x"), ("misc", "x"), ("morphemes", ["x"])]:
        with pytest.raises(RuntimeError, match="^the synthetic ROOT word is immutable$"):
            setattr(root, name, value)
    assert root.text == "ROOT" and root.lemma is None


# Token -------------------------------------------------------------------

def test_token_properties(doc):
    dogs, its = doc.iter_tokens()[0], doc.iter_tokens()[10]
    assert dogs.id == (1,) and its.id == (1, 2) and doc.iter_tokens()[11].id == (3,)
    assert (dogs.is_mwt(), its.is_mwt()) == (False, True)
    assert (dogs.start_char, dogs.end_char) == (0, 4)
    assert (its.start_char, its.end_char) == (38, 42)
    assert [w.text for w in its.words] == ["It", "'s"]
    assert its.sent == doc.sentences[2]
    assert dogs.spaces_after == " " and dogs.spaces_before == ""
    assert dogs.manual_expansion is None
    assert dogs.misc is None and dogs.ner is None and dogs.multi_ner == []


def test_token_without_words():
    doc = build("x", [dict(tokens=[("x", [], {})])])
    token = doc.iter_tokens()[0]
    assert len(token.words) == 0 and token.is_mwt() is False


@pytest.mark.parametrize("name, value", [
    ("text", "Cats"), ("misc", "SpaceAfter=No"), ("misc", None), ("ner", "S-PER"),
    ("ner", None), ("manual_expansion", True), ("manual_expansion", False),
    ("manual_expansion", None), ("spaces_before", ""), ("spaces_before", "  "),
    ("spaces_after", ""), ("spaces_after", "\n"),
])
def test_token_setters(doc, name, value):
    token = doc.iter_tokens()[0]
    setattr(token, name, value)
    assert getattr(doc.iter_tokens()[0], name) == value


@pytest.mark.parametrize("name, value, error", [
    ("text", "", ValueError), ("text", None, TypeError), ("text", b"x", TypeError),
    ("spaces_before", None, TypeError), ("spaces_after", None, TypeError),
    ("misc", 1, TypeError), ("manual_expansion", 1, TypeError),
    ("manual_expansion", "yes", TypeError), ("multi_ner", "B-PER", TypeError),
    ("multi_ner", None, TypeError), ("multi_ner", [1], TypeError),
    ("id", (2,), AttributeError), ("start_char", 1, AttributeError),
])
def test_token_setters_reject(doc, name, value, error):
    token = doc.iter_tokens()[0]
    before = getattr(token, name)
    with pytest.raises(error):
        setattr(token, name, value)
    assert getattr(token, name) == before
    if name == "text":
        with pytest.raises(ValueError, match="^a token must have non-empty text$"):
            token.text = ""


def test_token_lists_are_copies(doc):
    token = doc.iter_tokens()[0]
    token.multi_ner = ("B-PER", "O")
    tags = token.multi_ner
    assert tags == ["B-PER", "O"]
    tags.append("x")
    assert token.multi_ner == ["B-PER", "O"]
    token.multi_ner = []
    assert token.multi_ner == []


def test_ner_changes_entities_only_after_a_rebuild(doc):
    tokens = doc.sentences[1].tokens
    tokens[0].ner = "S-PER"
    assert [e.text for e in doc.ents] == ["New York"]
    doc.rebuild_entities()
    assert [(e.text, e.type) for e in doc.ents] == [("I", "PER"), ("New York", "GPE")]


# Word --------------------------------------------------------------------

def test_word_properties(doc):
    dogs = doc.iter_words()[0]
    assert dogs.id == 1 and doc.iter_words()[1].id == 2
    assert (dogs.text, dogs.lemma, dogs.upos, dogs.pos) == ("Dogs", "dog", "NOUN", "NOUN")
    assert (dogs.head, dogs.deprel) == (2, "nsubj")
    assert dogs.xpos is None and dogs.feats is None and dogs.deps is None
    assert (dogs.start_char, dogs.end_char) == (0, 4)
    assert dogs.manual_expansion is None
    assert dogs.morphemes == []
    assert dogs.parent == doc.iter_tokens()[0]
    assert dogs.sent == doc.sentences[0]
    empty = doc.sentences[2].empty_words[0]
    assert empty.id == (3, 1) and type(empty.id) is tuple
    assert empty.parent is None
    assert empty.sent == doc.sentences[2]
    assert doc.sentences[2].words[1].parent == doc.iter_tokens()[10]


@pytest.mark.parametrize("name, value, stored", [
    ("text", "Hounds", "Hounds"), ("lemma", "hound", "hound"), ("lemma", None, None),
    ("upos", "PROPN", "PROPN"), ("pos", "X", "X"), ("pos", None, None),
    ("xpos", "NNS", "NNS"), ("feats", "Number=Plur", "Number=Plur"),
    ("head", 0, 0), ("head", None, None), ("head", 99, 99), ("head", -1, -1),
    ("head", INT32_MIN + 1, INT32_MIN + 1),
    ("head", True, 1), ("deprel", "obj", "obj"), ("deps", "2:nsubj", "2:nsubj"),
    ("misc", "SpaceAfter=No", "SpaceAfter=No"), ("misc", None, None),
    ("morphemes", ["dog", "s"], ["dog", "s"]), ("morphemes", ("dog", ""), ["dog", ""]),
    ("morphemes", [], []),
])
def test_word_setters(doc, name, value, stored):
    setattr(doc.iter_words()[0], name, value)
    assert getattr(doc.iter_words()[0], name) == stored
    if name in ("upos", "pos"):
        assert doc.iter_words()[0].upos == doc.iter_words()[0].pos == stored


@pytest.mark.parametrize("name, value, error", [
    ("text", "", ValueError), ("text", None, TypeError), ("lemma", 3, TypeError),
    ("head", 2**31, TypeError), ("head", 1.0, TypeError), ("head", "x", TypeError),
    ("head", INT32_MIN, ValueError),  # the mark of an absent head
    ("morphemes", "dogs", TypeError), ("morphemes", None, TypeError),
    ("morphemes", {"a"}, TypeError), ("manual_expansion", True, AttributeError),
    ("id", 3, AttributeError), ("parent", None, AttributeError),
])
def test_word_setters_reject(doc, name, value, error):
    word = doc.iter_words()[0]
    before = getattr(word, name)
    with pytest.raises(error):
        setattr(word, name, value)
    assert getattr(word, name) == before
    if name == "text":
        with pytest.raises(ValueError, match="^a word must have non-empty text$"):
            word.text = ""
    if name == "head" and error is ValueError:
        with pytest.raises(ValueError, match="^head out of range: -2147483648$"):
            word.head = value


def test_word_lists_are_copies(doc):
    word = doc.iter_words()[0]
    word.morphemes = ["dog", "s"]
    morphemes = word.morphemes
    morphemes.clear()
    assert word.morphemes == ["dog", "s"]


def test_empty_word_setters(doc):
    empty = doc.sentences[2].empty_words[0]
    empty.lemma = "be"
    empty.head = 3
    assert doc.sentences[2].all_words[3].lemma == "be"
    assert empty.id == (3, 1)


# Span --------------------------------------------------------------------

def test_span(doc):
    span = doc.ents[0]
    assert (span.text, span.type) == ("New York", "GPE")
    assert (span.start_char, span.end_char) == (28, 36)
    assert [t.text for t in span.tokens] == ["New", "York"]
    assert [w.text for w in span.words] == ["New", "York"]
    assert span.sent == doc.sentences[1]
    assert span.doc == doc
    assert span.to_dict() == {"text": "New York", "type": "GPE", "start_char": 28,
                              "end_char": 36}
    assert list(span.to_dict()) == ["text", "type", "start_char", "end_char"]
    assert repr(span) == repr(span.to_dict())
    assert span.pretty_print() == "<Span text=New York;type=GPE>"
    for name in ("text", "type", "start_char", "tokens", "doc"):
        with pytest.raises(AttributeError):
            setattr(span, name, None)


def test_span_without_offsets():
    text = "Ann met Bo"
    doc = build(text, [dict(tokens=[("Ann", None, dict(ner="S-PER", start_char=None,
                                                       end_char=None)),
                                    ("met", None, dict(ner="O")),
                                    ("Bo", None, dict(ner="S-PER"))])])
    first = doc.ents[0]
    assert first.text == "Ann"
    assert repr(first) == repr({"text": "Ann", "type": "PER", "start_char": None,
                                "end_char": None})

import gc

import pytest

from _lintara import (ConstituencyTree, CorefAttachment, CorefChain, CorefMention,
                      TreeSequence)
from sample_docs import sample_document


def leaf(label):
    return ConstituencyTree(label)


def cat_sleeps():
    return ConstituencyTree("S", [
        ConstituencyTree("NP", [ConstituencyTree("DT", [leaf("the")]),
                                ConstituencyTree("NN", [leaf("cat")])]),
        ConstituencyTree("VP", [ConstituencyTree("VBZ", [leaf("sleeps")])]),
    ])


# --- constituency trees ------------------------------------------------------

# Cases build their values inside the test, so no bound object outlives it.
@pytest.mark.parametrize("make, is_leaf, is_preterminal, leaves, text", [
    (lambda: leaf("NN"), True, False, ["NN"], "NN"),
    (lambda: ConstituencyTree("NN", [leaf("dog")]), False, True, ["dog"], "(NN dog)"),
    (lambda: ConstituencyTree("NP", [leaf("a"), leaf("b")]), False, False, ["a", "b"],
     "(NP a b)"),
    (lambda: ConstituencyTree("NP", [ConstituencyTree("NN", [leaf("x")])]), False, False, ["x"],
     "(NP (NN x))"),
    (lambda: ConstituencyTree("", []), True, False, [""], ""),
    (cat_sleeps, False, False, ["the", "cat", "sleeps"],
     "(S (NP (DT the) (NN cat)) (VP (VBZ sleeps)))"),
])
def test_tree_shape_and_text(make, is_leaf, is_preterminal, leaves, text):
    tree = make()
    assert tree.is_leaf() is is_leaf
    assert tree.is_preterminal() is is_preterminal
    assert tree.leaf_labels() == leaves
    # The length counts leaves, not children.
    assert len(tree) == len(leaves)
    assert str(tree) == repr(tree) == text


def test_tree_children_share_nodes_and_compare_by_identity():
    a, b = leaf("a"), leaf("b")
    tree = ConstituencyTree("NP", (a, b))
    assert tree.label == "NP"
    children = tree.children
    assert isinstance(children, TreeSequence)
    assert len(children) == 2
    assert children[0] == a and children[1] == b
    assert children[0] == tree.children[0]
    assert [c.label for c in children] == ["a", "b"]
    assert leaf("NN").children.__len__() == 0
    # Equal labels and children still make a different node.
    assert not (ConstituencyTree("NP", [a, b]) == tree)
    assert not (leaf("a") == a)
    with pytest.raises(TypeError):
        tree == "NP"  # noqa: B015


@pytest.mark.parametrize("make_args", [
    lambda: (None,),
    lambda: (b"NP",),
    lambda: ("NP", None),
    lambda: ("NP", [leaf("a"), None]),
    lambda: ("NP", ["a"]),
    lambda: ("NP", "ab"),
    lambda: ("NP", iter([leaf("a")])),
])
def test_tree_constructor_rejects_bad_arguments(make_args):
    with pytest.raises(TypeError):
        ConstituencyTree(*make_args())


def test_tree_default_children_are_not_shared_between_calls():
    first = ConstituencyTree(label="X")
    second = ConstituencyTree("Y")
    assert first.is_leaf() and second.is_leaf()
    assert not (first == second)


def test_deep_tree_survives_python_references():
    tree = leaf("w")
    for i in range(50_000):
        tree = ConstituencyTree("X", [tree])
    assert len(tree) == 1
    assert tree.leaf_labels() == ["w"]
    del tree
    gc.collect()


def test_sentence_constituency_stores_the_same_node():
    doc = sample_document()
    sentence = doc.sentences[0]
    assert sentence.constituency is None
    tree = cat_sleeps()
    sentence.constituency = tree
    first = doc.sentences[0].constituency
    second = doc.sentences[0].constituency
    assert first is not second
    assert first == second == tree
    # A stored subtree is still the caller's node.
    assert first.children[0] == tree.children[0]
    assert doc.sentences[1].constituency is None
    del tree, first, second
    gc.collect()
    assert str(sentence.constituency) == "(S (NP (DT the) (NN cat)) (VP (VBZ sleeps)))"
    sentence.constituency = None
    assert doc.sentences[0].constituency is None
    with pytest.raises(TypeError):
        sentence.constituency = "(S x)"


# --- mentions ----------------------------------------------------------------

@pytest.mark.parametrize("start, end, start_read, end_read", [
    (1, 3, 1, 3),
    ((2, 1), (2, 1), (2, 1), (2, 1)),
    ([2, 1], (2, 1), (2, 1), (2, 1)),
    (True, 2, 1, 2),
    ((2, "1"), (2, 1), (2, 1), (2, 1)),
    (-4, 7, -4, 7),
])
def test_mention_positions(start, end, start_read, end_read):
    mention = CorefMention(0, start, end)
    assert mention.sentence == 0
    assert mention.start_word == start_read
    assert mention.end_word == end_read


def test_mention_keywords_and_repr():
    mention = CorefMention(sentence=1, start_word=0, end_word=2)
    assert repr(mention) == "<CorefMention sentence=1>"


@pytest.mark.parametrize("sentence, start, end, error, message", [
    # The sentence is an argument conversion, so it fails first.
    ("x", (1, 2, 3), 0, TypeError, None),
    (None, 0, 1, TypeError, None),
    (2 ** 31, 0, 1, TypeError, None),
    # Positions are read before the sentence index is checked, end first.
    (-1, (1, 2, 3), 0, ValueError, "a zero-anaphora word position must contain two integers"),
    (0, 0, (1,), ValueError, "a zero-anaphora word position must contain two integers"),
    (0, object(), (1, 2, 3), ValueError,
     "a zero-anaphora word position must contain two integers"),
    # An object without a length is an int as int() takes one, a float
    # excepted.
    (0, (1, 2, 3), object(), TypeError, "a word position must be an int or a pair of ints"),
    (0, 1.5, 2, TypeError, "a word position must be an int or a pair of ints"),
    (0, 2 ** 31, 3, TypeError, "a word position must hold ints in the signed 32-bit range"),
    (0, (1, 2 ** 40), (1, 2), TypeError, "a word position must hold ints in the signed 32-bit range"),
    (0, (1, "a"), (1, 2), TypeError, "a word position must hold ints in the signed 32-bit range"),
    # Text is refused rather than read as a pair of digits.
    (0, "12", 3, TypeError, "not a string"),
    (0, 1, b"\x01\x02", TypeError, "not a string"),
    (-1, 0, 1, ValueError, "a coreference mention sentence index cannot be negative"),
])
def test_mention_errors_in_order(sentence, start, end, error, message):
    with pytest.raises(error) as caught:
        CorefMention(sentence, start, end)
    if message is not None:
        assert message in str(caught.value)


# --- chains and attachments --------------------------------------------------

def test_chain_fields_and_repr():
    mentions = (CorefMention(0, 0, 2), CorefMention(1, 3, 5))
    chain = CorefChain(3, mentions, "the dog", 1)
    assert chain.index == 3
    assert chain.representative_text == "the dog"
    assert chain.representative_index == 1
    assert [(m.sentence, m.start_word, m.end_word) for m in chain.mentions] == [
        (0, 0, 2), (1, 3, 5)]
    assert repr(chain) == "<CorefChain index=3 representative=the dog>"
    empty = CorefChain(index=0, mentions=[], representative_text="")
    assert empty.representative_index is None
    assert empty.mentions == []


def test_chain_mentions_refer_into_the_chain():
    chain = CorefChain(0, [CorefMention(2, (4, 1), (4, 1))], "x")
    mention = chain.mentions[0]
    # The mention was copied into the chain: it is not the argument object.
    del chain
    gc.collect()
    assert mention.sentence == 2
    assert mention.start_word == (4, 1)


@pytest.mark.parametrize("args, error, message", [
    ((-1, [], "x"), ValueError, "a coreference chain index cannot be negative"),
    ((0, [], "x", 0), ValueError, "the representative coreference mention index is invalid"),
    ((0, [(0, 0, 1)], "x", 1), ValueError,
     "the representative coreference mention index is invalid"),
    ((0, [(0, 0, 1)], "x", -1), ValueError,
     "the representative coreference mention index is invalid"),
    ((0, [None], "x"), TypeError, None),
    ((0, [(0, 0, 1), "mention"], "x"), TypeError, None),
    ((0, None, "x"), TypeError, None),
    ((0, [], None), TypeError, None),
    ((0, [], b"x"), TypeError, None),
    ((0, [], "x", 0.0), TypeError, None),
])
def test_chain_errors(args, error, message):
    # Triples in the mention list stand for mentions.
    index, mentions, *rest = args
    if mentions is not None:
        mentions = [CorefMention(*m) if isinstance(m, tuple) else m for m in mentions]
    with pytest.raises(error) as caught:
        CorefChain(index, mentions, *rest)
    if message is not None:
        assert str(caught.value) == message


def test_attachment_copies_its_chain():
    chain = CorefChain(3, [CorefMention(0, 0, 1)], "the dog", 0)
    attachment = CorefAttachment(chain, True, False, True)
    assert (attachment.is_start, attachment.is_end, attachment.is_representative) == (
        True, False, True)
    shared = attachment.chain
    assert shared is not chain
    assert (shared.index, shared.representative_text) == (3, "the dog")
    assert repr(attachment) == "<CorefAttachment chain=3>"
    assert attachment.to_json() == {"index": 3, "representative_text": "the dog",
                                    "is_start": True, "is_representative": True}
    # The attachment's chain lives as long as objects sharing it.
    del attachment, chain
    gc.collect()
    assert shared.mentions[0].end_word == 1


@pytest.mark.parametrize("make_args", [
    lambda: (None, True, False, False),
    lambda: (CorefChain(0, [], "x"), 1, 0, 0),
    lambda: (CorefChain(0, [], "x"), True, False, None),
    lambda: (CorefMention(0, 0, 1), True, False, False),
])
def test_attachment_rejects_bad_arguments(make_args):
    with pytest.raises(TypeError):
        CorefAttachment(*make_args())


# --- document coreference ----------------------------------------------------

def flags(word):
    return [(a.chain.index, a.is_start, a.is_end, a.is_representative)
            for a in word.coref_chains]


def test_document_coref_attaches_words():
    doc = sample_document()
    chains = [
        CorefChain(0, [CorefMention(0, 0, 2), CorefMention(1, 0, 1)], "Dogs bark", 0),
        CorefChain(1, [CorefMention(2, (3, 1), (3, 1)), CorefMention(2, 1, 1)], "be"),
    ]
    doc.coref = chains
    stored = doc.coref
    assert [(c.index, c.representative_text) for c in stored] == [(0, "Dogs bark"), (1, "be")]
    first, second = doc.sentences[0].words[0], doc.sentences[0].words[1]
    assert flags(first) == [(0, True, False, True)]
    assert flags(second) == [(0, False, True, True)]
    assert flags(doc.sentences[0].words[2]) == []
    # The second mention of the chain is not its representative.
    assert flags(doc.sentences[1].words[0]) == [(0, True, True, False)]
    # A zero mention attaches to its empty word; an empty range attaches nothing.
    empty = doc.sentences[2].empty_words[0]
    assert flags(empty) == [(1, True, True, False)]
    assert flags(doc.sentences[2].words[0]) == []
    assert flags(doc.sentences[2].words[1]) == []
    # An attachment read from a word shares the stored chain.
    assert first.coref_chains[0].chain.representative_text == "Dogs bark"
    # The synthetic ROOT word carries no attachments.
    root = doc.sentences[0].dependencies[1][0]
    assert root.coref_chains == []


def test_document_coref_accepts_any_sequence_and_clears():
    doc = sample_document()
    doc.coref = (CorefChain(0, [CorefMention(0, 0, 4)], "all"),)
    old = doc.coref[0]
    assert len(doc.sentences[0].words[3].coref_chains) == 1
    doc.coref = []
    assert doc.coref == []
    assert all(w.coref_chains == [] for s in doc.sentences for w in s.words)
    # Objects read before the replacement stay valid.
    assert old.representative_text == "all"
    assert old.mentions[0].end_word == 4
    with pytest.raises(TypeError):
        doc.coref = None
    with pytest.raises(TypeError):
        doc.coref = [old, "chain"]


@pytest.mark.parametrize("mention_args, message", [
    ((3, 0, 1), "a coreference mention has an invalid sentence index"),
    ((0, -1, 1), "a coreference mention has an invalid word range"),
    ((0, 2, 1), "a coreference mention has an invalid word range"),
    ((0, 0, 5), "a coreference mention has an invalid word range"),
    ((2, 0, (3, 1)), "a zero coreference mention must name one empty word"),
    ((2, (3, 1), (3, 2)), "a zero coreference mention must name one empty word"),
    ((2, (3, 2), (3, 2)), "a zero coreference mention has no matching empty word"),
    ((1, (3, 1), (3, 1)), "a zero coreference mention has no matching empty word"),
])
def test_document_coref_refuses_bad_mentions_and_keeps_old_chains(mention_args, message):
    mention = CorefMention(*mention_args)
    doc = sample_document()
    doc.coref = [CorefChain(7, [CorefMention(0, 1, 3)], "bark loudly", 0)]
    bad = [CorefChain(0, [CorefMention(1, 0, 1)], "ok"), CorefChain(1, [mention], "bad")]
    with pytest.raises(IndexError) as caught:
        doc.coref = bad
    assert str(caught.value) == message
    assert [c.index for c in doc.coref] == [7]
    assert flags(doc.sentences[0].words[1]) == [(7, True, False, True)]
    assert flags(doc.sentences[0].words[2]) == [(7, False, True, True)]
    assert flags(doc.sentences[1].words[0]) == []

"""Constituency parsing: loading and its refusals in order, trees against the
PyTorch reference (tests/fixtures/constituency_reference.py), the legality
rules on crafted output layers, and the document entry points. The word
encoding is compared with the reference in tests/cpp/models/test_constituency.cpp."""

import pathlib

import numpy as np
import pytest
import torch

import _lintara
from _lintara import CharLMModelError, ConstituencyModelError, ConstituencyProcessor, Pipeline
from fixtures.example_models import fixture_models
from fixtures.bundle_writer import DELETE, RawTensor, apply_edits, write_bundle, write_index
from fixtures.constituency_bundles import (ENCODING_SENTENCES, crafted_model, random_model,
                                           write_constituency)
from fixtures.constituency_reference import ConstituencyReference, ParseError
from sample_docs import build

ROOT = pathlib.Path(__file__).resolve().parents[2]

ARCHITECTURE = ("unsupported constituency architecture; the native profile requires "
                "IN_ORDER/MAX/LSTM with ReLU, one tree layer, ordinary output layers, and no "
                "parser attention or PEFT")
DIMENSIONS = "constituency model dimensions must be positive"
ROWS = "constituency vocabularies disagree with embedding rows"
HIDDEN = "constituency hidden dimensions disagree"


def shape(name):
    return f"constituency tensor has an unexpected shape: '{name}'"


pytestmark = pytest.mark.usefixtures("single_thread")


def parser(path, model):
    return ConstituencyProcessor(write_constituency(path, *model))


# --- loading -----------------------------------------------------------------

def edited(*edits, drop=(), replace=None, **options):
    assets, tensors, artifacts = random_model(**options)
    apply_edits(assets, [(list(path), value) for path, value in edits])
    tensors = {k: v for k, v in tensors.items() if k not in drop}
    tensors.update(replace or {})
    return assets, tensors, artifacts


def config(key, value):
    return (("config", key), value)


def load_cases():
    f32 = np.float32
    backward_in_forward_slot, tensors, _ = random_model(charlm="pair")
    return [
        ("assets not an object", edited((("config",), DELETE)), "missing JSON key 'config' at assets"),
        # Architecture keys one at a time: a wrong scheme is refused before
        # the missing composition is read; a missing scheme is a JSON error.
        ("scheme", edited(config("transition_scheme", "TOP_DOWN"),
                          config("constituency_composition", DELETE)), ARCHITECTURE),
        ("no scheme", edited(config("transition_scheme", DELETE)),
         "missing JSON key 'transition_scheme' at assets.config"),
        ("scheme case", edited(config("transition_scheme", "in_order")), ARCHITECTURE),
        ("composition", edited(config("constituency_composition", "BILSTM")), ARCHITECTURE),
        ("transition stack", edited(config("transition_stack", "ATTN")), ARCHITECTURE),
        ("constituent stack", edited(config("constituent_stack", "TREE_LSTM")), ARCHITECTURE),
        ("nonlinearity", edited(config("nonlinearity", "gelu"),
                                config("num_tree_lstm_layers", "x")), ARCHITECTURE),
        ("nonlinearity type", edited(config("nonlinearity", 1)),
         "expected JSON string at assets.config.nonlinearity"),
        ("no tree layers", edited(config("num_tree_lstm_layers", DELETE)), ARCHITECTURE),
        ("tree layers type", edited(config("num_tree_lstm_layers", "1")),
         "expected JSON integer at assets.config.num_tree_lstm_layers"),
        ("maxout", edited(config("maxout_k", 2)), ARCHITECTURE),
        ("pattn", edited(config("pattn_num_layers", 1)), ARCHITECTURE),
        ("rattn", edited(config("use_rattn", True)), ARCHITECTURE),
        ("rattn type", edited(config("use_rattn", 1)), "expected JSON boolean at assets.config.use_rattn"),
        ("peft", edited(config("use_peft", True), config("sentence_boundary_vectors", "X")),
         ARCHITECTURE),
        ("boundaries", edited(config("sentence_boundary_vectors", "SOME")),
         "unsupported constituency sentence boundary profile: 'SOME'"),
        ("no boundaries", edited(config("sentence_boundary_vectors", DELETE)),
         "missing JSON key 'sentence_boundary_vectors' at assets.config"),
        ("hidden 0", edited(config("hidden_size", 0)), DIMENSIONS),
        ("no transition hidden", edited(config("transition_hidden_size", DELETE)), DIMENSIONS),
        ("tag dim -1", edited(config("tag_embedding_dim", -1)), DIMENSIONS),
        ("delta dim null", edited(config("delta_embedding_dim", None)), DIMENSIONS),
        ("output layers 0", edited(config("num_output_layers", 0)), DIMENSIONS),
        ("dims before tag source", edited(config("num_lstm_layers", 0),
                                          (("runtime_contract",), DELETE)), DIMENSIONS),
        ("no contract", edited((("runtime_contract",), DELETE)),
         "missing JSON key 'runtime_contract' at assets"),
        ("tag source type", edited((("runtime_contract", "tag_source"), 3)),
         "expected JSON string at assets.runtime_contract.tag_source"),
        ("tag source", edited((("runtime_contract", "tag_source"), "UPOS")),
         "unsupported constituency tag source: 'UPOS'"),
        ("unary", edited((("unary_limit",), -1)), "constituency unary limit cannot be negative"),
        ("unary type", edited((("unary_limit",), 1.5)), "expected JSON integer at assets.unary_limit"),
        ("root labels", edited((("root_labels",), [])), "constituency model has no root labels"),
        ("root label type", edited((("root_labels",), ["ROOT", 1])),
         "expected JSON string at assets.root_labels[]"),
        ("open labels", edited((("transitions", 3, "labels"), [])),
         "constituency Open transition is incomplete"),
        ("open index", edited((("transitions", 2, "open_index"), -1)),
         "constituency Open transition is incomplete"),
        ("open index type", edited((("transitions", 3, "open_index"), "1")),
         "expected JSON integer at assets.transitions[3].open_index"),
        ("open label type", edited((("transitions", 4, "labels"), ["NP", None])),
         "expected JSON string at assets.transitions[4].labels[]"),
        ("kind", edited((("transitions", 2, "kind"), "reduce")),
         "unknown constituency transition kind: 'reduce'"),
        ("no kind", edited((("transitions", 1, "kind"), DELETE)),
         "missing JSON key 'kind' at assets.transitions[1]"),
        # The table is complete only after its last element was read.
        ("no close", edited((("transitions", 1), {"kind": "shift"}),
                            (("transitions", 5, "kind"), "bogus")),
         "unknown constituency transition kind: 'bogus'"),
        ("no close at all", edited((("transitions", 1), {"kind": "shift"})),
         "constituency transition table is incomplete"),
        ("delta type", edited((("delta_words",), ["a", 2])), "expected JSON string at assets.delta_words[]"),
        ("no tags", edited((("tags",), DELETE), tag_dim=0), "missing JSON key 'tags' at assets"),
        ("pretrain id", edited((("pretrain_vocab", "_unit2id", "cat"), "3")),
         "expected JSON integer at assets.pretrain_vocab._unit2id.cat"),
        ("lower null", edited((("pretrain_vocab", "lower"), None)),
         "expected JSON boolean at assets.pretrain_vocab.lower"),
        ("pad 1", edited((("pretrain_vocab", "_unit2id", "<PAD>"), 1)),
         "constituency pretrain vocabulary has invalid PAD/UNK ids"),
        ("no unk", edited((("pretrain_vocab", "_unit2id", "<UNK>"), DELETE)),
         "constituency pretrain vocabulary has invalid PAD/UNK ids"),
        ("dtype", edited(replace={"extra": RawTensor("uint16", (2,), bytes(4))}),
         "ATen view does not support bundle dtype: uint16"),
        ("charlm without assets", edited((("charlm",), DELETE), charlm="backward"),
         "constituency charLM tensors have no assets"),
        ("charlm json", edited((("charlm", "forward", "vocab"), DELETE), charlm="pair"),
         "missing JSON key 'vocab' at charlm assets"),
        ("forward slot backward", edited((("charlm", "forward", "is_forward_lm"), False),
                                         (("charlm", "backward", "vocab"), DELETE), charlm="pair"),
         "constituency forward charLM has the wrong direction"),
        ("backward slot forward", edited((("charlm", "backward", "is_forward_lm"), True),
                                         charlm="pair"),
         "constituency backward charLM has the wrong direction"),
        ("transformer assets", edited(config("bert_model", "small")),
         "missing JSON key 'transformer' at assets"),
        # Missing tensors in order; the LSTMs layer by layer.
        ("embedding first", edited(drop=["reduce_linear.bias", "embedding.weight"]),
         "missing constituency tensor: 'embedding.weight'"),
        ("tag before reduce", edited(drop=["tag_embedding.weight", "reduce_linear.bias"]),
         "missing constituency tensor: 'tag_embedding.weight'"),
        ("boundary embeddings", edited(drop=["constituent_stack.start_embedding",
                                             "word_lstm.weight_ih_l0"]),
         "missing constituency tensor: 'constituent_stack.start_embedding'"),
        ("reverse before stacks", edited(drop=["word_lstm.bias_hh_l0_reverse",
                                               "transition_stack.lstm.weight_ih_l0"]),
         "missing constituency tensor: 'word_lstm.bias_hh_l0_reverse'"),
        ("stacks of layer 0 before layer 1", edited(drop=["word_lstm.weight_ih_l1",
                                                          "constituent_stack.lstm.bias_ih_l0"]),
         "missing constituency tensor: 'constituent_stack.lstm.bias_ih_l0'"),
        ("output layer", edited(drop=["output_layers.1.bias"], replace={
            "delta_embedding.weight": np.zeros((3, 3), f32)}),
         "missing constituency tensor: 'output_layers.1.bias'"),
        # Rows: one per distinct delta word (a repeat is numbered once) and tag.
        ("delta rows per entry", edited(replace={"delta_embedding.weight": np.zeros((10, 3), f32)}), ROWS),
        ("tag rows", edited(replace={"tag_embedding.weight": np.zeros((3, 4), f32)}), ROWS),
        ("transition rows", edited(replace={"transition_embedding.weight": np.zeros((3, 4), f32)}), ROWS),
        ("pretrain rows", edited(replace={"embedding.weight": np.zeros((3, 5), f32)}), ROWS),
        # A pretrained id past the table is refused here, not at parse time.
        ("pretrain id range", edited((("pretrain_vocab", "_unit2id", "cat"), 99)), ROWS),
        ("pretrain id negative", edited((("pretrain_vocab", "_unit2id", "cat"), -2)), ROWS),
        # A dummy row for every Open's marker, refused here, not when the Open
        # is applied.
        ("open index past the dummy rows", edited((("transitions", 4, "open_index"), 2**31)),
         "constituency Open index is outside dummy embeddings at assets.transitions[4].open_index"),
        ("open index of the row after the last", edited((("transitions", 2, "open_index"), 8)),
         "constituency Open index is outside dummy embeddings at assets.transitions[2].open_index"),
        ("dummy width", edited(replace={"dummy_embedding.weight": np.zeros((9, 4), f32)}), HIDDEN),
        ("projection rows", edited(replace={"word_to_constituent.weight": np.zeros((4, 20), f32)}), HIDDEN),
        ("reduce square", edited(replace={"reduce_linear.weight": np.zeros((10, 4), f32)}), HIDDEN),
        # Every tensor the network reads fits the one it feeds, and shares
        # the pretrained embedding's floating dtype.
        ("empty LSTM weights", edited(replace={"word_lstm.weight_hh_l1": np.zeros((0, 10), f32)}),
         shape("word_lstm.weight_hh_l1")),
        ("word LSTM input width", edited(replace={"word_lstm.weight_ih_l0_reverse": np.zeros((40, 13), f32)}),
         shape("word_lstm.weight_ih_l0_reverse")),
        ("word LSTM hidden", edited(replace={
            **{f"word_lstm.{part}_l{k}{suffix}": np.zeros(size, f32)
               for k in (0, 1) for suffix in ("", "_reverse")
               for part, size in (("weight_ih", (44, 12 if k == 0 else 22)), ("weight_hh", (44, 11)),
                                  ("bias_ih", (44,)), ("bias_hh", (44,)))}}),
         shape("word_lstm.weight_hh_l0")),
        ("transition stack hidden", edited(config("transition_hidden_size", 7)),
         shape("transition_stack.lstm.weight_hh_l0")),
        ("constituent stack input", edited(replace={"constituent_stack.lstm.weight_ih_l0": np.zeros((40, 9), f32)}),
         shape("constituent_stack.lstm.weight_ih_l0")),
        ("stack LSTM bias", edited(replace={"transition_stack.lstm.bias_hh_l1": np.zeros(23, f32)}),
         shape("transition_stack.lstm.bias_hh_l1")),
        ("fewer layers configured", edited(config("num_lstm_layers", 1)),
         "constituency config value does not match the LSTM layers present: num_lstm_layers"),
        ("more layers configured", edited(config("num_lstm_layers", 2**40)),
         "missing constituency tensor: 'word_lstm.weight_ih_l2'"),
        ("delta embedding rank", edited(replace={"delta_embedding.weight": np.zeros((9, 3, 1), f32)}),
         shape("delta_embedding.weight")),
        ("start embedding", edited(replace={"word_start_embedding": np.zeros(11, f32)}),
         shape("word_start_embedding")),
        ("transition start", edited(replace={"transition_stack.start_embedding": np.zeros(5, f32)}),
         shape("transition_stack.start_embedding")),
        ("projection columns", edited(replace={"word_to_constituent.weight": np.zeros((10, 21), f32)}),
         shape("word_to_constituent.weight")),
        ("reduce bias", edited(replace={"reduce_linear.bias": np.zeros(9, f32)}), shape("reduce_linear.bias")),
        ("output layer input", edited(replace={"output_layers.0.weight": np.zeros((10, 25), f32)}),
         shape("output_layers.0.weight")),
        ("output layer chain", edited(replace={"output_layers.1.weight": np.zeros((8, 9), f32)}),
         shape("output_layers.1.weight")),
        ("output bias", edited(replace={"output_layers.0.bias": np.zeros(11, f32)}), shape("output_layers.0.bias")),
        # One score per transition of the table.
        ("scores past the table", edited(replace={"output_layers.1.weight": np.zeros((11, 10), f32),
                                                  "output_layers.1.bias": np.zeros(11, f32)}),
         shape("output_layers.1.weight")),
        ("scores short of the table", edited(replace={"output_layers.1.weight": np.zeros((9, 10), f32),
                                                      "output_layers.1.bias": np.zeros(9, f32)}),
         shape("output_layers.1.weight")),
        ("mixed dtypes", edited(replace={"word_lstm.bias_hh_l1_reverse": np.zeros(40, np.float64)}),
         "constituency tensor has an unexpected dtype: 'word_lstm.bias_hh_l1_reverse'"),
        ("integer network", edited(dtype="int32"),
         "constituency tensor has an unexpected dtype: 'embedding.weight'"),
    ]


@pytest.mark.parametrize("name,model,message", load_cases(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_loading_refusals(tmp_path, name, model, message):
    write_constituency(tmp_path / "b", *model)
    with pytest.raises(ConstituencyModelError) as raised:
        ConstituencyProcessor(tmp_path / "b")
    assert type(raised.value) is ConstituencyModelError
    assert str(raised.value) == message


def test_loading_accepts(tmp_path):
    # NONE needs no boundary embeddings, no tag embedding without tag dim,
    # use_peft null, a table without Opens, a "charlm" key without tensors,
    # a transformer object with bert_model null, a backward LM alone.
    assets, tensors, _ = random_model(boundaries="NONE", tag_dim=0, charlm="backward",
                                      opens=[])
    assets["transformer"] = {"junk": True}
    assets["charlm"]["forward"] = "not read"
    assert "word_start_embedding" not in tensors and "tag_embedding.weight" not in tensors
    assert assets["transitions"] == [{"kind": "shift"}, {"kind": "close"}]
    processor = parser(tmp_path / "b", (assets, tensors, {}))
    assert processor.implemented and not processor.uses_xpos
    # Opens may share a dummy row, and the last row may serve one.
    assets, tensors, artifacts = random_model(tag_source="xpos", unary_limit=0)
    assets["transitions"][2]["open_index"] = 7
    assets["transitions"][3]["open_index"] = 7
    assert parser(tmp_path / "c", (assets, tensors, artifacts)).uses_xpos
    write_bundle(tmp_path / "pos", "pos", {"config": {}}, {})
    with pytest.raises(ConstituencyModelError) as caught:
        ConstituencyProcessor(tmp_path / "pos")
    assert caught.value.args == ("expected a constituency bundle, got 'pos'",)


def test_charlm_errors_pass_unchanged(tmp_path):
    assets, tensors, _ = random_model(charlm="pair")
    assets["charlm"]["backward"]["config"]["char_hidden_dim"] = 0
    write_constituency(tmp_path / "b", assets, tensors)
    with pytest.raises(CharLMModelError):
        ConstituencyProcessor(tmp_path / "b")


# --- trees against the reference ---------------------------------------------

SENTENCES = [w for w, _ in ENCODING_SENTENCES]
TAGS = [t for _, t in ENCODING_SENTENCES]


def random_sentences(rng, count, tagset):
    vocabulary = ["the", "cat", "sat", "on", "mat", "Dog", "new york", "ran", "zebra", ".",
                  "Cat", "park", "a", "big", "John"]
    sentences, tags = [], []
    for _ in range(count):
        n = int(rng.integers(1, 14))
        sentences.append([vocabulary[i] for i in rng.integers(0, len(vocabulary), n)])
        tags.append([tagset[i] for i in rng.integers(0, len(tagset), n)])
    return sentences, tags


VARIANTS = {
    "everything": dict(),
    "none": dict(boundaries="NONE"),
    "no tags": dict(tag_dim=0),
    "none no tags": dict(boundaries="NONE", tag_dim=0, layers=1, output_layers=3),
    "xpos": dict(tag_source="xpos"),
    "charlm pair": dict(charlm="pair", lower=True),
    "wide": dict(hidden=24, transition_hidden=20, unary_limit=1),
    # Networks of other dtypes compute in their own dtype, as the reference does.
    "float64": dict(dtype="float64", charlm="pair"),
    "bfloat16": dict(dtype="bfloat16"),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_trees_equal_the_reference(tmp_path, variant):
    rng = np.random.default_rng(len(variant))
    checked = 0
    for seed in range(3):
        model = random_model(seed=seed + 10 * len(variant), **VARIANTS[variant])
        processor = parser(tmp_path / str(seed), model)
        reference = ConstituencyReference.load(tmp_path / str(seed))
        tagset = model[0]["tags"] + ["UNSEEN"]
        sentences, tags = random_sentences(rng, 12, tagset)
        sentences, tags = SENTENCES + sentences, TAGS + tags
        expected = []
        for words, sentence_tags in zip(sentences, tags):
            try:
                expected.append(reference.parse(words, sentence_tags))
            except ParseError as error:
                expected.append((str(error), float("inf")))
        trees = []
        for words, sentence_tags in zip(sentences, tags):
            try:
                trees.append(str(processor.parse(words, sentence_tags)))
            except ConstituencyModelError as error:
                trees.append(str(error))
        for tree, (want, margin) in zip(trees, expected):
            if margin > 1e-4:
                assert tree == want
                checked += 1
        # The whole batch at once gives the same trees.
        clean = [i for i, (want, _) in enumerate(expected) if want.startswith("(")]
        batch = processor.parse_many([sentences[i] for i in clean], [tags[i] for i in clean])
        assert [str(t) for t in batch] == [trees[i] for i in clean]
    assert checked > 40


def test_threads_give_the_same_trees(tmp_path):
    processor = parser(tmp_path / "b", random_model(seed=4))
    sentences, tags = random_sentences(np.random.default_rng(3), 60, ["NOUN", "VERB", "DET"])
    alone = [str(t) for t in processor.parse_many(sentences, tags)]
    torch.set_num_threads(2)
    try:
        together = [str(t) for t in processor.parse_many(sentences, tags)]
    finally:
        torch.set_num_threads(1)
    assert together == alone
    assert [str(processor.parse(s, t)) for s, t in zip(sentences, tags)] == alone


# --- the legality rules on crafted output layers ---------------------------------
#
# One output layer of zero weights: every step ranks the transitions by the
# bias alone, so the legality rules decide the parse. Table: Shift, Close,
# then the Opens in order.

LEGALITY_CASES = [
    # The walk of two words: Shift, Open X, Shift (a Close of a preterminal
    # is refused at unary limit 0), Close, Open ROOT, Close.
    ("two words", dict(ranking=[2, 1, 3, 4], opens=[["X"], ["ROOT"]], unary_limit=0),
     ["w1", "w2"], "(ROOT (X (t1 w1) (t2 w2)))"),
    # A higher limit lets X wrap the second preterminal and itself.
    ("unary limit 2", dict(ranking=[2, 1, 3, 4], opens=[["X"], ["ROOT"]], unary_limit=2),
     ["w1", "w2"], "(ROOT (X (t1 w1) (X (X (t2 w2)))))"),
    # Equal scores go to the transition first in the table.
    ("tie, X first", dict(ranking=[2, 1, 3, 3, 4], opens=[["X"], ["Y"], ["ROOT"]], unary_limit=0),
     ["w1", "w2"], "(ROOT (X (t1 w1) (t2 w2)))"),
    ("tie, Y first", dict(ranking=[2, 1, 3, 3, 4], opens=[["Y"], ["X"], ["ROOT"]], unary_limit=0),
     ["w1", "w2"], "(ROOT (Y (t1 w1) (t2 w2)))"),
    # An Open of two labels closes to a chain; only the first is a root label.
    ("root chain", dict(ranking=[1, 2, 3], opens=[["ROOT", "S"]]), ["w1"], "(ROOT (S (t1 w1)))"),
    ("inner chain", dict(ranking=[2, 1, 3, 0], opens=[["NP", "ROOT"], ["ROOT"]], unary_limit=0),
     ["w1", "w2"], "(ROOT (NP (ROOT (t1 w1) (t2 w2))))"),
    # A tag that is a root label finishes right after the Shift.
    ("root preterminal", dict(ranking=[1, 2, 3], opens=[["X"]], root_labels=["t1"]),
     ["w1"], "(t1 w1)"),
    # Illegal transitions ranked first are passed over. With no constituent
    # open and words left, X may wrap anything; a Close right after it is
    # refused while the left child is a unary chain.
    ("illegal first", dict(ranking=[0, 5, 1, 2], opens=[["X"], ["ROOT"]], unary_limit=0),
     ["w1", "w2", "w3"], "(ROOT (X (X (X (t1 w1) (t2 w2))) (t3 w3)))"),
    # No Open is possible over a preterminal at limit 0 and no root Open in
    # the table: nothing is legal after the Shift.
    ("nothing legal", dict(ranking=[1, 2, 3], opens=[["X"]], unary_limit=0), ["w1"],
     "constituency parser could not find a legal transition"),
    # Open X, Close keep wrapping the word: at limit 29 the 30th wrap is
    # refused after 59 transitions; at 30 the 61st transition is the limit.
    ("nothing legal at 59", dict(ranking=[1, 2, 3], opens=[["X"]], unary_limit=29), ["w1"],
     "constituency parser could not find a legal transition"),
    ("transition limit", dict(ranking=[1, 2, 3], opens=[["X"]], unary_limit=30), ["w1"],
     "constituency parser exceeded its transition limit"),
]


@pytest.mark.parametrize("name,options,words,expected", LEGALITY_CASES,
                         ids=[case[0] for case in LEGALITY_CASES])
def test_legality_rules(tmp_path, name, options, words, expected):
    options = dict(options)
    model = crafted_model(options.pop("ranking"), **options)
    processor = parser(tmp_path / "b", model)
    tags = [f"t{i + 1}" for i in range(len(words))]
    try:
        got = str(processor.parse(words, tags))
    except ConstituencyModelError as error:
        got = str(error)
    assert got == expected
    try:
        want = ConstituencyReference.load(tmp_path / "b").parse(words, tags)[0]
    except ParseError as error:
        want = str(error)
    assert want == expected


def test_scores_that_are_not_numbers_end_the_parse(tmp_path):
    # NaN never outranks a legal candidate, so the first legal transition in
    # table order is taken; every parse ends in a tree or the family's error.
    nan, inf = float("nan"), float("inf")
    for i, ranking in enumerate([[nan, nan, nan, nan], [nan, 1.0, inf, nan], [inf, inf, -inf, inf]]):
        processor = parser(tmp_path / str(i), crafted_model(ranking, opens=[["X"], ["ROOT"]], unary_limit=2))
        for words in (["a"], ["a", "b", "c"]):
            try:
                tree = processor.parse(words, ["t"] * len(words))
                assert tree.leaf_labels() == words
            except ConstituencyModelError as error:
                assert str(error) in ("constituency parser could not find a legal transition",
                                      "constituency parser exceeded its transition limit")


# --- entry points -------------------------------------------------------------------

def test_parse_argument_checks(tmp_path):
    processor = parser(tmp_path / "b", random_model(seed=2))
    for call, message in [
        (lambda: processor.parse([], ["t"]), "constituency parser cannot parse an empty sentence"),
        (lambda: processor.parse(["a"], []), "constituency words and tags have different lengths"),
        (lambda: processor.parse_many([["a"]], []),
         "constituency sentence and tag batches have different lengths"),
        (lambda: processor.parse_many([["a"], []], [["t"], []]),
         "constituency parser cannot parse an empty sentence"),
    ]:
        with pytest.raises(ConstituencyModelError) as raised:
            call()
        assert str(raised.value) == message
    assert processor.parse_many([], []) == []


def tagged_document(sentences, upos=True, xpos=True):
    doc = build(" ".join(w for s in sentences for w in s),
                [dict(tokens=[(w, None, {}) for w in s]) for s in sentences])
    for sentence in doc.sentences:
        for word in sentence.words:
            if upos:
                word.upos = "NOUN" if word.text[0].islower() else "PROPN"
            if xpos:
                word.xpos = "NN"
    return doc


def test_process_stores_trees_after_every_sentence_parsed(tmp_path):
    upos = parser(tmp_path / "u", random_model(seed=3))
    xpos = parser(tmp_path / "x", random_model(seed=3, tag_source="xpos"))
    doc = tagged_document([["the", "cat", "sat"], ["Dog", "ran"]])
    assert upos(doc) == doc
    trees = [s.constituency for s in doc.sentences]
    assert [str(t) for t in trees] == [
        str(upos.parse([w.text for w in s.words], [w.upos for w in s.words])) for s in doc.sentences]
    xpos(doc)
    assert str(doc.sentences[0].constituency) == str(
        xpos.parse(["the", "cat", "sat"], ["NN", "NN", "NN"]))
    # Processing again replaces the trees with equal ones.
    upos(doc)
    assert [str(s.constituency) for s in doc.sentences] == [str(t) for t in trees]
    assert all(s.constituency is not None for s in doc.sentences)

    # A missing tag anywhere fails before any tree is stored.
    fresh = tagged_document([["the", "cat"], ["Dog", "ran"]], xpos=False)
    fresh.sentences[1].words[1].upos = None
    with pytest.raises(ConstituencyModelError, match="^constituency requires UPOS on every word$"):
        upos(fresh)
    with pytest.raises(ConstituencyModelError, match="^constituency requires XPOS on every word$"):
        xpos(fresh)
    assert [s.constituency for s in fresh.sentences] == [None, None]
    # A document without sentences comes back unchanged.
    empty = _lintara.Document("")
    assert upos(empty) == empty


def test_process_stores_no_tree_when_a_later_sentence_fails_to_parse(tmp_path):
    # A tag that is a root label finishes its sentence right after the Shift;
    # any other tag leaves nothing legal at unary limit 0 (the only Open is
    # not a root label). The third sentence fails; the two before it parse.
    processor = parser(tmp_path / "b", crafted_model([1, 2, 3], opens=[["X"]], unary_limit=0,
                                                     root_labels=["ROOT", "NOUN"]))
    assert str(processor.parse(["cat"], ["NOUN"])) == "(NOUN cat)"
    doc = tagged_document([["cat"], ["dog"], ["John"], ["mat"]], xpos=False)
    with pytest.raises(ConstituencyModelError,
                       match="^constituency parser could not find a legal transition$"):
        processor(doc)
    assert [s.constituency is None for s in doc.sentences] == [True] * 4
    # The trees already stored stay as they were.
    doc.sentences[2].words[0].upos = "NOUN"
    processor(doc)
    stored = [str(s.constituency) for s in doc.sentences]
    assert stored == ["(NOUN cat)", "(NOUN dog)", "(NOUN John)", "(NOUN mat)"]
    doc.sentences[1].words[0].upos = "PROPN"
    with pytest.raises(ConstituencyModelError):
        processor(doc)
    assert [str(s.constituency) for s in doc.sentences] == stored


def test_process_bulk_goes_document_by_document(tmp_path):
    processor = parser(tmp_path / "b", random_model(seed=5))
    first = tagged_document([["the", "cat"]])
    second = tagged_document([["a", "dog"]])
    second.sentences[0].words[0].upos = None
    third = tagged_document([["John", "sat"]])
    with pytest.raises(ConstituencyModelError, match="^constituency requires UPOS on every word$"):
        processor.bulk_process([first, second, third])
    assert first.sentences[0].constituency is not None
    assert second.sentences[0].constituency is None and third.sentences[0].constituency is None
    done = processor.bulk_process([third, first])
    assert done[0] == third and str(third.sentences[0].constituency) == str(
        processor.parse(["John", "sat"], ["PROPN", "NOUN"]))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = fixture_models().write_model_dir(tmp_path_factory.mktemp("models"))
    en = root / "1.14.0" / "en"
    write_constituency(en / "constituency", *random_model(seed=6))
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "pos", "lemma", "constituency")])
    return root


def test_tokenize_pos_constituency_pipeline(models):
    pipeline = Pipeline("en", "tokenize,pos,constituency", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [
        _lintara.TokenizeProcessor, _lintara.POSProcessor, ConstituencyProcessor]
    texts = ["The cat sat on the mat. Dogs ran!", "A big red dog.", ""]
    docs = pipeline.bulk_process(texts)
    constituency = pipeline.processors[2]
    for doc in docs:
        for sentence in doc.sentences:
            words = [w.text for w in sentence.words]
            tree = sentence.constituency
            assert tree.leaf_labels() == words
            assert str(tree) == str(constituency.parse(words, [w.upos for w in sentence.words]))
    assert [str(s.constituency) for s in docs[0].sentences] == \
        [str(s.constituency) for s in pipeline(texts[0]).sentences]
    assert docs[2].num_words == 0
    with pytest.raises(_lintara.ProcessorRequirementsError):
        Pipeline("en", "tokenize,constituency", model_dir=models)

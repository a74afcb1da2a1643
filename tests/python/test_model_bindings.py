"""Model bundles, plans, subword tokenizers and the transformer encoder from
Python: defaults, conversions, the constructor overloads of
TransformerEncoder and owners kept alive by what they return (the
interpreter lock is checked in test_interpreter_lock.py). What the models
compute is tested beside each model; here the binding is checked against the
library class it forwards to."""

import gc
import pathlib

import numpy as np
import pytest

import _lintara
from _lintara import (ByteBPETokenizer, CharLMPlan, CorefPlan, CorefPrediction, MorphSegPlan,
                      MorphSegProcessor, ModelBundle, TensorDescriptor, TransformerEncoder,
                      WordPieceEncoding, WordPieceTokenizer, XLMRobertaTokenizer)
from alarms import run_under_alarm
from fixtures.bundle_writer import WRONG_DIGEST, write_bundle
from fixtures.charlm_reference import CharLMReference
from fixtures.charlm_bundles import charlm_model, realistic_units, write_charlm_bundle
from fixtures.coref_bundles import coref_model, write_coref
from fixtures.coref_encoder import build_encoder
from fixtures.coref_reference import CorefReference
from fixtures.morphseg_bundles import letters_model, write_morphseg
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_coref import encoder_package


pytestmark = pytest.mark.usefixtures("single_thread")


def float32_exact(rows):
    return all(float(np.float32(v)) == v and type(v) is float for row in rows for v in row)


# --- ModelBundle and TensorDescriptor ------------------------------------------

@pytest.fixture
def bundle_dir(tmp_path):
    tensors = {"b": np.arange(6, dtype=np.float32).reshape(2, 3), "a": np.zeros(4, dtype=np.int64)}
    manifest = write_bundle(tmp_path / "b", "pos", {"x": 1}, tensors, language="fr",
                            package="gsd", tovaro_version="1.2.3", resources_version="1.9.0")
    return tmp_path / "b", manifest


def test_bundle_properties(bundle_dir):
    path, manifest = bundle_dir
    bundle = ModelBundle(str(path))
    assert bundle.path == path.resolve() and isinstance(bundle.path, pathlib.Path)
    assert (bundle.language, bundle.processor, bundle.package, bundle.tovaro_version,
            bundle.resources_version) == ("fr", "pos", "gsd", "1.2.3", "1.9.0")
    assert bundle.checksums_verified is True
    assert ModelBundle(path, False).checksums_verified is False
    assert ModelBundle(bytes(path), verify_checksums=False).checksums_verified is False
    assert bundle.tensor_file_size == (path / "tensors.bin").stat().st_size
    names = bundle.tensor_names
    assert names == ["b", "a"] and names is not bundle.tensor_names
    names.append("c")
    assert bundle.tensor_names == ["b", "a"]

    entries = {t["name"]: t for t in manifest["tensors"]}
    for name in ("a", "b"):
        d = bundle.tensor(name)
        assert type(d) is TensorDescriptor
        assert (d.name, d.dtype, d.shape, d.offset, d.nbytes, d.sha256) == tuple(
            entries[name][k] for k in ("name", "dtype", "shape", "offset", "nbytes", "sha256"))
    d = bundle.tensor("b")
    shape = d.shape
    shape.append(9)
    assert d.shape == [2, 3]
    assert repr(bundle).startswith("<_lintara.ModelBundle object at ")


def test_bundle_errors(bundle_dir, tmp_path):
    path, _ = bundle_dir
    bundle = ModelBundle(path)
    with pytest.raises(_lintara.ModelBundleError) as error:
        bundle.tensor("missing")
    assert str(error.value) == "tensor is not present in bundle: 'missing'"
    with pytest.raises(TypeError):
        bundle.tensor(name="b")  # positional only
    with pytest.raises(_lintara.ModelBundleError):
        ModelBundle(tmp_path / "absent")
    with pytest.raises(TypeError):
        TensorDescriptor()
    with pytest.raises(TypeError):
        ModelBundle(path, 1)
    # A wrong digest is found only when verifying, which is the default.
    write_bundle(tmp_path / "bad", "pos", {}, {"t": np.zeros(2, dtype=np.float32)},
                 edits=[(["tensors", 0, "sha256"], WRONG_DIGEST)])
    with pytest.raises(_lintara.ModelBundleError):
        ModelBundle(tmp_path / "bad")
    assert ModelBundle(tmp_path / "bad", False).tensor("t").sha256 == WRONG_DIGEST


def test_descriptor_keeps_its_bundle_alive(bundle_dir):
    path, manifest = bundle_dir
    descriptor = ModelBundle(path).tensor("b")
    gc.collect()
    # Reuse the memory the bundle would have freed.
    others = [ModelBundle(path, False) for _ in range(20)]
    del others
    assert (descriptor.name, descriptor.shape, descriptor.sha256) == (
        "b", [2, 3], manifest["tensors"][0]["sha256"])


# --- plans ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def plan_bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("plans")
    write_charlm_bundle(root / "charlm", *charlm_model(realistic_units(), hidden=6, emb_dim=4,
                                                        forward=False, seed=3))
    write_morphseg(root / "letters", *letters_model())
    # Many links, some of them zero mentions.
    write_coref(root / "coref", *coref_model(seed=6, use_zeros=True, out_bias=1.5), encoder_package())
    return root


@pytest.mark.parametrize("plan_class, name", [(CharLMPlan, "charlm"), (MorphSegPlan, "letters"),
                                              (CorefPlan, "coref")])
def test_plans_do_not_verify_by_default_and_keep_their_bundle(plan_bundles, plan_class, name):
    path = plan_bundles / name
    assert plan_class(path).bundle.checksums_verified is False
    assert plan_class(bundle_path=path, verify_checksums=True).bundle.checksums_verified is True
    bundle = plan_class(path).bundle
    gc.collect()
    assert type(bundle) is ModelBundle and bundle.path == path.resolve()
    assert bundle.tensor_names == ModelBundle(path).tensor_names
    # The plan's own bundle: its descriptors keep it, and so the plan, alive.
    descriptor = plan_class(path).bundle.tensor(bundle.tensor_names[0])
    gc.collect()
    assert descriptor.name == bundle.tensor_names[0]


def test_plan_errors(plan_bundles, tmp_path):
    with pytest.raises(_lintara.CharLMModelError):
        CharLMPlan(plan_bundles / "letters")
    with pytest.raises(_lintara.MorphSegModelError):
        MorphSegPlan(plan_bundles / "charlm")
    with pytest.raises(_lintara.CorefModelError):
        CorefPlan(plan_bundles / "letters")
    with pytest.raises(_lintara.ModelBundleError):
        CorefPlan(tmp_path / "absent")
    # JSON errors of the assets: plain RuntimeError for the character LM and
    # coreference, the family's own class for morpheme segmentation.
    assets, tensors = charlm_model(["<PAD>", "<UNK>", " ", "a"], hidden=2, emb_dim=2)
    assets["config"]["char_hidden_dim"] = "two"
    write_charlm_bundle(tmp_path / "charlm", assets, tensors)
    with pytest.raises(RuntimeError) as error:
        CharLMPlan(tmp_path / "charlm")
    assert not isinstance(error.value, _lintara.ModelBundleError)
    assets, tensors = coref_model(seed=1)
    assets["config"]["rough_k"] = "four"
    write_coref(tmp_path / "coref", assets, tensors, encoder_package())
    with pytest.raises(RuntimeError) as error:
        CorefPlan(tmp_path / "coref")
    assert not isinstance(error.value, _lintara.ModelBundleError)
    assets, tensors = letters_model()
    assets["config"]["hidden_size"] = "two"
    write_morphseg(tmp_path / "morphseg", assets, tensors)
    with pytest.raises(_lintara.MorphSegModelError):
        MorphSegPlan(tmp_path / "morphseg")


def test_charlm_plan(plan_bundles):
    plan = CharLMPlan(plan_bundles / "charlm")
    assert plan.is_forward is False and plan.hidden_size == 6
    words = ["The", "café", "", "x"]
    rows = plan.encode(words)
    assert len(rows) == 4 and all(len(row) == 6 for row in rows) and float32_exact(rows)
    expected = CharLMReference.load(plan_bundles / "charlm").encode(words)
    np.testing.assert_allclose(rows, expected.numpy(), rtol=1e-4, atol=1e-5)
    assert plan.encode(words=tuple(words)) == rows
    assert plan.encode([]) == []
    with pytest.raises(TypeError):
        plan.encode("The")


def test_morphseg_plan(plan_bundles):
    path = plan_bundles / "letters"
    plan = MorphSegPlan(path)
    processor = _lintara.MorphSegProcessor(path)
    words = ["cats", "dogs!", "a"]
    assert plan.segment_many(words) == processor.segment_many(words) == [
        plan.segment(word=w) for w in words]
    assert plan.segment("cats") == ["cat", "s"]
    assert plan.segment_many(words=[]) == []
    with pytest.raises(TypeError):
        plan.segment_many("cats")


def test_coref_plan_resolves_as_the_reference(plan_bundles):
    path = plan_bundles / "coref"
    plan = CorefPlan(path)
    assert plan.predicts_zero_anaphora is True and plan.predicts_singletons is False
    words = ("John saw Mary in the park . she was big and he was small . it ran to the house "
             ". the cat and the dog ran").split()
    sentence_ids = np.cumsum([0] + [w == "." for w in words[:-1]]).tolist()
    prediction = plan.resolve(words, sentence_ids)
    assert type(prediction) is CorefPrediction

    reference = CorefReference.load(path, build_encoder())
    speakers = ["_"] * len(words)
    expected = reference.predict(reference.encode(words, sentence_ids)["words"], sentence_ids,
                                 speakers)
    assert expected["clusters"] and any(expected["zeros"])
    assert prediction.word_clusters == expected["clusters"]
    assert prediction.span_clusters == [[tuple(span) for span in c] for c in expected["spans"]]
    assert prediction.zero_words == expected["zeros"]
    # Each read builds new lists.
    assert prediction.span_clusters is not prediction.span_clusters
    prediction.word_clusters[0].append(99)
    assert prediction.word_clusters == expected["clusters"]

    # An empty speaker list, the default, is "_" for every word.
    again = plan.resolve(words=words, sentence_ids=sentence_ids, speakers=speakers)
    assert again.word_clusters == prediction.word_clusters
    assert plan.resolve([], []).word_clusters == []
    with pytest.raises(TypeError):
        plan.resolve(words, [-1] + sentence_ids[1:])
    with pytest.raises(ValueError):
        plan.resolve(words, sentence_ids[1:])
    with pytest.raises(TypeError):
        CorefPrediction()


# --- subword tokenizers --------------------------------------------------------

def byte_characters():
    """The GPT-2 byte-to-character table: printable Latin-1 bytes stand for
    themselves, the others for U+0100 upwards in byte order."""
    keep = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    extra = iter(range(0x100, 0x200))
    return [chr(b) if b in keep else chr(next(extra)) for b in range(256)]


G = byte_characters()[ord(" ")]
# Merged tokens first, so that every id the tests give the encoder's package
# stays inside its table of 256 rows.
BPE_VOCABULARY = ["<unk>", "<s>", "</s>", "th", "the", G + "c"] + byte_characters()
MERGES = [("t", "h"), ("th", "e"), (G, "c")]
XLMR_VOCABULARY = ["<unk>", "<s>", "</s>", "\u2581", "\u2581the", "\u2581cat", "t", "h", "e",
                   "c", "a"]
XLMR_SCORES = [0.0, 0.0, 0.0, -2.0, -1.0, -1.0, -3.0, -3.0, -3.0, -3.0, -3.0]
EMPTY_CHARSMAP = [0, 0, 0, 0]  # a trie of size 0: texts stay as they are


def encoding(tokenizer, words, *args):
    result = tokenizer.encode(words, *args)
    assert type(result) is WordPieceEncoding
    return result.input_ids, result.attention_mask, result.word_ids


def test_wordpiece_defaults():
    vocabulary = SMALL_VOCABULARY + ["cafe"]
    default = WordPieceTokenizer(vocabulary)
    explicit = WordPieceTokenizer(vocabulary, True, True, "[UNK]", "[CLS]", "[SEP]", "##", 100)
    long_word = "x" * 100
    words = ["The", "Café", "unbelievable", long_word, long_word + "x"]
    expected = encoding(explicit, words, True)
    assert encoding(default, words) == expected
    ids, mask, word_ids = expected
    # Lower-cased, accents stripped, "##" pieces, at most 100 characters.
    assert ids == [2, 9, len(SMALL_VOCABULARY), 30, 31, 32] + [46] + [47] * 99 + [1, 3]
    assert mask == [1] * len(ids) and word_ids == [-1, 0, 1, 2, 2, 2] + [3] * 100 + [4, -1]
    assert encoding(default, ["cat"], False) == ([12], [1], [0])
    assert default.encode(["The"], add_special_tokens=False).input_ids == [9]
    assert encoding(WordPieceTokenizer(vocabulary, lowercase=False, strip_accents=False),
                    ["The"], False)[0] == [1]
    assert default.vocabulary_size == len(vocabulary)
    assert default.cache_size > 0 and WordPieceTokenizer(vocabulary).cache_size == 0
    assert not hasattr(default, "tokenize")


def test_bpe_and_xlmr_defaults():
    default = ByteBPETokenizer(BPE_VOCABULARY, MERGES)
    explicit = ByteBPETokenizer(BPE_VOCABULARY, MERGES, "<unk>", "<s>", "</s>", False)
    words = ["the", "cat"]
    assert encoding(default, words) == encoding(explicit, words, True)
    # Each word on its own, without a leading space.
    assert default.encode(words).input_ids == [1, 4, 6 + ord("c"), 6 + ord("a"), 6 + ord("t"), 2]
    assert default.tokenize("the cat") == [4, 5, 6 + ord("a"), 6 + ord("t")]
    # With a prefix space the first word starts with one too.
    assert ByteBPETokenizer(BPE_VOCABULARY, MERGES, add_prefix_space=True).tokenize("cat")[0] == 5
    assert default.vocabulary_size == len(BPE_VOCABULARY) and default.cache_size > 0

    default = XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0)
    explicit = XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0, "<s>", "</s>")
    assert encoding(default, words) == encoding(explicit, words, True) == (
        [1, 4, 5, 2], [1] * 4, [-1, 0, 1, -1])
    assert default.tokenize(text="the cat") == [4, 5]
    assert default.vocabulary_size == len(XLMR_VOCABULARY) and default.cache_size > 0


@pytest.mark.parametrize("tokenizer", [WordPieceTokenizer, ByteBPETokenizer, XLMRobertaTokenizer])
def test_highway_enabled_is_read_on_the_class(tokenizer):
    assert tokenizer.highway_enabled is True
    with pytest.raises(AttributeError):
        tokenizer.highway_enabled = False


@pytest.mark.parametrize("make, error, message", [
    (lambda: WordPieceTokenizer([]), _lintara.WordPieceError, "WordPiece vocabulary cannot be empty"),
    (lambda: WordPieceTokenizer(["a"], max_input_characters_per_word=-1), TypeError, None),
    (lambda: WordPieceTokenizer(["a"], 1), TypeError, None),
    (lambda: WordPieceTokenizer("[UNK]"), TypeError, None),
    (lambda: ByteBPETokenizer([], []), _lintara.SubwordError,
     "byte-level BPE vocabulary cannot be empty"),
    (lambda: ByteBPETokenizer(BPE_VOCABULARY, [("t", "h", "e")]), TypeError, None),
    (lambda: ByteBPETokenizer(BPE_VOCABULARY, [("t", 1)]), TypeError, None),
    (lambda: XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 11),
     _lintara.SubwordError, "XLM-R unknown id is out of range"),
    (lambda: XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, bytes(EMPTY_CHARSMAP), 0),
     TypeError, None),
    (lambda: XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, [0, 0, 0, 256], 0), TypeError, None),
    (lambda: XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP), TypeError, None),
])
def test_tokenizer_errors(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


def test_xlmr_conversions():
    words = ["the", "cat"]
    expected = XLMRobertaTokenizer(XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP, 0).encode(words)
    # A bytearray is a sequence of ints; ints and inexact floats are scores.
    for scores, charsmap in [(XLMR_SCORES, bytearray(EMPTY_CHARSMAP)),
                             ([int(s) for s in XLMR_SCORES], tuple(EMPTY_CHARSMAP)),
                             ([s - 0.1 for s in XLMR_SCORES], EMPTY_CHARSMAP)]:
        tokenizer = XLMRobertaTokenizer(XLMR_VOCABULARY, scores, charsmap, unknown_id=0)
        assert tokenizer.encode(words).input_ids == expected.input_ids


# --- TransformerEncoder ----------------------------------------------------------

@pytest.fixture(scope="module")
def package():
    return encoder_package()


WP = ("wordpiece", SMALL_VOCABULARY)
XLMR_ARGS = (XLMR_VOCABULARY, XLMR_SCORES, EMPTY_CHARSMAP)

# (positional arguments after the package path, keyword arguments, the form
# the call reaches or TypeError); the tokenizer each form holds is built with
# the same arguments and must encode the same.
OVERLOADS = [
    ((SMALL_VOCABULARY,), {}, "wordpiece"),
    ((SMALL_VOCABULARY, False), {}, "wordpiece"),
    ((SMALL_VOCABULARY, True, False, 0, 512, "[UNK]"), {}, "wordpiece"),
    ((SMALL_VOCABULARY,), {"lowercase": False, "continuing_subword_prefix": "##"}, "wordpiece"),
    ((), {"vocabulary": SMALL_VOCABULARY, "strip_accents": False}, "wordpiece"),
    ((BPE_VOCABULARY, MERGES, True), {}, "bpe"),
    ((BPE_VOCABULARY, MERGES), {"add_prefix_space": False}, "bpe"),
    ((BPE_VOCABULARY,), {"merges": MERGES, "add_prefix_space": True, "unknown_token": "<unk>"}, "bpe"),
    # True as intra_op_threads converts only in the second pass.
    ((BPE_VOCABULARY, MERGES, False, True), {}, "bpe"),
    ((BPE_VOCABULARY, [list(m) for m in MERGES], False), {}, "bpe"),
    (XLMR_ARGS + (0,), {}, "xlmr"),
    (XLMR_ARGS, {"unknown_id": 0, "cls_token": "<s>"}, "xlmr"),
    # Scores that are not exact 32-bit floats, or ints, in the second pass.
    ((XLMR_VOCABULARY, [s - 0.1 for s in XLMR_SCORES], EMPTY_CHARSMAP, 0), {}, "xlmr"),
    ((XLMR_VOCABULARY, [int(s) for s in XLMR_SCORES], EMPTY_CHARSMAP, 0), {}, "xlmr"),
    ((XLMR_VOCABULARY, XLMR_SCORES, bytearray(EMPTY_CHARSMAP), 0), {}, "xlmr"),
    # No overload fits.
    ((BPE_VOCABULARY, MERGES), {}, TypeError),
    (XLMR_ARGS, {}, TypeError),
    ((XLMR_VOCABULARY, XLMR_SCORES, bytes(EMPTY_CHARSMAP), 0), {}, TypeError),
    ((SMALL_VOCABULARY, 1), {}, TypeError),
    ((SMALL_VOCABULARY,), {"intra_op_threads": -1}, TypeError),
    ((SMALL_VOCABULARY,), {"merges": MERGES}, TypeError),
    ((BPE_VOCABULARY, MERGES, True), {"lowercase": True}, TypeError),
    ((BPE_VOCABULARY, [("t", "h", "e")], True), {}, TypeError),
    (("[UNK]",), {}, TypeError),
]

TOKENIZERS = {
    "wordpiece": (WordPieceTokenizer, ["lowercase", "strip_accents", "intra_op_threads",
                                       "model_max_length", "unknown_token", "cls_token",
                                       "sep_token", "continuing_subword_prefix",
                                       "max_input_characters_per_word"]),
    "bpe": (ByteBPETokenizer, ["merges", "add_prefix_space", "intra_op_threads",
                               "model_max_length", "unknown_token", "cls_token", "sep_token"]),
    "xlmr": (XLMRobertaTokenizer, ["scores", "precompiled_charsmap", "unknown_id",
                                   "intra_op_threads", "model_max_length", "cls_token",
                                   "sep_token"]),
}


def tokenizer_of(form, args, kwargs):
    """The tokenizer of the form, from the encoder call's arguments."""
    tokenizer_class, names = TOKENIZERS[form]
    given = dict(zip(["vocabulary"] + names, args), **kwargs)
    for name in ("intra_op_threads", "model_max_length"):
        given.pop(name, None)
    return tokenizer_class(**given)


@pytest.mark.parametrize("args, kwargs, form", OVERLOADS)
def test_constructor_overloads(package, args, kwargs, form):
    if form is TypeError:
        with pytest.raises(TypeError):
            TransformerEncoder(package, *args, **kwargs)
        return
    encoder = TransformerEncoder(package, *args, **kwargs)
    words = ["The", "cat", "Unbelievable", "the", "café"]
    if form != "wordpiece":
        words = [w.lower() for w in words[:2]]
    expected = tokenizer_of(form, args, kwargs).encode(words)
    result = encoder.tokenize(words)
    assert (result.input_ids, result.word_ids) == (expected.input_ids, expected.word_ids)


def test_encoder_defaults(package):
    encoder = TransformerEncoder(str(package), SMALL_VOCABULARY)
    explicit = TransformerEncoder(package, SMALL_VOCABULARY, True, True, 0, 512, "[UNK]",
                                  "[CLS]", "[SEP]", "##", 100)
    assert encoder.model_path == package and isinstance(encoder.model_path, pathlib.Path)
    assert TransformerEncoder.runtime_version() == "2.13.0"

    words = ["the", "cat", "sat"]
    rows = encoder.encode(words)
    assert rows == explicit.encode(words, False) and float32_exact(rows)
    # Each row ends with [position / 8, run length / 8]: no endpoint rows by
    # default, and each word's subword sits between [CLS] and [SEP].
    assert [row[-2:] for row in rows] == [[1 / 8, 5 / 8], [2 / 8, 5 / 8], [3 / 8, 5 / 8]]
    with_ends = encoder.encode(words=words, keep_endpoints=True)
    assert with_ends[1:-1] == rows and with_ends[0][-2] == 0 and with_ends[-1][-2] == 4 / 8
    assert encoder.tokenize(words).input_ids == [2, 9, 12, 14, 3]
    assert encoder.tokenize(words, add_special_tokens=False).input_ids == [9, 12, 14]

    # Runs hold at most 512 subwords by default.
    many = ["cat"] * 600
    assert max(row[-1] for row in encoder.encode(many)) * 8 <= 512
    assert encoder.encode(many) == explicit.encode(many)

    # An empty mask, the default, stands for all ones.
    ids = [2, 12, 3]
    assert encoder.encode_ids(ids) == encoder.encode_ids(input_ids=ids, attention_mask=[1, 1, 1])
    assert [row[-2:] for row in encoder.encode_ids(ids)] == [[0, 3 / 8], [1 / 8, 3 / 8],
                                                             [2 / 8, 3 / 8]]
    assert encoder.encode_ids([]) == []


def test_encoder_errors(package, tmp_path):
    with pytest.raises(_lintara.TransformerError) as error:
        TransformerEncoder(package, SMALL_VOCABULARY, model_max_length=4)
    assert str(error.value) == "transformer model_max_length must be at least 5"
    with pytest.raises(_lintara.TransformerError):
        TransformerEncoder(tmp_path / "absent.pt2", SMALL_VOCABULARY)
    with pytest.raises(_lintara.WordPieceError):
        TransformerEncoder(package, [])
    encoder = TransformerEncoder(package, SMALL_VOCABULARY)
    with pytest.raises(_lintara.TransformerError):
        encoder.encode_ids([2, 12, 3], [1, 1])
    with pytest.raises(TypeError):
        encoder.encode_ids([2, 12, 3], "111")


# --- long results of rows ----------------------------------------------------------

# The calls that return rows (of floats, of morphemes), with arguments for
# about `n` rows.
ROW_CALLS = {
    "MorphSegPlan.segment_many": lambda models, n: (models["morphseg"].segment_many, (["walked"] * n,)),
    "MorphSegProcessor.segment_many": lambda models, n: (models["morphseg processor"].segment_many,
                                                         (["walked"] * n,)),
    "CharLMPlan.encode": lambda models, n: (models["charlm"].encode, (["ab"] * n,)),
    "TransformerEncoder.encode": lambda models, n: (models["encoder"].encode, (["cat"] * n,)),
    "TransformerEncoder.encode_ids": lambda models, n: (models["encoder"].encode_ids,
                                                        ([2] + [12] * n + [3],)),
}


@pytest.fixture(scope="module")
def row_models(plan_bundles):
    return {"charlm": CharLMPlan(plan_bundles / "charlm"),
            "encoder": TransformerEncoder(encoder_package(), SMALL_VOCABULARY),
            "morphseg": MorphSegPlan(plan_bundles / "letters"),
            "morphseg processor": MorphSegProcessor(plan_bundles / "letters")}


@pytest.mark.parametrize("name", ROW_CALLS)
def test_collections_while_a_long_result_is_built_walk_none_of_its_rows(row_models, name):
    """Thousands of rows, each a new list, count toward collections of the
    interpreter's cyclic garbage collector, which run while the result is
    built as at any other time (the collector is never switched off); none
    of them goes through the rows made so far, which would take longer the
    longer the result. The collector is enabled after the call as before,
    and its next collection finds the rows alive and intact."""
    call, args = ROW_CALLS[name](row_models, 20_000)
    expected = call(*args)
    row = expected[len(expected) // 2]
    shape = (len(row), type(row[0]))
    expected = repr(expected)
    collections = []

    def is_row(o):
        return type(o) is list and len(o) == shape[0] and type(o[0]) is shape[1]

    def note(phase, info):
        if phase == "start":
            walked = [o for g in range(info["generation"] + 1) for o in gc.get_objects(g)]
            collections.append(sum(map(is_row, walked)))

    gc.collect()
    gc.callbacks.append(note)
    try:
        rows = call(*args)
    finally:
        gc.callbacks.remove(note)
    assert collections, "no collection ran while the result was built"
    assert not any(collections), collections
    assert gc.isenabled()
    gc.collect()
    assert len(rows) >= 20_000 and repr(rows) == expected


@pytest.mark.parametrize("name", ROW_CALLS)
@pytest.mark.parametrize("handler", ["observe", "disable", "enable", "raise"])
def test_signal_handlers_meet_the_collector_as_the_program_left_it(row_models, name, handler):
    """A handler that runs while a result is built (an interval timer's
    signal every millisecond) finds the collector as the program set it, and
    a handler that disables or enables it keeps its choice after the call; a
    handler's exception ends the call with the collector as it was."""
    call, args = ROW_CALLS[name](row_models, 100_000)
    seen = []

    class Stop(Exception):
        pass

    def look():
        seen.append(gc.isenabled())
        if handler == "disable":
            gc.disable()
        elif handler == "enable":
            gc.enable()
        elif handler == "raise" and len(seen) == 1:
            raise Stop

    was_enabled = gc.isenabled()
    if handler == "enable":
        gc.disable()
    outcome = "returned"
    try:
        try:
            run_under_alarm(call, args, look)
        except Stop:
            outcome = "stopped"
        after = gc.isenabled()
    finally:
        gc.enable() if was_enabled else gc.disable()
    assert seen, "no handler ran during the call"
    expected_state = {"observe": True, "disable": False, "enable": True, "raise": True}[handler]
    assert after is expected_state
    if handler == "observe":
        assert all(seen)
    elif handler == "disable":
        assert seen[0] and not any(seen[1:])
    elif handler == "enable":
        assert not seen[0] and all(seen[1:])
    elif handler == "raise":
        assert all(seen) and outcome == "stopped"

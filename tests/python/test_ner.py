"""The NER tagger from Python: loading and its refusals in order (the
mutation table), the tag-column reader, tags against the PyTorch reference
(tests/fixtures/ner_reference.py) on UD sentences, and "tokenize,ner"
pipelines over one document and in bulk. Emissions, Viterbi and the BIOES
repair are checked from C++ (tests/cpp/models/test_ner.cpp)."""

import pathlib

import numpy as np
import pytest

import _lintara
from _lintara import NERModelError, NERProcessor, Pipeline
from fixtures.bundle_writer import DELETE, RawTensor, apply_edits, write_bundle, write_index
from fixtures.example_models import write_example_model_dir
from fixtures.ner_bundles import bioes_tags, ner_model, transformer_assets, write_ner
from fixtures.ner_reference import NERReference
from fixtures.transformer_packages import SMALL_VOCABULARY
from fixtures.ud_sentences import read_sentences
from test_coref import encoder_package

ROOT = pathlib.Path(__file__).resolve().parents[2]
ARCHITECTURE = ("unsupported NER architecture; the native profile requires static and delta word "
                "embeddings, a bidirectional character LSTM without recurrent dropout, and a standard "
                "bidirectional tagger LSTM")
LAYOUT = "unsupported NER vocabulary layout"
NOT_CONTIGUOUS = "NER tag vocabulary columns are not contiguous"
OUT_OF_RANGE = "NER predict_tagset is out of range"
EMBEDDING = "NER embedding dimensions disagree with bundled vocabularies"
INPUT = "NER tagger input size disagrees with its embedding profile"
CLASSIFIER = "NER classifier dimensions disagree with tag vocabulary"
SHAPE = "NER tensor has an unexpected shape: "
DTYPE = "NER tensor has an unexpected dtype: "
COUNT = "NER config value does not match the LSTM layers present: "
IDS = "NER vocabulary id is outside its table: "
COLUMN = bioes_tags(["PER"])


pytestmark = pytest.mark.usefixtures("single_thread")


# --- loading -----------------------------------------------------------------

def small(**options):
    """Words "the", "cat"; width D = 6 + 2 x 4 = 14; two tag columns."""
    options.setdefault("tag_columns", [COLUMN, bioes_tags(["PER", "LOC"])])
    options.setdefault("input_transform", True)
    return ner_model(**options)


def columns(*keys):
    return {key: list(COLUMN) for key in keys}


def f32(*shape):
    return np.zeros(shape, np.float32)


# name, assets edits, tensor changes (name -> array, or None to drop), options of
# ner_model, expected message (None: the bundle loads).
LOAD_CASES = [
    # The configuration: every key read before the architecture test, which
    # comes before "scheme" and the vocabularies.
    ("word_emb_dim string", [(["config", "word_emb_dim"], "6")], {}, {},
     "expected JSON integer at assets.config.word_emb_dim"),
    ("char string before architecture", [(["config", "char"], "yes"), (["config", "hidden_dim"], 0)],
     {}, {}, "expected JSON boolean at assets.config.char"),
    ("char false", [(["config", "char"], False)], {}, {}, ARCHITECTURE),
    ("char absent with charlm", [(["config", "char"], DELETE)], {},
     {"charlm": dict(units=["<PAD>", "<UNK>", "\n", " ", "a"], hidden=3, emb_dim=2)}, ARCHITECTURE),
    ("hidden_dim 0 before scheme", [(["config", "hidden_dim"], 0), (["config", "scheme"], "BIOES")],
     {}, {}, ARCHITECTURE),
    ("char_num_layers absent", [(["config", "char_num_layers"], DELETE)], {}, {}, ARCHITECTURE),
    ("num_layers -1", [(["config", "num_layers"], -1)], {}, {}, ARCHITECTURE),
    ("dropout 0.1", [(["config", "char_rec_dropout"], 0.1)], {}, {}, ARCHITECTURE),
    ("dropout string", [(["config", "char_rec_dropout"], "0")], {}, {},
     "expected JSON number at assets.config.char_rec_dropout"),
    ("dropout integer 0", [(["config", "char_rec_dropout"], 0)], {}, {}, None),
    ("dropout null", [(["config", "char_rec_dropout"], None)], {}, {}, None),
    ("scheme upper case", [(["config", "scheme"], "BIOES")], {}, {},
     "the native NER profile requires BIOES tags"),
    ("scheme number", [(["config", "scheme"], 1)], {}, {}, "expected JSON string at assets.config.scheme"),
    ("scheme absent", [(["config", "scheme"], DELETE)], {}, {}, None),
    ("bert_model null", [(["config", "bert_model"], None)], {}, {}, None),
    ("bert_model false", [(["config", "bert_model"], False)], {}, {},
     "missing JSON key 'transformer' at assets"),
    # The vocabulary layout, compared as read.
    ("no vocab", [(["vocab"], DELETE)], {}, {}, "missing JSON key 'vocab' at assets"),
    ("no key2class", [(["vocab", "_key2class"], DELETE)], {}, {},
     "missing JSON key '_key2class' at assets.vocab"),
    ("char class first", [(["vocab", "_key2class", "char"], "Vocab"),
                          (["vocab", "_key2class", "word"], DELETE)], {}, {}, LAYOUT),
    ("word class missing", [(["vocab", "_key2class", "word"], DELETE)], {}, {},
     "missing JSON key 'word' at assets.vocab._key2class"),
    ("tag class number", [(["vocab", "_key2class", "tag"], 3)], {}, {}, "expected JSON string"),
    ("delta class", [(["vocab", "_key2class", "delta"], "PretrainedWordVocab")], {}, {}, LAYOUT),
    ("unit id string", [(["vocab", "delta", "_unit2id", "cat"], "3")], {}, {},
     "expected JSON integer at assets.vocab.delta._unit2id.cat"),
    ("word lower null", [(["vocab", "word", "lower"], None)], {}, {},
     "expected JSON boolean at assets.vocab.word.lower"),
    # Tag columns.
    ("columns 0 1 2", [(["vocab", "tag", "_id2unit"], columns("0", "1", "2")),
                       (["config", "predict_tagset"], 2)], {}, {"tag_columns": [COLUMN] * 3}, None),
    ("columns 0 2", [(["vocab", "tag", "_id2unit"], columns("0", "2"))], {}, {}, NOT_CONTIGUOUS),
    ("column 1a", [(["vocab", "tag", "_id2unit"], columns("0", "1a"))], {}, {}, NOT_CONTIGUOUS),
    ("column -1", [(["vocab", "tag", "_id2unit"], columns("0", "-1"))], {}, {}, NOT_CONTIGUOUS),
    ("column x", [(["vocab", "tag", "_id2unit"], columns("0", "x"))], {}, {},
     "NER tag vocabulary column is not numeric: 'x'"),
    ("column too large", [(["vocab", "tag", "_id2unit"], columns("0", "99999999999999999999"))], {}, {},
     "NER tag vocabulary column is not numeric: '99999999999999999999'"),
    # A column filled twice is a gap elsewhere, even when it was filled empty.
    ("columns 0 00", [(["vocab", "tag", "_id2unit"], {"0": [], "00": list(COLUMN)})], {}, {},
     NOT_CONTIGUOUS),
    ("no columns", [(["vocab", "tag", "_id2unit"], {})], {}, {}, OUT_OF_RANGE),
    ("column entry", [(["vocab", "tag", "_id2unit", "1", 2], 7)], {}, {},
     "expected JSON string at assets.vocab.tag._id2unit.1[]"),
    ("predict_tagset -1", [(["config", "predict_tagset"], -1)], {}, {}, OUT_OF_RANGE),
    ("predict_tagset K", [(["config", "predict_tagset"], 2)], {}, {}, OUT_OF_RANGE),
    # Tensors: views first, then names in order, then shapes in order.
    ("uint16 tensor", [], {"extra": RawTensor("uint16", (2,), bytes(4)), "word_emb.weight": None}, {},
     "ATen view does not support bundle dtype: uint16"),
    ("missing word embedding", [], {"word_emb.weight": None, "tag_clfs.0.bias": None}, {},
     "missing NER tensor: 'word_emb.weight'"),
    ("missing character layer", [], {"charmodel.charlstm.lstm.bias_hh_l0_reverse": None,
                                     "taggerlstm.lstm.weight_ih_l0": None}, {},
     "missing NER tensor: 'charmodel.charlstm.lstm.bias_hh_l0_reverse'"),
    ("missing second tagger layer", [], {"taggerlstm.lstm.weight_hh_l1": None}, {"num_layers": 2},
     "missing NER tensor: 'taggerlstm.lstm.weight_hh_l1'"),
    ("missing transform bias", [], {"input_transform.bias": None, "crits.1._transitions": None}, {},
     "missing NER tensor: 'input_transform.bias'"),
    ("missing transitions", [], {"crits.1._transitions": None}, {},
     "missing NER tensor: 'crits.1._transitions'"),
    ("word embedding rows", [], {"word_emb.weight": f32(5, 6), "tag_clfs.1.bias": f32(2)}, {},
     EMBEDDING),
    ("delta embedding width", [], {"delta_emb.weight": f32(4, 7)}, {}, EMBEDDING),
    ("character embedding rows", [], {"charmodel.char_emb.weight": f32(27, 5)}, {},
     "NER character embedding dimensions disagree with its vocabulary"),
    ("transform not square", [], {"input_transform.weight": f32(14, 15)}, {}, INPUT),
    ("tagger input width", [], {"taggerlstm.lstm.weight_ih_l0": f32(20, 15)}, {}, INPUT),
    ("classifier bias", [], {"tag_clfs.1.bias": f32(12)}, {}, CLASSIFIER),
    ("transitions", [], {"crits.0._transitions": f32(9, 10)}, {}, CLASSIFIER),
    ("extra tensor", [], {"unused": f32(3)}, {}, None),
    # What ATen's LSTM would read past or be sized by: layer counts other than
    # the layers present, weights that do not fit one another or the input,
    # initial states of other shapes, ids outside the embeddings.
    ("num_layers 2^31", [(["config", "num_layers"], 1 << 31)], {}, {}, COUNT + "num_layers"),
    ("num_layers 2^40", [(["config", "num_layers"], 1 << 40)], {}, {}, COUNT + "num_layers"),
    ("num_layers 2^63-1", [(["config", "num_layers"], (1 << 63) - 1)], {}, {}, COUNT + "num_layers"),
    ("num_layers 1 of 2", [(["config", "num_layers"], 1)], {}, {"num_layers": 2}, COUNT + "num_layers"),
    ("char_num_layers 2^40", [(["config", "char_num_layers"], 1 << 40)], {}, {},
     COUNT + "char_num_layers"),
    ("tagger recurrent rows", [], {"taggerlstm.lstm.weight_hh_l0": f32(0, 5)}, {},
     SHAPE + "'taggerlstm.lstm.weight_hh_l0'"),
    ("tagger reverse input width", [], {"taggerlstm.lstm.weight_ih_l0_reverse": f32(20, 0)}, {}, INPUT),
    ("tagger layer 1 input width", [], {"taggerlstm.lstm.weight_ih_l1": f32(20, 14)}, {"num_layers": 2},
     SHAPE + "'taggerlstm.lstm.weight_ih_l1'"),
    ("tagger initial rows", [], {"taggerlstm_h_init": f32(1, 1, 5)}, {}, SHAPE + "'taggerlstm_h_init'"),
    ("tagger initial hidden", [], {"taggerlstm_c_init": f32(2, 1, 4)}, {}, SHAPE + "'taggerlstm_c_init'"),
    ("character initial rows", [], {"charmodel.charlstm_c_init": f32(0, 1, 4)}, {},
     SHAPE + "'charmodel.charlstm_c_init'"),
    ("character input width", [], {"charmodel.charlstm.lstm.weight_ih_l0_reverse": f32(16, 4)}, {},
     SHAPE + "'charmodel.charlstm.lstm.weight_ih_l0_reverse'"),
    # Character vectors of 2 x 3 columns where the tagger reads 2 x char_hidden_dim = 8.
    ("character hidden size", [], {name: f32(*shape) for name, shape in (
        ("charmodel.charlstm.lstm.weight_hh_l0", (12, 3)), ("charmodel.charlstm.lstm.weight_ih_l0", (12, 5)),
        ("charmodel.charlstm.lstm.bias_ih_l0", (12,)), ("charmodel.charlstm.lstm.bias_hh_l0", (12,)),
        ("charmodel.charlstm.lstm.weight_hh_l0_reverse", (12, 3)),
        ("charmodel.charlstm.lstm.weight_ih_l0_reverse", (12, 5)),
        ("charmodel.charlstm.lstm.bias_ih_l0_reverse", (12,)),
        ("charmodel.charlstm.lstm.bias_hh_l0_reverse", (12,)),
        ("charmodel.charlstm_h_init", (2, 1, 3)), ("charmodel.charlstm_c_init", (2, 1, 3)))}, {},
     SHAPE + "'charmodel.charlstm.lstm.weight_hh_l0'"),
    # Tensors without the dimensions their rule is about fail the rule.
    ("word embedding flat", [], {"word_emb.weight": f32(4)}, {}, EMBEDDING),
    ("character embedding scalar", [], {"charmodel.char_emb.weight": f32()}, {},
     "NER character embedding dimensions disagree with its vocabulary"),
    ("transform bias scalar", [], {"input_transform.bias": f32()}, {}, INPUT),
    ("classifier flat", [], {"tag_clfs.0.weight": f32(9)}, {}, CLASSIFIER),
    ("classifier bias scalar", [], {"tag_clfs.1.bias": f32()}, {}, CLASSIFIER),
    # Tables without a row for the unknown id 1 (the delta table's rows 0
    # and 1 stand for tokens it does not hold).
    ("word table one row", [(["vocab", "word", "_unit2id"], {"the": 0})], {"word_emb.weight": f32(1, 6)},
     {}, SHAPE + "'word_emb.weight'"),
    ("delta table one row", [(["vocab", "delta", "_unit2id"], {"the": 0})],
     {"delta_emb.weight": f32(1, 6)}, {}, SHAPE + "'delta_emb.weight'"),
    ("character table one row", [(["vocab", "char", "_unit2id"], {"a": 0})],
     {"charmodel.char_emb.weight": f32(1, 5)}, {}, SHAPE + "'charmodel.char_emb.weight'"),
    # The classifiers that run read the tagger's 2 x 5 outputs, from the
    # second on with connect_output_layers also the 9 logits before; one
    # after predict_tagset never runs.
    ("classifier input width", [], {"tag_clfs.0.weight": f32(9, 0)}, {}, SHAPE + "'tag_clfs.0.weight'"),
    ("connected classifier input width", [(["config", "predict_tagset"], 1)],
     {"tag_clfs.1.weight": f32(13, 10)}, {"connect_output_layers": True}, SHAPE + "'tag_clfs.1.weight'"),
    ("classifier after predict_tagset", [], {"tag_clfs.1.weight": f32(13, 3),
                                             "tag_clfs.1.bias": ("int32", np.zeros(13))}, {}, None),
    # One floating dtype throughout the network.
    ("word embedding integer", [], {"word_emb.weight": ("int64", np.zeros((4, 6)))}, {},
     DTYPE + "'word_emb.weight'"),
    ("character embedding int8", [], {"charmodel.char_emb.weight": ("int8", np.zeros((28, 5)))}, {},
     DTYPE + "'charmodel.char_emb.weight'"),
    ("character weights float16", [],
     {"charmodel.charlstm.lstm.weight_ih_l0": ("float16", np.zeros((16, 5)))}, {},
     DTYPE + "'charmodel.charlstm.lstm.weight_ih_l0'"),
    ("transform float64", [], {"input_transform.weight": ("float64", np.zeros((14, 14)))}, {},
     DTYPE + "'input_transform.weight'"),
    ("tagger reverse int32", [], {"taggerlstm.lstm.weight_hh_l0_reverse": ("int32", np.zeros((20, 5)))},
     {}, DTYPE + "'taggerlstm.lstm.weight_hh_l0_reverse'"),
    ("initial state float64", [], {"taggerlstm_c_init": ("float64", np.zeros((2, 1, 5)))}, {},
     DTYPE + "'taggerlstm_c_init'"),
    ("classifier bias int64", [], {"tag_clfs.0.bias": ("int64", np.zeros(9))}, {},
     DTYPE + "'tag_clfs.0.bias'"),
    ("word id outside", [(["vocab", "word", "_unit2id", "cat"], 4)], {}, {}, IDS + "'cat'"),
    ("delta id negative", [(["vocab", "delta", "_unit2id", "the"], -1)], {}, {}, IDS + "'the'"),
    ("character id outside", [(["vocab", "char", "_unit2id", "z"], 1 << 40)], {}, {}, IDS + "'z'"),
    # With character LMs no character-model tensor is needed, and the input
    # width counts the LMs' hidden sizes.
    ("charlm", [], {}, {"charlm": dict(units=["<PAD>", "<UNK>", "\n", " ", "a"], hidden=3, emb_dim=2)},
     None),
    ("charlm input width", [], {"taggerlstm.lstm.weight_ih_l0": f32(20, 14)},
     {"charlm": dict(units=["<PAD>", "<UNK>", "\n", " ", "a"], hidden=3, emb_dim=2)}, INPUT),
    ("charlm directions", [(["charlm", "forward", "is_forward_lm"], False)], {},
     {"charlm": dict(units=["<PAD>", "<UNK>", "\n", " ", "a"], hidden=3, emb_dim=2)},
     "NER charLM directions disagree with their asset slots"),
]


@pytest.mark.parametrize("name,edits,changes,options,message", LOAD_CASES,
                         ids=[case[0] for case in LOAD_CASES])
def test_loading(tmp_path, name, edits, changes, options, message):
    assets, tensors = small(**options)
    apply_edits(assets, edits)
    for tensor, value in changes.items():
        if value is None:
            tensors.pop(tensor)
        else:
            tensors[tensor] = value
    write_ner(tmp_path / "b", assets, tensors)
    if message is None:
        processor = NERProcessor(tmp_path / "b")
        assert processor.implemented
        assert len(processor.tag(["the", "cat"])) == 2
        return
    with pytest.raises(NERModelError) as raised:
        NERProcessor(tmp_path / "b")
    assert type(raised.value) is NERModelError
    assert str(raised.value) == message


@pytest.mark.parametrize("dtype", ["float64", "float16", "bfloat16"])
@pytest.mark.parametrize("encoder", ["charlm", "transformer"])
def test_models_run_in_their_own_dtype(tmp_path, dtype, encoder):
    # The character LMs' and the transformer's float32 rows join the model's
    # dtype; in float64 the tags are those of the float32 model.
    if encoder == "charlm":
        options = {"charlm": dict(units=["<PAD>", "<UNK>", "\n", " ", "a"], hidden=3, emb_dim=2)}
        package = None
    else:
        options = {"transformer": transformer_assets(SMALL_VOCABULARY, 8)}
        package = encoder_package()
    write_ner(tmp_path / "float32", *small(**options), package)
    write_ner(tmp_path / dtype, *small(dtype=dtype, **options), package)
    tokens = ["the", "cat", "sat", "on", "a", "mat"]
    tags = NERProcessor(tmp_path / dtype).tag(tokens)
    assert len(tags) == len(tokens)
    if dtype == "float64":
        assert tags == NERProcessor(tmp_path / "float32").tag(tokens)


def test_kind_and_column_order(tmp_path):
    write_bundle(tmp_path / "pos", "pos", {"config": {}}, {})
    with pytest.raises(NERModelError) as caught:
        NERProcessor(tmp_path / "pos")
    assert caught.value.args == ("expected an NER bundle, got 'pos'",)
    # Keys 0 to 10 are visited as 0, 1, 10, 2, ...; the column a key fills is
    # its number: column 10 alone names its tags "X".
    tag_columns = [bioes_tags(["A"])] * 10 + [bioes_tags(["X"])]
    assets, tensors = ner_model(tag_columns=tag_columns, predict_tagset=10, seed=3)
    write_ner(tmp_path / "b", assets, tensors)
    tags = NERProcessor(tmp_path / "b").tag(["the", "cat", "sat", "on", "the", "mat"])
    assert {t[2:] for t in tags if t != "O"} <= {"X"}
    assert tags == NERReference.load(tmp_path / "b").tag(["the", "cat", "sat", "on", "the", "mat"])


def test_invalid_tag_ids_and_empty_columns(tmp_path):
    # Ids 0 to 3 read as 4, which a column of four names lacks; an empty
    # column has no CRF dimensions.
    cases = [(bioes_tags([])[:4], "NER CRF produced an invalid tag id"),
             ([], "NER CRF tensors have incompatible dimensions")]
    for i, (column, message) in enumerate(cases):
        write_ner(tmp_path / str(i), *ner_model(tag_columns=[column]))
        processor = NERProcessor(tmp_path / str(i))
        assert processor.tag([]) == []
        with pytest.raises(NERModelError, match=f"^{message}$"):
            processor.tag(["the"])


# --- tags against the reference ---------------------------------------------------

def test_tags_equal_the_reference_on_ud_sentences(tmp_path):
    sentences = [words for _, words in read_sentences(ROOT / "tests/data/ud/en_ewt-ud-dev.conllu")[:60]]
    vocabulary = sorted({w.lower() for words in sentences for w in words})
    assets, tensors = ner_model(words=vocabulary[::2], delta_words=vocabulary[::3],
                                chars=sorted({c for w in vocabulary for c in w}), hidden_dim=8,
                                num_layers=2, char_num_layers=2, seed=5,
                                tag_columns=[bioes_tags(["PER", "LOC", "ORG", "MISC"])])
    write_ner(tmp_path / "b", assets, tensors)
    processor = NERProcessor(tmp_path / "b")
    reference = NERReference.load(tmp_path / "b")
    assert [processor.tag(words) for words in sentences] == [reference.tag(words) for words in sentences]


# --- pipelines ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = write_example_model_dir(tmp_path_factory.mktemp("models"))
    en = root / "1.14.0" / "en"
    write_ner(en / "ner", *ner_model(words=["cats", "sat", "dogs", "run"],
                                     chars=list("abcdefghijklmnopqrstuvwxyzCD.!"), seed=8,
                                     tag_columns=[bioes_tags(["PER", "LOC"])]))
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "lemma", "ner")])
    return root


def test_tokenize_ner_pipeline(models):
    pipeline = Pipeline("en", "tokenize,ner", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [_lintara.TokenizeProcessor, NERProcessor]
    ner = pipeline.processors[1]
    texts = ["Cats sat. Dogs run!", "Dogs sat on cats.", ""]
    docs = [pipeline(text) for text in texts]
    for doc in docs:
        spans = []
        for sentence in doc.sentences:
            tokens = list(sentence.tokens)
            tags = ner.tag([t.text for t in tokens])
            assert [t.ner for t in tokens] == tags
            assert [t.multi_ner for t in tokens] == [[tag] for tag in tags]
            start = None
            for token, tag in zip(tokens, tags):
                if tag[0] in "BS":
                    start = token.start_char
                if tag[0] in "ES":
                    spans.append((tag[2:], doc.text[start:token.end_char]))
        assert [(e.type, e.text) for e in doc.ents] == spans
    assert any(doc.ents for doc in docs)
    # In bulk the documents are tagged one after another, as alone.
    assert [d.to_dict() for d in pipeline.bulk_process(texts)] == [d.to_dict() for d in docs]
    with pytest.raises(_lintara.ProcessorRequirementsError):
        Pipeline("en", "ner", model_dir=models)

"""Morpheme segmentation: loading and its refusals, the network against the
PyTorch reference (tests/fixtures/morphseg_reference.py), the decoding rules
on hand-set models, documents, and a "tokenize,morphseg" pipeline."""


import numpy as np
import pytest
import torch

import _lintara
from _lintara import Document, MorphSegModelError, MorphSegProcessor, Pipeline
from fixtures.example_models import fixture_models
from fixtures.bundle_writer import DELETE, write_bundle, write_index
from fixtures.morphseg_bundles import (forced_model, letters_model, random_model,
                                         write_morphseg)
from fixtures.morphseg_reference import MorphSegReference
from sample_docs import build, sample_document

ARCHITECTURE = ("unsupported MorphSeg architecture; the native profile requires a two-layer "
                "BiLSTM, tau=1, argmax decoding, and no auxiliary features")
PADDING = "MorphSeg classifier predicted a padding or out-of-range action"


pytestmark = pytest.mark.usefixtures("single_thread")


def segmenter(path, model):
    return MorphSegProcessor(write_morphseg(path, *model))


# --- loading -----------------------------------------------------------------

def small():
    return random_model("abc", ["COPY", "x"], embedding_size=3, hidden_size=2)


def tensor_set(tensors, name, value):
    return {**tensors, name: value}


def without(tensors, name):
    return {k: v for k, v in tensors.items() if k != name}


def load_cases():
    assets, tensors = small()

    def edit(*edits):
        changed = {**assets, "config": dict(assets["config"])}
        for path, value in edits:
            target = changed
            for key in path[:-1]:
                target = target[key]
            if value is DELETE:
                del target[path[-1]]
            else:
                target[path[-1]] = value
        return changed, tensors

    f64 = np.zeros(2, dtype=np.float64)
    return [
        # The five integers, in order, each required and positive.
        ("no embedding_size", edit((["config", "embedding_size"], DELETE)),
         "missing JSON key 'embedding_size' at assets.config"),
        ("hidden_size 0", edit((["config", "hidden_size"], 0), (["config", "tau"], 0)),
         "MorphSeg config value must be positive: hidden_size"),
        ("num_layers 0", edit((["config", "num_layers"], 0)),
         "MorphSeg config value must be positive: num_layers"),
        ("batch_size -1", edit((["config", "batch_size"], -1)),
         "MorphSeg config value must be positive: batch_size"),
        ("tau 0", edit((["config", "tau"], 0)), "MorphSeg config value must be positive: tau"),
        ("tau 1.0", edit((["config", "tau"], 1.0)), "expected JSON integer at assets.config"),
        # The booleans are required before the architecture is tested.
        ("no use_crf", edit((["config", "use_crf"], DELETE), (["config", "tau"], 2)),
         "missing JSON key 'use_crf' at assets.config"),
        ("use_features 0", edit((["config", "use_features"], 0)),
         "expected JSON boolean at assets.config.use_features"),
        ("num_layers 3", edit((["config", "num_layers"], 3)), ARCHITECTURE),
        ("tau 2", edit((["config", "tau"], 2)), ARCHITECTURE),
        ("use_crf", edit((["config", "use_crf"], True)), ARCHITECTURE),
        ("use_features", edit((["config", "use_features"], True)), ARCHITECTURE),
        # The vocabularies.
        ("no source", edit((["source_vocabulary"], DELETE)),
         "missing JSON key 'source_vocabulary' at assets"),
        ("source not array", edit((["source_vocabulary"], "abc")),
         "expected JSON array at assets.source_vocabulary"),
        ("source entry", edit((["source_vocabulary"], ["<PAD>", "<UNK>", 7])),
         "expected JSON string at assets.source_vocabulary[2]"),
        ("target entry", edit((["target_vocabulary"], ["<PAD>", "<UNK>", "COPY", None])),
         "expected JSON string at assets.target_vocabulary[3]"),
        ("source short", edit((["source_vocabulary"], ["<PAD>"])),
         "MorphSeg vocabularies must begin with <PAD>, <UNK>"),
        ("target swapped", edit((["target_vocabulary"], ["<UNK>", "<PAD>", "COPY", "x"])),
         "MorphSeg vocabularies must begin with <PAD>, <UNK>"),
        ("source duplicate", edit((["source_vocabulary"], ["<PAD>", "<UNK>", "a", "a", "c"])),
         "MorphSeg source vocabulary contains duplicates"),
        # Every dtype before any shape: a float64 tensor no step reads, after
        # a missing one.
        ("float64 extra", (assets, {**without(tensors, "embedding.weight"), "extra": f64}),
         "MorphSeg tensors must use float32: 'extra'"),
        ("missing", (assets, without(tensors, "encoder.lstm.bias_hh_l1_reverse")),
         "missing MorphSeg tensor: 'encoder.lstm.bias_hh_l1_reverse'"),
        # Shapes in order: the first wrong one is named.
        ("h_0 [2,1,H]", (assets, tensor_set(tensor_set(tensors, "encoder.h_0",
                                                       np.zeros((2, 1, 2), np.float32)),
                                            "classifier.1.bias", np.zeros(5, np.float32))),
         "MorphSeg tensor has an unexpected shape: 'encoder.h_0'"),
        ("layer 1 input", (assets, tensor_set(tensors, "encoder.lstm.weight_ih_l1",
                                              np.zeros((8, 3), np.float32))),
         "MorphSeg tensor has an unexpected shape: 'encoder.lstm.weight_ih_l1'"),
        ("classifier bias T+1", (assets, tensor_set(tensors, "classifier.1.bias",
                                                    np.zeros(5, np.float32))),
         "MorphSeg tensor has an unexpected shape: 'classifier.1.bias'"),
        # A third layer that the configuration does not count.
        ("layer 2 present", (assets, {**tensors, **{
            name.replace("_l1", "_l2"): value for name, value in tensors.items()
            if name.startswith("encoder.lstm.") and "_l1" in name}}),
         "MorphSeg config value does not match the LSTM layers present: num_layers"),
    ]


@pytest.mark.parametrize("name,model,message", load_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_loading_refusals(tmp_path, name, model, message):
    assets, tensors = model
    write_morphseg(tmp_path / "b", assets, tensors)
    with pytest.raises(MorphSegModelError) as raised:
        MorphSegProcessor(tmp_path / "b")
    assert type(raised.value) is MorphSegModelError
    assert str(raised.value) == message


def test_loading_accepts(tmp_path):
    assets, tensors = small()
    # Target duplicates and extra float32 tensors are fine.
    assets["target_vocabulary"] = ["<PAD>", "<UNK>", "COPY", "COPY"]
    tensors = {**tensors, "classifier.1.weight": np.zeros((4, 2), np.float32),
               "classifier.1.bias": np.zeros(4, np.float32),
               "unused": np.ones(3, np.float32)}
    processor = segmenter(tmp_path / "b", (assets, tensors))
    assert processor.implemented and processor.bundle_path == tmp_path / "b"
    # The kind is checked first.
    write_bundle(tmp_path / "pos", "pos", {"config": {}}, {})
    with pytest.raises(MorphSegModelError) as caught:
        MorphSegProcessor(tmp_path / "pos")
    assert caught.value.args == ("expected a morphseg bundle, got 'pos'",)


# --- the network against the reference ------------------------------------------

WORDS = ["unhappiness", "Walked", "a", "", "abc", "xyz", "cab", "ßtraße", "ﬁne", "Ǆemal",
         "über", "naïve", "ab", "ba", "aaaaaaaaaaaaaaaaaaaaaaa", "q", "walked", "zz", "ca", "?!"]


@pytest.mark.parametrize("batch_size", [1, 2, 64])
def test_actions_equal_the_reference(tmp_path, batch_size):
    chars = "abcdefghijklmnopqrstuvwxyzüï"
    # Labels that spell their own id, so each morpheme string shows every action.
    labels = [f"<{i:02d}>" for i in range(2, 14)]
    model = random_model(chars, labels, embedding_size=7, hidden_size=6, batch_size=batch_size,
                         seed=3)
    # Learned initial states far from zero: a run from zeros gives other actions.
    model[1]["encoder.h_0"] *= 4.0
    model[1]["encoder.c_0"] *= 4.0
    processor = segmenter(tmp_path / "b", model)
    reference = MorphSegReference.load(tmp_path / "b")
    words = WORDS + [w[::-1] + w for w in WORDS]
    margins = [m for _, m in reference.actions_many(words)]
    assert min(margins) > 1e-4  # no near-ties that rounding could flip
    expected = reference.segment_many(words)
    assert processor.segment_many(words) == expected
    assert [processor.segment(w) for w in words] == expected
    # The "<UNK>" action (id 1) is text like any other label.
    assert any("<UNK>" in m for ms in expected for m in ms)

    # The same weights started from zeros give other actions somewhere.
    zero_state = dict(model[1])
    zero_state["encoder.h_0"] = np.zeros_like(zero_state["encoder.h_0"])
    zero_state["encoder.c_0"] = np.zeros_like(zero_state["encoder.c_0"])
    write_morphseg(tmp_path / "zero", model[0], zero_state)
    assert MorphSegReference.load(tmp_path / "zero").segment_many(words) != expected


def test_long_calls_run_in_several_parts(tmp_path):
    # Over 4096 characters of distinct words: the call is cut into several
    # network runs, each of rows of many lengths.
    rng = np.random.default_rng(7)
    chars = "abcdefgh"
    words = ["".join(rng.choice(list(chars), size=int(rng.integers(1, 14))))
             for _ in range(1200)]
    words += [w.upper() for w in words[:50]]
    model = random_model(chars, [f"<{i}>" for i in range(2, 9)], embedding_size=4,
                         hidden_size=3, batch_size=8, seed=9)
    processor = segmenter(tmp_path / "b", model)
    reference = MorphSegReference.load(tmp_path / "b")
    assert sum(len(w) for w in set(words)) > 2 * 4096
    expected = reference.segment_many(words)
    got = processor.segment_many(words)
    margins = [m for _, m in reference.actions_many(words)]
    # Equal wherever rounding cannot decide the argmax.
    assert all(g == e for g, e, m in zip(got, expected, margins) if m > 1e-4)
    assert sum(m > 1e-4 for m in margins) > len(words) * 0.95


def test_gelu_is_the_exact_form(tmp_path):
    # Projection outputs around -1.5, where erf and tanh GELU differ by ~5e-4:
    # two labels whose scores tie under the tanh form and differ under erf.
    assets, tensors = random_model("a", ["p", "q"], embedding_size=2, hidden_size=2, seed=1)
    tensors["encoder.reduce_dim.weight"][:] = 0.0
    tensors["encoder.reduce_dim.bias"][:] = [-1.5, 0.0]
    x = torch.tensor(-1.5)
    exact = float(torch.nn.functional.gelu(x))
    tanh = float(torch.nn.functional.gelu(x, approximate="tanh"))
    weight = np.zeros((4, 2), np.float32)
    weight[2, 0] = 1000.0  # "p": 1000 * gelu(-1.5)
    bias = np.array([-1e4, -1e4, 0.0, 1000.0 * (exact + tanh) / 2], np.float32)
    tensors["classifier.1.weight"], tensors["classifier.1.bias"] = weight, bias
    expected = ["q"] if exact < tanh else ["p"]
    assert segmenter(tmp_path / "b", (assets, tensors)).segment("a") == expected


# --- decoding rules ---------------------------------------------------------------

def forced(tmp_path, label_of, **options):
    return segmenter(tmp_path / "forced", forced_model(label_of, **options))


@pytest.mark.parametrize("label_of,word,expected", [
    # Only the exact label "DELETE" deletes; "+" pieces, "COPY" pieces.
    ({"w": "go", "e": "DELETE", "n": "DELETE", "t": " @@+ed"}, "went", ["go", "ed"]),
    ({"u": "COPY", "n": "COPY+ @@", "h": "COPY", "a": "COPY", "p": "COPY", "y": "COPY"},
     "unhappy", ["un", "happy"]),
    ({"a": "COPY+"}, "aa", ["aa"]),
    ({"a": "+"}, "aa", [""]),
    ({"a": "DELETE+COPY"}, "a", ["DELETEa"]),
    ({"a": "COPYX"}, "a", ["COPYX"]),
    ({"a": "delete"}, "a", ["delete"]),
    ({"a": "DELETE "}, "a", ["DELETE "]),
    ({"a": "x+COPY+y+COPY"}, "a", ["xaya"]),
    # Every label deletes: one empty morpheme.
    ({"a": "DELETE"}, "aaa", [""]),
    # The marker's cuts keep empty pieces.
    ({"u": "COPY", "n": "COPY+ @@+ @@", "d": "COPY", "o": "COPY"}, "undo", ["un", "", "do"]),
    ({"a": " @@+COPY"}, "a", ["", "a"]),
    ({"a": "COPY+ @@"}, "a", ["a", ""]),
    ({"a": "COPY+@@"}, "ab", ["a@@b"]),
    # Copied characters can make the marker.
    ({"a": "COPY", " ": "COPY", "@": "COPY", "b": "COPY"}, "a @@b", ["a", "b"]),
    # "<UNK>" (action 1) is text.
    ({"a": "<UNK>"}, "ab", ["<UNK>b"]),
    # Characters outside the vocabulary all run as id 1.
    ({"a": "x"}, "€€", ["yy"]),
], ids=str)
def test_decoding_rules(tmp_path, label_of, word, expected):
    processor = forced(tmp_path, label_of, unknown="y" if word == "€€" else "COPY")
    assert processor.segment(word) == expected
    reference = MorphSegReference.load(tmp_path / "forced")
    assert reference.segment_many([word]) == [expected]


def test_padding_action_fails_the_whole_call(tmp_path):
    processor = forced(tmp_path, {"a": "COPY", "b": "<PAD>"})
    assert processor.segment("aa") == ["aa"]
    for words in (["b"], ["aa", "ab"], ["", "bbbbbbbbbbb"]):
        with pytest.raises(MorphSegModelError, match=f"^{PADDING}$"):
            processor.segment_many(words)


def test_empty_words_and_repeats(tmp_path):
    processor = forced(tmp_path, {"a": "COPY", "b": "COPY+ @@"}, batch_size=2)
    assert processor.segment("") == []
    assert processor.segment_many([]) == []
    words = ["", "a", "ab", "", "AB", "a", "ba", "bab", "ab"]
    assert processor.segment_many(words) == [[], ["a"], ["ab", ""], [], ["ab", ""], ["a"],
                                             ["b", "a"], ["b", "ab", ""], ["ab", ""]]
    # Five words of one length with batch_size 2, and mixed lengths.
    many = ["ab", "ba", "aa", "bb", "ab", "a", "bab"] * 7
    assert processor.segment_many(many) == [processor.segment(w) for w in many]


@pytest.mark.parametrize("word,expected", [
    ("Houses", ["houses"]),          # case folding
    ("STRAẞE", ["strasse"]),         # full folding: one letter becomes two
    ("ﬁ", ["fi"]),                   # NFKC: the ligature is two characters
    ("e\u0301", ["é"]),              # NFC after folding
    ("Ⅻ", ["xii"]),                  # compatibility then case
    ("ΣΑΣ", ["σασ"]),                # folding has no final sigma
])
def test_normalisation(tmp_path, word, expected):
    processor = forced(tmp_path, {c: "COPY" for c in "housetrafixé"}, unknown="COPY")
    assert processor.segment(word) == expected


# --- documents --------------------------------------------------------------------

def test_process_covers_regular_words_only(tmp_path):
    processor = forced(tmp_path, {c: "COPY" for c in "abcdefghijklmnopqrstuvwxyz"},
                       unknown="COPY+ @@")
    doc = sample_document()
    empty = doc.sentences[2].empty_words[0]
    empty.morphemes = ["kept"]
    doc.sentences[0].words[0].morphemes = ["old", "list"]
    result = processor(doc)
    assert result == doc
    words = [w for s in doc.sentences for w in s.words]
    assert [w.morphemes for w in words] == [processor.segment(w.text) for w in words]
    assert words[0].morphemes == ["dogs"]
    assert doc.sentences[0].words[3].morphemes == [".", ""]
    assert empty.morphemes == ["kept"]
    assert "Morphemes=dogs" in doc.to_conll()
    # A document without words comes back unchanged.
    bare = Document("no words here")
    assert processor(bare) == bare and bare.num_words == 0


def test_failures_leave_every_document_unchanged(tmp_path):
    processor = forced(tmp_path, {"a": "COPY", "b": "<PAD>"})
    first = build("a a", [dict(tokens=[("a", None, {}), ("a", None, {})])])
    second = build("a b", [dict(tokens=[("a", None, {}), ("b", None, {})])])
    for call in (lambda: processor(second), lambda: processor.bulk_process([first, second])):
        with pytest.raises(MorphSegModelError, match=f"^{PADDING}$"):
            call()
        assert [w.morphemes for d in (first, second) for w in d.sentences[0].words] == [[]] * 4
    third = build("a", [dict(tokens=[("a", None, {})])])
    done = processor.bulk_process([first, Document("x"), third])
    assert [w.morphemes for w in done[0].sentences[0].words] == [["a"], ["a"]]
    assert done[2].sentences[0].words[0].morphemes == ["a"]


# --- the pipeline ----------------------------------------------------------------

@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = fixture_models().write_model_dir(tmp_path_factory.mktemp("models"))
    en = root / "1.14.0" / "en"
    # Letters are copied; "s" starts a morpheme; "." and "!" are removed.
    write_morphseg(en / "morphseg", *letters_model())
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "lemma", "morphseg")])
    return root


def test_tokenize_morphseg_pipeline(models):
    pipeline = Pipeline("en", "tokenize,morphseg", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [_lintara.TokenizeProcessor,
                                                      MorphSegProcessor]
    text = "Cats sat. Dogs run!"
    doc = pipeline(text)
    words = [w for s in doc.sentences for w in s.words]
    assert [w.text for w in words] == ["Cats", "sat", ".", "Dogs", "run", "!"]
    assert [w.morphemes for w in words] == [["cat", "s"], ["", "sat"], [""], ["dog", "s"],
                                            ["run"], [""]]
    conll = doc.to_conll()
    assert "\tMorphemes=cat,s\n" in conll or "|Morphemes=cat,s" in conll
    lines = [line.split("\t") for line in conll.splitlines() if line and not line.startswith("#")]
    assert [line[9].split("Morphemes=")[-1] for line in lines] == [
        "cat,s", ",sat", "", "dog,s", "run", ""]
    texts = [text, "Bees sting.", ""]
    assert [d.to_conll() for d in pipeline.bulk_process(texts)] == \
        [pipeline(t).to_conll() for t in texts]
    # A morphseg processor needs the tokenizer before it.
    with pytest.raises(_lintara.ProcessorRequirementsError):
        Pipeline("en", "morphseg", model_dir=models)

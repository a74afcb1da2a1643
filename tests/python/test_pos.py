"""The POS tagger from Python: its processor on documents, and a
"tokenize,mwt,pos,lemma" pipeline whose lemmatiser looks its dictionary up
by the predicted UPOS. The network itself is checked against the PyTorch
reference in tests/cpp/models/test_pos.cpp."""

import pathlib
import sys

import pytest

import _lintara
from _lintara import Document, Pipeline, POSModelError, POSProcessor, ProcessorRequirementsError
from fixtures.bundle_writer import write_bundle, write_index
from fixtures.pos_bundles import RESERVED, UPOS, PosShape, pos_model, write_pos
from fixtures.pos_reference import POSReference
from sample_docs import build

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from fixture_models import tokenizer_bundle  # noqa: E402  (splits at spaces and punctuation)

TEXTS = [
    "The cat sat on the mat. It was a big red house!",
    "New words, and the dog ran?! Really.",
    "x",
    "",
]


pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    en = root / "1.14.0" / "en"
    write_bundle(en / "tokenize", "tokenize", *tokenizer_bundle())
    write_bundle(en / "mwt", "mwt",
                 {"config": {"dict_only": True, "ensemble_dict": True, "vocab_size": 0,
                             "hidden_dim": 0, "num_layers": 0},
                  "expansion_dict": {"cannot": "can not"}, "vocab": {"_unit2id": {}}})
    write_pos(en / "pos", *pos_model(PosShape(composite=True), seed=4))
    # A dictionary lemmatiser that uses POS: each UPOS tag has its own entry
    # for "the", so the lemma shows the tag the tagger gave.
    write_bundle(en / "lemma", "lemma",
                 {"config": {"dict_only": True, "pos": True},
                  "pos_dict": {tag: {"the": f"the-{tag}"} for tag in RESERVED + UPOS}})
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "pos", "lemma")])
    return root


def tags(documents):
    return [[(w.upos, w.xpos, w.feats) for s in d.sentences for w in s.words] for d in documents]


def test_processor_tags_documents_in_place_as_the_reference(models):
    bundle = models / "1.14.0" / "en" / "pos"
    tagger = POSProcessor(bundle)
    assert tagger.implemented is True
    reference = POSReference.load(bundle)
    doc = build("The cat ？？ New York ran", [dict(tokens=[("The", None, {}), ("cat", None, {}), ("？？", None, {})]),
                     dict(tokens=[("New York", None, {}), ("ran", None, {})])])
    result = tagger.process(doc)
    assert result == doc
    for sentence in doc.sentences:
        words = [w.text for w in sentence.words]
        _, _, expected = reference.tag(words)
        got = [(w.upos, w.xpos or "_", w.feats or "_") for w in sentence.words]
        assert got == [tuple(tag) for tag in expected]
    assert tags(tagger.bulk_process([doc])) == tags([doc])
    with pytest.raises(POSModelError, match="expected a POS bundle, got 'lemma'"):
        POSProcessor(models / "1.14.0" / "en" / "lemma")


def test_tokenize_mwt_pos_lemma_end_to_end(models):
    with pytest.raises(ProcessorRequirementsError,
                       match="processor 'lemma' is missing requirements: pos"):
        Pipeline("en", "tokenize,mwt,lemma", model_dir=models)
    pipeline = Pipeline("en", "tokenize,mwt,pos,lemma", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [
        _lintara.TokenizeProcessor, _lintara.MWTProcessor, POSProcessor, _lintara.LemmaProcessor]
    one_by_one = [pipeline(text) for text in TEXTS]
    seen = set()
    for document in one_by_one:
        for sentence in document.sentences:
            for word in sentence.words:
                assert word.upos in RESERVED + UPOS
                assert word.xpos is None or word.xpos.count("|") <= 2
                if word.text == "the":
                    assert word.lemma == f"the-{word.upos}"
                    seen.add(word.upos)
    assert seen
    assert one_by_one[0].num_words > 0 and one_by_one[3].num_words == 0
    assert tags(pipeline.bulk_process(TEXTS)) == tags(one_by_one)
    assert tags(pipeline.process_many([Document(t) for t in TEXTS])) == tags(one_by_one)
    assert "\t" in one_by_one[0].to_conll()

"""Language identification from Python: the langid processor over a random
model (tests/fixtures/langid_bundles.py), alone and in pipelines with the
main job's hand-set tokenizer, against the PyTorch formulation of the
fixture."""

import pytest

from _lintara import Document, LangIDModelError, LangIDProcessor, Pipeline
from fixtures import langid_bundles
from fixtures.bundle_writer import write_index
from fixtures.example_models import write_example_model_dir

TEXTS = ["the cat sat on the mat.", "è ß ø ç", "中文 😀", "x", "ab", "xyz", "cd",
         "zzzz qqqq ñ", "wir gehen nach hause, ja"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = write_example_model_dir(tmp_path_factory.mktemp("models"))
    model, assets = langid_bundles.make_model(seed=4)
    langid_bundles.write_model(root / "1.14.0" / "en" / "langid", model, assets)
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("langid", "tokenize", "mwt", "lemma")])
    return root, model, assets


def reference(models, texts, subset=()):
    _, model, assets = models
    answers, margins = langid_bundles.identify(model, assets, texts, list(subset))
    # Near-ties may round either way.
    return [a if m > 1e-3 else None for a, m in zip(answers, margins)]


def agree(answers, expected):
    return all(e is None or a == e for a, e in zip(answers, expected, strict=True))


def test_processor_identifies_as_the_reference(models):
    root, _, _ = models
    processor = LangIDProcessor(root / "1.14.0" / "en" / "langid")
    assert processor.implemented and processor.lang_subset == []
    expected = reference(models, TEXTS)
    assert agree(processor.identify_many(TEXTS), expected)
    assert agree([processor.identify(t) for t in TEXTS], expected)
    assert processor.identify_many([]) == []
    with pytest.raises(LangIDModelError, match="^language identification requires non-empty text$"):
        processor.identify_many(["abc", ""])

    restricted = LangIDProcessor(root / "1.14.0" / "en" / "langid", lang_subset=["fr", "xx", "nl"])
    assert agree(restricted.identify_many(TEXTS), reference(models, TEXTS, ["fr", "nl"]))
    # Documents: the answer replaces any language already set.
    documents = [Document(t) for t in TEXTS]
    documents[0].lang = "zz"
    assert [d.lang for d in restricted.bulk_process(documents)] == \
        restricted.identify_many(TEXTS)
    assert documents[0].lang != "zz"
    unknown = LangIDProcessor(root / "1.14.0" / "en" / "langid", lang_subset=["xx"])
    with pytest.raises(LangIDModelError,
                       match="^LangID language subset contains no known language$"):
        unknown.identify("abc")


def test_pipeline_sets_the_document_language(models):
    root, _, _ = models
    pipeline = Pipeline("en", "tokenize,langid", model_dir=root)
    expected = reference(models, TEXTS)
    one_by_one = [pipeline(text) for text in TEXTS]
    assert agree([d.lang for d in one_by_one], expected)
    assert all(len(d.sentences) > 0 for d in one_by_one)
    assert [d.lang for d in pipeline.process(TEXTS)] == [d.lang for d in one_by_one]


def test_langid_before_tokenize_gets_the_pipelines_subset(models):
    root, _, _ = models
    pipeline = Pipeline("en", "langid,tokenize", model_dir=root, langid_lang_subset=["fr"])
    langid, tokenize = pipeline.processors
    assert langid.lang_subset == ["fr"]
    # The language identifier runs on the raw text and sets the language ...
    assert langid(Document(TEXTS[0])).lang == "fr"
    # ... and the tokenizer then builds the document anew, with the language
    # of its own bundle.
    document = pipeline(TEXTS[0])
    assert [t.text for t in document.sentences[0].tokens][:3] == ["the", "cat", "sat"]
    assert document.lang == "en"
    assert tokenize.implemented
    # The subset reaches the run: a subset naming no language of the model
    # fails there.
    refusing = Pipeline("en", "langid,tokenize", model_dir=root, langid_lang_subset=["xx"])
    with pytest.raises(LangIDModelError, match="contains no known language"):
        refusing(TEXTS[0])
    with pytest.raises(LangIDModelError, match="contains no known language"):
        refusing.process(TEXTS)

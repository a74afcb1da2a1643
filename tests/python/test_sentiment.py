"""The sentiment classifier from Python: direct calls against the PyTorch
reference (tests/fixtures/sentiment_reference.py), documents by token
surface text, bulk runs across documents, and a "tokenize,sentiment"
pipeline. Loading checks and the reference across models and budgets are in
tests/cpp/models/test_sentiment.cpp."""

import pytest

import _lintara
from _lintara import Document, Pipeline, SentimentProcessor
from fixtures.bundle_writer import write_index
from fixtures.example_models import write_example_model_dir
from fixtures.sentiment_bundles import MODELS, calibrate, make_model, sample_sentences, write_model
from fixtures.sentiment_reference import SentimentReference
from sample_docs import build, sample_document

pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    """The BiLSTM model with summed extra vectors, and its reference."""
    assets, tensors = make_model(**MODELS["sum_bilstm"])
    path = write_model(tmp_path_factory.mktemp("sentiment") / "sentiment", assets,
                       calibrate(assets, tensors, sample_sentences(seed=7, count=60)))
    return path, SentimentReference.load(path)


def expect_reference(classes, reference, sentences, budget=5000):
    expected, margins = reference.classify_many(sentences, budget)
    assert len(classes) == len(sentences)
    for got, want, margin in zip(classes, expected, margins):
        if margin > 1e-3:
            assert got == want


def test_direct_calls(bundle):
    path, reference = bundle
    processor = SentimentProcessor(path)
    sentences = sample_sentences(seed=3, count=40)
    for budget in (5000, 9, 1):
        expect_reference(processor.classify_many(sentences, batch_size=budget), reference,
                         sentences, budget)
    # The default budget is 5000.
    assert processor.classify_many(sentences) == processor.classify_many(sentences, 5000)
    assert processor.classify(["the", "dogs"]) == processor.classify_many([["the", "dogs"]])[0]
    assert processor.classify_many([]) == []
    with pytest.raises(ValueError, match="^sentiment batch_size must be positive$"):
        processor.classify_many([], batch_size=0)


def sentences_of(document):
    return [[t.text for t in s.tokens] for s in document.sentences]


def test_documents_by_token_surface_text(bundle):
    path, reference = bundle
    processor = SentimentProcessor(path)
    doc = sample_document()  # its last sentence has the multi-word token "It's"
    assert sentences_of(doc)[2][0] == "It's"
    assert doc.sentences[0].sentiment == 2
    assert processor(doc) == doc
    classes = [s.sentiment for s in doc.sentences]
    expect_reference(classes, reference, sentences_of(doc))
    # Every earlier value is replaced; a document without sentences is kept.
    bare = Document("")
    assert processor(bare) == bare and len(bare.sentences) == 0


def test_bulk_runs_classify_all_documents_together(bundle):
    path, reference = bundle
    processor = SentimentProcessor(path)
    texts = ["the dogs sat . John ran", "cat", "the red mat was big", "Dogs' park"]
    docs = [build(text, [dict(tokens=[(t, None, {}) for t in text.split(" ")])]) for text in texts]
    docs.insert(2, Document("no sentences"))
    done = processor.bulk_process(docs)
    assert len(done) == 5 and len(done[2].sentences) == 0
    everything = [s for d in done for s in sentences_of(d)]
    classes = [s.sentiment for d in done for s in d.sentences]
    # One call over the sentences of all documents: padded together.
    expect_reference(classes, reference, everything)
    assert processor.bulk_process([]) == []


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = write_example_model_dir(tmp_path_factory.mktemp("models"))
    en = root / "1.14.0" / "en"
    assets, tensors = make_model(**MODELS["plain"])
    write_model(en / "sentiment", assets, tensors)
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "lemma", "sentiment")])
    return root


def test_tokenize_sentiment_pipeline(models):
    pipeline = Pipeline("en", "tokenize,sentiment", model_dir=models)
    assert [type(p) for p in pipeline.processors] == [_lintara.TokenizeProcessor,
                                                      SentimentProcessor]
    reference = SentimentReference.load(models / "1.14.0" / "en" / "sentiment")
    texts = ["The dogs sat on the mat. John ran to the park!", "It was big.", ""]
    docs = pipeline.bulk_process(texts)
    everything = [s for d in docs for s in sentences_of(d)]
    assert everything
    classes = [s.sentiment for d in docs for s in d.sentences]
    assert all(c in (0, 1, 2) for c in classes)
    expect_reference(classes, reference, everything)
    one = pipeline(texts[0])
    expect_reference([s.sentiment for s in one.sentences], reference, sentences_of(one))
    with pytest.raises(_lintara.ProcessorRequirementsError):
        Pipeline("en", "sentiment", model_dir=models)

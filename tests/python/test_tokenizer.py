"""The tokenizer from Python: a "tokenize" pipeline over the main job's
hand-set model (tokens end before spaces and punctuation, sentences at
".", "!" and "?")."""

import pytest

from _lintara import Pipeline, TokenizerModelError
from fixtures.bundle_writer import write_index
from fixtures.conllu_rules import conllu_problems
from fixtures.example_models import write_example_model_dir
from fixtures.pipeline_bundles import ud_documents, write_tokenizer


@pytest.fixture(scope="module")
def pipeline(tmp_path_factory):
    model_dir = write_example_model_dir(tmp_path_factory.mktemp("models"))
    return Pipeline("en", "tokenize", model_dir=model_dir)


def sentences(document):
    return [[token.text for token in sentence.tokens] for sentence in document.sentences]


def test_text_becomes_sentences_of_tokens(pipeline):
    text = "Ada wrote it. She ran, fast!\n\n  Mail a@b.co now"
    document = pipeline(text)
    assert sentences(document) == [["Ada", "wrote", "it", "."], ["She", "ran", ",", "fast", "!"],
                                   ["Mail", "a@b.co", "now"]]
    assert document.text == text
    assert document.lang == "en"
    first, last = document.sentences[0].tokens[0], document.sentences[2].tokens[2]
    assert (first.start_char, first.end_char) == (0, 3)
    assert text[last.start_char:last.end_char] == "now"
    assert "# text = She ran, fast!" in document.to_conll()


def test_bulk_equals_one_by_one(pipeline):
    texts = ["One. Two!", "", "Three?\n\nFour five", "x" * 1500 + " y."]
    bulk = pipeline.process(texts)
    assert [sentences(d) for d in bulk] == [sentences(pipeline(t)) for t in texts]
    # A window without a sentence end is kept whole; the next one starts afresh.
    assert sentences(bulk[3]) == [["x" * 1000, "x" * 500, "y", "."]]


def test_labels_of_one_paragraph(pipeline):
    tokenize = pipeline.processors[0]
    assert tokenize.predict_labels("Hi you.") == [0, 1, 0, 0, 0, 1, 2]
    with pytest.raises(TokenizerModelError, match="one tokenizer paragraph"):
        tokenize.predict_labels("a\n\nb")


@pytest.mark.parametrize("text, comments", [
    ("The cat sat\non the mat.", ["The cat sat on the mat."]),
    ("a\tb\r\nc  d.   Next one!\n", ["a b c  d.", "Next one!"]),
    ("Hello,world!No spaces.Really?Yes.", ["Hello,world!No spaces.Really?Yes."]),
    ("  Lead and   trail  \n\n  Para\r\ntwo\tx .  ", ["Lead and   trail", "Para two x ."]),
    ("One.\rTwo\r\r\nthree", ["One.", "Two  three"]),
])
def test_conllu_of_tokenizer_output(pipeline, text, comments):
    document = pipeline(text)
    conllu = document.to_conll()
    assert conllu_problems(conllu) == []
    assert [line[len("# text = "):] for line in conllu.split("\n")
            if line.startswith("# text = ")] == comments
    # The written text is one line; the stored one is the text's own slice.
    for sentence in document.sentences:
        first, last = sentence.tokens[0], sentence.tokens[-1]
        assert sentence.text == text[first.start_char:last.end_char]


def test_conllu_of_tokens_that_end_on_a_space(tmp_path):
    """A random model ends some tokens on a space: the token keeps the space
    in its text, outside its offsets, and the CoNLL-U writes it once."""
    en = tmp_path / "1.14.0" / "en"
    write_tokenizer(en / "tokenize", seed=5, hidden=16, emb=8)
    write_index(tmp_path, "1.14.0", "en", [("tokenize", "default", "tokenize")])
    pipeline = Pipeline("en", "tokenize", model_dir=tmp_path)
    documents = pipeline.bulk_process(ud_documents(8, 10))
    ending_on_space = [token for document in documents for sentence in document.sentences
                       for token in sentence.tokens if token.text.endswith(" ")]
    assert ending_on_space
    for token in ending_on_space:
        assert token.end_char - token.start_char == len(token.text) - 1
    for document in documents:
        assert conllu_problems(document.to_conll()) == []

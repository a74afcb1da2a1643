"""The dependency parser from Python: its processor on documents, and the
default pipeline "tokenize,mwt,pos,lemma,depparse" end to end over UD English
text, whose CoNLL-U passes the format's rules and holds one tree per
sentence. The network itself is checked against the PyTorch reference in
tests/cpp/models/test_depparse_*.cpp."""

import pathlib
import sys

import pytest

import _lintara
from _lintara import DepparseModelError, DepparseProcessor, Document, Pipeline
from fixtures.bundle_writer import write_bundle, write_index
from fixtures.conllu_rules import conllu_problems
from fixtures.depparse_bundles import ParserOptions, write_parser_bundle
from fixtures.pipeline_bundles import ud_documents, write_lemmatiser
from fixtures.pos_bundles import PosShape, pos_model, write_pos
from sample_docs import build

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from fixture_models import tokenizer_bundle  # noqa: E402  (splits at spaces and punctuation)

DEFAULT = ["tokenize", "mwt", "pos", "lemma", "depparse"]


pytestmark = pytest.mark.usefixtures("single_thread")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    en = root / "1.14.0" / "en"
    write_bundle(en / "tokenize", "tokenize", *tokenizer_bundle())
    write_bundle(en / "mwt", "mwt",
                 {"config": {"dict_only": True, "ensemble_dict": True, "vocab_size": 0,
                             "hidden_dim": 0, "num_layers": 0},
                  "expansion_dict": {"don't": "do n't", "can't": "ca n't"}, "vocab": {"_unit2id": {}}})
    write_pos(en / "pos", *pos_model(PosShape(), seed=4))
    write_lemmatiser(en / "lemma", seed=6)
    write_parser_bundle(en / "depparse", ParserOptions(seed=8, batch_size=300))
    write_index(root, "1.14.0", "en", [(kind, "default", kind) for kind in DEFAULT])
    return root


def tree_problems(conllu: str) -> list[str]:
    """Per sentence: every HEAD in 0..n, exactly one word on the root, every
    word reaching the root, and a relation on every word."""
    problems = []
    for block in conllu.strip("\n").split("\n\n"):
        heads = {}
        for line in block.split("\n"):
            columns = line.split("\t")
            if line.startswith("#") or "-" in columns[0] or "." in columns[0]:
                continue
            heads[int(columns[0])] = columns[6]
            if columns[7] in ("", "_"):
                problems.append(f"no relation: {line!r}")
        n = len(heads)
        if not all(h.isdigit() and 0 <= int(h) <= n for h in heads.values()):
            problems.append(f"head out of range: {block!r}")
            continue
        heads = {w: int(h) for w, h in heads.items()}
        if sum(h == 0 for h in heads.values()) != 1:
            problems.append(f"not one root: {block!r}")
        for word in heads:
            seen, node = set(), word
            while node != 0 and node not in seen:
                seen.add(node)
                node = heads[node]
            if node != 0:
                problems.append(f"word {word} does not reach the root: {block!r}")
    return problems


def parses(documents):
    return [[(w.head, w.deprel) for s in d.sentences for w in s.words] for d in documents]


def test_default_pipeline_end_to_end(models):
    pipeline = Pipeline("en", model_dir=models)
    assert [p.name for p in pipeline.processors] == DEFAULT
    assert all(p.implemented for p in pipeline.processors)
    texts = ud_documents(8, 10)
    one_by_one = [pipeline(text) for text in texts]
    words = 0
    for document in one_by_one:
        conllu = document.to_conll()
        assert conllu_problems(conllu) == []
        assert tree_problems(conllu) == []
        words += document.num_words
    assert words > 800
    assert parses(pipeline.bulk_process(texts)) == parses(one_by_one)


def test_processor_parses_documents_in_place(models):
    parser = DepparseProcessor(models / "1.14.0" / "en" / "depparse")
    assert parser.implemented is True
    tagged = [("The", [{"text": "The", "upos": "DET"}], {}), ("cat", [{"text": "cat", "xpos": "NN"}], {}),
              ("sat", [{"text": "sat", "upos": "VERB", "lemma": "sit"}], {})]
    doc = build("The cat sat", [dict(tokens=tagged)])
    assert parser.process(doc) == doc
    heads = [w.head for w in doc.sentences[0].words]
    assert sorted(heads).count(0) == 1 and all(0 <= h <= 3 for h in heads)
    assert all(w.deprel for w in doc.sentences[0].words)
    assert parses(parser.bulk_process([doc])) == parses([doc])

    untagged = build("a b", [dict(tokens=[("a", [{"text": "a", "upos": "X"}], {}), ("b", None, {})])])
    with pytest.raises(DepparseModelError, match="^POS must run before depparse$"):
        parser.process(untagged)
    with pytest.raises(DepparseModelError, match="^POS must run before depparse$"):
        parser.bulk_process([build("The cat sat", [dict(tokens=tagged)]), untagged])
    assert issubclass(DepparseModelError, _lintara.ModelBundleError)
    with pytest.raises(DepparseModelError, match="expected a depparse bundle, got 'lemma'"):
        DepparseProcessor(models / "1.14.0" / "en" / "lemma")
    assert parser.process(Document("")).num_words == 0

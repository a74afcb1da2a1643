"""Coreference from Python: a "tokenize,coref" pipeline whose chains are read
from Document.coref and Word.coref_chains, zero mentions as empty words in
the CoNLL-U text, reruns and bulk runs. The model's own checks are in
tests/cpp/models/test_coref.cpp.

The encoder package (tests/fixtures/coref_encoder.py) takes a while to
compile: it is made once per build, beside the extension module."""

import fcntl
import hashlib
import pathlib
import subprocess
import sys

import pytest
import torch

import _lintara
from _lintara import CorefProcessor, Pipeline
from fixtures.example_models import fixture_models
from fixtures.bundle_writer import write_index
from fixtures.coref_bundles import coref_model, write_coref

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
STORY = "John saw Mary in the park. She was big and he was small. It ran to the house."


def compiled_once(name, scripts, arguments):
    """The folder that `python FIXTURES/scripts[0] <folder> *arguments`
    writes, made once per build, torch release and content of `scripts`
    (several test processes may ask at once)."""
    key = hashlib.sha256(torch.__version__.encode())
    for script in scripts:
        key.update((FIXTURES / script).read_bytes())
    out = pathlib.Path(_lintara.__file__).resolve().parent / "test-fixtures" / (
        f"{name}-" + key.hexdigest()[:16])
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out.parent / (out.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (out / ".complete").exists():
            subprocess.run([sys.executable, str(FIXTURES / scripts[0]), str(out), *arguments],
                           check=True, cwd=ROOT)
            (out / ".complete").write_text("\n")
    return out


def encoder_package():
    """The width-8 encoder package, compiled once per build and torch release."""
    return compiled_once("coref-package", ("coref_encoder.py", "transformer_packages.py"), ()) / "coref.pt2"


def package_forms():
    """The folder of every package form of package_forms.py (<form>.pt2),
    compiled once per build and torch release."""
    return compiled_once("package-forms", ("package_forms.py", "transformer_packages.py", "coref_encoder.py"), ())


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = fixture_models().write_model_dir(tmp_path_factory.mktemp("models"))
    en = root / "1.14.0" / "en"
    # Many links, some of them zero mentions.
    write_coref(en / "coref", *coref_model(seed=6, use_zeros=True, out_bias=1.5), encoder_package())
    write_index(root, "1.14.0", "en", [(kind, "default", kind)
                                       for kind in ("tokenize", "mwt", "lemma", "coref")])
    return root


def conll_lines(document):
    return [line for line in document.to_conll().splitlines() if line and not line.startswith("#")]


def test_tokenize_coref_pipeline(models):
    pipeline = Pipeline("en", "tokenize,coref", model_dir=models)
    coref = pipeline.processors[1]
    assert type(coref) is CorefProcessor
    assert coref.predicts_zero_anaphora and not coref.predicts_singletons
    doc = pipeline(STORY)
    sentences = doc.sentences
    assert [w.text for w in sentences[0].words][:3] == ["John", "saw", "Mary"]
    chains = doc.coref
    assert chains and [c.index for c in chains] == list(range(len(chains)))

    ordinary = zero = 0
    for chain in chains:
        for mention in chain.mentions:
            sentence = sentences[mention.sentence]
            if isinstance(mention.start_word, tuple):
                # A zero mention names its new empty word, "_" before the head.
                zero += 1
                assert mention.start_word == mention.end_word
                empty = [w for w in sentence.empty_words if w.id == mention.start_word]
                assert len(empty) == 1 and empty[0].text == "_" and empty[0].lemma == "_"
                assert [a.chain.index for a in empty[0].coref_chains] == [chain.index]
                continue
            ordinary += 1
            words = sentence.words[mention.start_word:mention.end_word]
            assert words
            for k, word in enumerate(words):
                linked = [a for a in word.coref_chains if a.chain.index == chain.index]
                assert any(a.is_start == (k == 0) and a.is_end == (k == len(words) - 1) for a in linked)
        if chain.representative_index is None:
            assert chain.representative_text == "_"
        else:
            represented = chain.mentions[chain.representative_index]
            words = sentences[represented.sentence].words[represented.start_word:represented.end_word]
            assert chain.representative_text == " ".join(w.text for w in words)
    assert ordinary and zero

    # Rerunning coreference replaces what it added; bulk runs equal single ones.
    once = doc.to_conll()
    assert coref.process(doc).to_conll() == once
    texts = [STORY, "He saw it.", ""]
    assert [d.to_conll() for d in pipeline.bulk_process(texts)] == [pipeline(t).to_conll() for t in texts]


def test_conll_of_zero_mentions(models):
    pipeline = Pipeline("en", "tokenize,coref", model_dir=models)
    doc = pipeline(STORY)
    zero_mentions = [(m.sentence, m.start_word) for c in doc.coref for m in c.mentions
                     if isinstance(m.start_word, tuple)]
    assert zero_mentions
    # Each empty word x.y comes right after word x of its sentence (and the
    # empty words x.1 ... before it), its columns empty but text and lemma.
    blocks = doc.to_conll().rstrip("\n").split("\n\n")
    for sentence_index, (word_id, empty_index) in zero_mentions:
        block = [line.split("\t") for line in blocks[sentence_index].splitlines() if not line.startswith("#")]
        ids = [fields[0] for fields in block]
        position = ids.index(f"{word_id}.{empty_index}")
        assert block[position][1:] == ["_"] * 9
        before = ids[position - 1] if position else "0"
        assert before in (str(word_id), f"{word_id}.{empty_index - 1}")

    # A document without words gets no chains and no empty words.
    assert pipeline("").coref == []
    assert pipeline("").to_conll() == ""


def test_processor_from_a_bundle_directory(models):
    coref = CorefProcessor(models / "1.14.0" / "en" / "coref", verify_checksums=True)
    done = coref(Pipeline("en", "tokenize", model_dir=models)(STORY))
    expected = Pipeline("en", "tokenize,coref", model_dir=models)(STORY)
    assert done.to_conll() == expected.to_conll()
    assert [c.representative_text for c in done.coref] == [c.representative_text for c in expected.coref]


def test_a_pipeline_over_a_package_whose_weights_lie_in_a_blob(tmp_path):
    """The encoder compiled with its constants in a weights blob beside the
    model library (loaded, the first run crashed on main), as a file and as
    a sparse copy, gives the documents that the default package gives."""
    blob = package_forms() / "coref-blob.pt2"
    sparse = tmp_path / "sparse.pt2"
    subprocess.run(["cp", "--sparse=always", str(blob), str(sparse)], check=True)
    conll = {}
    for name, package in {"default": encoder_package(), "blob": blob, "sparse blob": sparse}.items():
        root = fixture_models().write_model_dir(tmp_path / name)
        en = root / "1.14.0" / "en"
        write_coref(en / "coref", *coref_model(seed=6, use_zeros=True, out_bias=1.5), package)
        write_index(root, "1.14.0", "en", [(kind, "default", kind) for kind in ("tokenize", "mwt", "lemma", "coref")])
        pipeline = Pipeline("en", "tokenize,coref", model_dir=root)
        documents = pipeline.bulk_process([STORY, "He saw it."])
        assert documents[0].coref, name
        conll[name] = [document.to_conll() for document in documents]
    assert conll["blob"] == conll["default"]
    assert conll["sparse blob"] == conll["default"]

"""Universal Dependencies treebanks through the dictionary form and back.

Each sentence of the files is read with the small CoNLL-U reader below into
the dictionary form, built with Document.from_dict, and written out again with
to_dict (which must give the same entries, key order included) and with
to_conll (which must give the same token, multi-word-token and empty-word
lines, byte for byte, MISC included, and keep the rules of
fixtures.conllu_rules).

What the round trip does not carry, and the comparisons therefore leave out:
- comment lines (sent_id, text, newdoc, ...): the dictionary form has no
  sentence fields; to_conll writes its own "# sent_id" and "# text" lines;
- "_" in LEMMA, UPOS, XPOS, FEATS, HEAD, DEPREL, DEPS and MISC is "unset" and
  written back as "_", so the reader gives such columns no key (FORM "_" is
  the text "_");

Spacing entries of MISC ("SpaceAfter=No") on a token's line become the
token's spacing, and both exports compose them back into the same place. They
sort MISC entries when they add spacing entries to stored ones; both files
keep MISC sorted, so this changes nothing here.
"""

import json
import pathlib

import pytest

import _lintara
from fixtures.conllu_rules import conllu_problems

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "ud"
FILES = ["en_ewt-ud-dev.conllu", "fr_gsd-ud-test.conllu"]
WORD_COLUMNS = [("lemma", 2), ("upos", 3), ("xpos", 4), ("feats", 5), ("head", 6),
                ("deprel", 7), ("deps", 8), ("misc", 9)]


def parse_id(text):
    if "-" in text:
        return tuple(int(part) for part in text.split("-"))
    if "." in text:
        return tuple(int(part) for part in text.split("."))
    return int(text)


def entry_of(columns):
    id = parse_id(columns[0])
    entry = {"id": id, "text": columns[1]}
    if isinstance(id, tuple) and "-" in columns[0]:
        keys = [("misc", 9)]
    else:
        keys = WORD_COLUMNS
    for key, column in keys:
        if columns[column] != "_":
            entry[key] = int(columns[column]) if key == "head" else columns[column]
    return entry


def read_conllu(path):
    """The sentences of a file: for each its token lines (the ten columns) and
    their dictionary entries."""
    sentences = []
    lines = []
    for line in path.read_text(encoding="utf-8").split("\n"):
        if not line:
            if lines:
                sentences.append(lines)
            lines = []
        elif not line.startswith("#"):
            lines.append(line)
    if lines:
        sentences.append(lines)
    return [(lines, [entry_of(line.split("\t")) for line in lines]) for lines in sentences]


@pytest.fixture(scope="module", params=FILES)
def treebank(request):
    sentences = read_conllu(DATA / request.param)
    assert len(sentences) > 400
    return sentences


def items(sentence):
    return [list(entry.items()) for entry in sentence]


def test_dictionary_form_round_trip(treebank):
    dicts = [entries for _, entries in treebank]
    doc = _lintara.Document.from_dict(dicts)
    assert len(doc.sentences) == len(dicts)
    exported = doc.to_dict()
    for expected, got in zip(dicts, exported, strict=True):
        assert items(got) == items(expected)
    # The same through JSON, where every pair id becomes a list.
    again = _lintara.Document.from_dict(json.loads(json.dumps(dicts)))
    assert again.to_dict() == exported


def test_conllu_round_trip(treebank):
    doc = _lintara.Document.from_dict([entries for _, entries in treebank])
    conllu = doc.to_conll()
    blocks = conllu.split("\n\n")
    assert len(blocks) == len(treebank)
    for (lines, _), block in zip(treebank, blocks, strict=True):
        got = [line for line in block.split("\n") if not line.startswith("#")]
        assert got == lines
    assert conllu_problems(conllu) == []


def test_treebanks_hold_what_the_round_trips_exercise():
    lines = [line for name in FILES for sentence, _ in read_conllu(DATA / name)
             for line in sentence]
    ids = [line.split("\t", 1)[0] for line in lines]
    assert any("-" in id for id in ids)
    assert any("." in id for id in ids)
    assert any("SpaceAfter=No" in line for line in lines)

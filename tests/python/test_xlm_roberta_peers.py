"""The XLM-RoBERTa tokenizer against real peers, on a sentencepiece unigram
model trained on the UD text (nmt_nfkc precompiled character map included):
the normaliser against the tokenizers package's Precompiled normaliser on the
same map, the ids against sentencepiece. The native side runs in the test
program xlm_roberta_probe, built beside the Python modules.

Held-apart sentences must agree exactly with both peers. Where this tokenizer
differs on purpose, the case is listed below with the reason."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from tokenizers import normalizers

from fixtures.unigram_model import UnigramModel, train

ACUTE, CIRCUMFLEX, TILDE = "\u0301", "\u0302", "\u0303"


def probe_program() -> Path:
    for entry in sys.path:
        candidate = Path(entry or ".") / "xlm_roberta_probe"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("xlm_roberta_probe is not on the Python path (build the tests first)")


@pytest.fixture(scope="module")
def model() -> UnigramModel:
    return train()


@pytest.fixture(scope="module")
def native(model, tmp_path_factory):
    """texts -> [(normalised text, ids)] from the native tokenizer."""
    directory = tmp_path_factory.mktemp("unigram")
    pieces, charsmap = model.write(directory)
    program = probe_program()

    def run(texts: list[str]) -> list[tuple[str, list[int]]]:
        text_file = directory / "texts.txt"
        text_file.write_text("".join(t.encode().hex() + "\n" for t in texts))
        out = subprocess.run([str(program), str(pieces), str(charsmap), str(model.unknown_id),
                              str(text_file)], check=True, capture_output=True, text=True).stdout
        results = []
        for line in out.splitlines():
            normalized, ids = line.split("\t")
            assert normalized != "error", ids
            results.append((bytes.fromhex(normalized).decode(), [int(i) for i in ids.split()]))
        assert len(results) == len(texts)
        return results

    return run


def test_model_is_a_real_nmt_nfkc_model(model):
    trie_size = int.from_bytes(model.charsmap[:4], "little")
    assert len(model.charsmap) > 100_000 and 0 < trie_size < len(model.charsmap)
    assert model.pieces[:3] == ["<unk>", "<s>", "</s>"] and model.unknown_id == 0
    assert len(model.held_apart) > 200


def test_held_apart_sentences_agree_with_both_peers(model, native):
    sp = model.processor()
    precompiled = normalizers.Precompiled(model.charsmap)
    # Held-apart UD sentences, and texts the character map changes.
    texts = model.held_apart + [
        "e" + ACUTE + " caf\u00e9",                # composed by the map
        "\uff21\uff42\uff43 \u2460 \u00bd \ufb00",  # full-width, circled, fraction, ligature
        "x\r\ny\tz\u00a0w\u3000v\u2005u",          # spaces the map turns into ' '
        "a\u200bb \u1680c",                        # zero-width space and ogham space mark
        "\u201cQuoted\u201d \u2014 dash\u2026",
        "  leading and trailing  ",
        "",
    ]
    results = native(texts)
    for text, (normalized, ids) in zip(texts, results):
        assert normalized == precompiled.normalize_str(text), text
        assert ids == sp.encode(text), text


# (text, normalised by this tokenizer, by the tokenizers package): its
# clusters are this tokenizer's own, not Unicode's extended grapheme clusters.
# A cluster is a code point with the marks (Mn, Mc, Me) after it, whatever
# follows U+200D, and U+FE0F; the peer's clusters also take in U+200D itself
# and the spacing letters of Indic and Thai scripts (U+0E33 is Lo).
NORMALISER_DIFFERENCES = [
    ("\u017f\u0e33", "s\u0e4d\u0e32", "s"),  # ſ + THAI SARA AM: two clusters here
    ("\u017f\u200d", "s\u200d", "s"),        # ſ + ZWJ: ZWJ starts a cluster here
]


def test_normaliser_agrees_with_precompiled_on_clusters(model, native):
    precompiled = normalizers.Precompiled(model.charsmap)
    texts = [
        "\ufb01" + ACUTE,                     # shortest key of the cluster replaces all of it
        "\uff21" + ACUTE,
        "\u2161\u0300",
        "e" + ACUTE + CIRCUMFLEX,             # 5 bytes: looked up whole
        "e" + ACUTE + CIRCUMFLEX + TILDE,     # 7 bytes: code point by code point
        "\u00c5\u030a",
        "x\r\ny\n\r",
        "\U0001f44d\U0001f3fd \U0001f468\u200d\U0001f469\u200d\U0001f467 \U0001f1eb\U0001f1f7",
        "\u2764\ufe0f",
        "\ud55c\uad6d\uc5b4 \u1100\u1161\u11a8",  # Hangul syllables and jamo
        "\u0915\u094d\u0937",                 # a Devanagari conjunct
        "x\u200d\u017f a\u200c",
        "\x00a\x01\x7f",
    ]
    for text, (normalized, _) in zip(texts, native(texts)):
        assert normalized == precompiled.normalize_str(text), text
    for (text, ours, theirs), (normalized, _) in zip(NORMALISER_DIFFERENCES,
                                                     native([t for t, _, _ in NORMALISER_DIFFERENCES])):
        assert (normalized, precompiled.normalize_str(text)) == (ours, theirs), text


# (text, pieces here, pieces from sentencepiece, reason).
ID_DIFFERENCES = [
    ("\ufb01" + ACUTE, ["\u2581f", "i"], ["\u2581f", "i", "<unk>"],
     "cluster rule: the shortest key of a short cluster replaces all of it (the accent goes), as in the "
     "tokenizers normaliser the models were trained with; sentencepiece matches the longest key over "
     "the raw text and keeps the accent"),
    ("\uff21" + ACUTE, ["\u2581A"], ["\u2581", "<unk>"],
     "cluster rule: 'A' for the whole cluster; sentencepiece composes an unknown 'Á'"),
    ("e" + ACUTE + CIRCUMFLEX + TILDE, ["\u2581", "e", "<unk>", "<unk>", "<unk>"], ["\u2581", "\u00e9", "<unk>"],
     "cluster rule: a cluster over 5 bytes goes code point by code point, so e + U+0301 is not composed "
     "(and the unknown marks stay one id each)"),
    ("a\u2603\u2603b", ["\u2581a", "<unk>", "<unk>", "b"], ["\u2581a", "<unk>", "b"],
     "unknowns: one id per code point no piece starts at; sentencepiece fuses a run of them"),
    ("<s>x", ["\u2581", "<s>", "x"], ["\u2581<", "s", ">", "x"],
     "every piece is a candidate, special pieces included; sentencepiece never matches control pieces"),
    ("a</s>", ["\u2581a", "</s>"], ["\u2581a", "<", "/", "s", ">"],
     "every piece is a candidate, special pieces included"),
    ("a\x85b", ["\u2581a", "\u2581b"], ["\u2581a", "<unk>", "b"],
     "whitespace set: runs are split at the Unicode whitespace table (U+0085 included) after the map; "
     "sentencepiece splits only at ' ', and the map leaves U+0085 as it is"),
]


def test_ids_differ_from_sentencepiece_only_as_intended(model, native):
    sp = model.processor()
    texts = [text for text, _, _, _ in ID_DIFFERENCES]
    for (text, ours, theirs, reason), (_, ids) in zip(ID_DIFFERENCES, native(texts)):
        assert [model.pieces[i] for i in ids] == ours, reason
        assert [model.pieces[i] for i in sp.encode(text)] == theirs, reason

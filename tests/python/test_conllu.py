"""CoNLL-U of documents built from records: the line rules of
fixtures.conllu_rules, and agreement with the dictionary export on the order
of entries and on MISC."""

import pytest

import _lintara  # noqa: F401 (registers the classes of the probe's documents)
import _lintara_probe
from fixtures.conllu_rules import conllu_problems


def line(*columns):
    return "\t".join(columns + ("_",) * (10 - len(columns)))


def block(text, *lines):
    return "\n".join(["# sent_id = 0", f"# text = {text}", *lines])


RANGE, DE, E, LE, X = (line("1-2", "du"), line("1", "de"), line("1.1", "e"), line("2", "le"),
                       line("3", "x"))


@pytest.mark.parametrize("conllu, problem", [
    (block("du x", RANGE, DE, E, LE, X), None),
    (block("du\tx", RANGE, DE, E, LE, X), "text comments"),
    (block("dux", line("1-2", "du", *"_" * 7, "SpaceAfter=No"), DE, E, LE, X), None),
    (block("du  x", line("1-2", "du", *"_" * 7, "SpacesAfter=\\r\\n\\n"), DE, E, LE, X), None),
    (block("du\nx", RANGE, DE, E, LE, X), "1 columns: 'x'"),
    (block("du x ", RANGE, DE, E, LE, X), "trailing whitespace"),
    (block("dux", RANGE, DE, E, LE, X), "text comments"),
    (block("du x", RANGE, DE, E, LE, line("3", "x") + "\ty"), "11 columns"),
    (block("du x", RANGE, DE, line("1,1", "e"), LE, X), "bad id"),
    (block("du x", RANGE, DE, E, LE, line("4", "x")), "word 4 where 3 is due"),
    (block("du\x0cx", RANGE, DE, E, LE, X), "line broken by '\\x0c'"),
    (block("du x", RANGE, DE, E, LE, line("3", "x\u2028y")), "line broken by '\\u2028'"),
    (block("du x", RANGE, line("1", "d\x00e"), E, LE, X), "line broken by '\\x00'"),
    (block("du x", RANGE, DE, LE, E, X), "empty word 1.1 after word 2"),
    (block("du x", RANGE, E, DE, LE, X), "empty word 1.1 after word 0"),
    (block("du x", E, RANGE, DE, LE, X), "empty word 1.1 after word 0"),
    (block("du x", RANGE, DE, line("1.2", "f"), E, LE, X), "empty word 1.1 after 1.2"),
    (block("du x", RANGE, DE, LE, line("3-4", "x"), X), "range ends at 4"),
])
def test_the_checker_catches_each_broken_rule(conllu, problem):
    problems = conllu_problems(conllu)
    if problem is None:
        assert problems == []
    else:
        assert any(problem in p for p in problems), problems


def records(tokens, empty_words, text=None):
    """One sentence over the empty text: tokens are (first, last, form, words,
    spaces_after) with words a list of (id, form)."""
    sentence = dict(
        tokens=[dict(id=(first, last), text=form, spaces_after=after,
                     words=[dict(id=i, text=w) for i, w in words])
                for first, last, form, words, after in tokens],
        empty_words=[dict(id=i, empty_index=k, text=w) for i, k, w in empty_words])
    if text is not None:
        sentence["text"] = text
    return _lintara_probe.make_document("", [sentence])


EMPTY_WORDS_IN_RANGES = [
    # An empty word after the first word of a range.
    ([(1, 2, "du", [(1, "de"), (2, "le")], " "), (3, 3, "x", [(3, "x")], "")],
     [(1, 1, "e")],
     ["1-2", "1", "1.1", "2", "3"]),
    # Several, added out of order, after words inside and at the ends of ranges.
    ([(1, 3, "abc", [(1, "a"), (2, "b"), (3, "c")], ""), (4, 5, "de", [(4, "d"), (5, "e")], "\n")],
     [(3, 1, "z"), (2, 2, "y2"), (0, 1, "o"), (2, 1, "y1"), (4, 1, "w"), (1, 1, "x"), (5, 1, "v")],
     ["0.1", "1-3", "1", "1.1", "2", "2.1", "2.2", "3", "3.1", "4-5", "4", "4.1", "5", "5.1"]),
    # A range right after the empty words of the word before it.
    ([(1, 1, "a", [(1, "a")], "  "), (2, 3, "bc", [(2, "b"), (3, "c")], "\t")],
     [(1, 1, "p"), (2, 1, "q")],
     ["1", "1.1", "2-3", "2", "2.1", "3"]),
]


@pytest.mark.parametrize("tokens, empty_words, ids", EMPTY_WORDS_IN_RANGES)
def test_empty_words_inside_multi_word_tokens(tokens, empty_words, ids):
    doc = records(tokens, empty_words)
    conllu = doc.to_conll()
    assert conllu_problems(conllu) == []
    lines = [line.split("\t") for line in conllu.split("\n") if not line.startswith("#")]
    assert [columns[0] for columns in lines] == ids
    # The dictionary export gives the same entries in the same order, with
    # the same MISC.
    assert [(columns[1], columns[9]) for columns in lines] == [
        (entry["text"], entry.get("misc", "_")) for entry in doc.to_dict()[0]]


def test_a_stored_text_is_written_on_one_line_without_its_final_spacing():
    doc = records([(1, 1, "a", [(1, "a")], "\r\n"), (2, 2, "b", [(2, "b")], " \u00a0")], [],
                  text="a\r\nb \u00a0")
    assert doc.sentences[0].text == "a\r\nb \u00a0"
    assert "# text = a b\n" in doc.to_conll()
    assert conllu_problems(doc.to_conll()) == []


@pytest.mark.parametrize("text, tokens, comment, misc", [
    # A token text ending in a space its offsets leave out (as the tokenizer
    # makes when a token ends on a space): the space is written once.
    ("a, b", [("a", 0, 1), (", ", 1, 2), ("b", 3, 4)], "a, b",
     ["SpaceAfter=No", "SpaceAfter=No", "SpaceAfter=No"]),
    ("a,\n\tb", [("a", 0, 1), (", ", 1, 2), ("b", 4, 5)], "a,  b",
     ["SpaceAfter=No", "SpacesAfter=\\t", "SpaceAfter=No"]),
    # Covered by its offsets, the space is the token's own; the gap is kept.
    ("a,  b", [("a", 0, 1), (", ", 1, 3), ("b", 4, 5)], "a,  b", ["SpaceAfter=No", "_", "SpaceAfter=No"]),
])
def test_spacing_a_token_text_already_ends_with_is_written_once(text, tokens, comment, misc):
    doc = _lintara_probe.make_document(text, [dict(tokens=[
        dict(id=(i, i), text=form, start_char=start, end_char=end, words=[dict(id=i, text=form)])
        for i, (form, start, end) in enumerate(tokens, 1)])])
    conllu = doc.to_conll()
    assert conllu_problems(conllu) == []
    assert f"# text = {comment}\n" in conllu
    lines = [line.split("\t") for line in conllu.split("\n") if not line.startswith("#")]
    assert [columns[9] for columns in lines] == misc
    # The stored spacing is the text's own; only the written one leaves out
    # what the form carries.
    assert [t.spaces_after for t in doc.sentences[0].tokens][1] == text[tokens[1][2]:tokens[2][1]]
    assert [entry.get("misc", "_") for entry in doc.to_dict()[0]] == misc



# Word MISC made of separators or empty pieces, with and without spacing to
# compose: stored MISC of the word, spaces_after of its token, then the MISC
# both exports write for the word of a one-word token and for a word inside a
# multi-word token (whose line carries the spacing), "_" for none. Where
# composing leaves nothing, the stored text stands.
SEPARATOR_MISC = [
    ("|", " ", "|", "|"),
    ("||", " ", "||", "||"),
    ("", " ", "_", "_"),
    ("|A=1||", " ", "A=1", "A=1"),
    ("|SpaceAfter=No|", " ", "SpaceAfter=No", "SpaceAfter=No"),
    ("|", "", "SpaceAfter=No", "|"),
    ("", "", "SpaceAfter=No", "_"),
    ("||", "\t", "SpacesAfter=\\t", "||"),
    ("|B=2||A=1", "", "A=1|B=2|SpaceAfter=No", "B=2|A=1"),
]


@pytest.mark.parametrize("misc, after, single, inside", SEPARATOR_MISC)
def test_both_exports_write_the_same_misc_for_separators(misc, after, single, inside):
    word = dict(id=1, text="a", misc=misc)
    for first, last, words, written in [(1, 1, [word], single),
                                        (1, 2, [word, dict(id=2, text="b")], inside)]:
        doc = _lintara_probe.make_document("", [dict(tokens=[dict(
            id=(first, last), text="ab"[:last], spaces_after=after, words=words)])])
        lines = [line.split("\t") for line in doc.to_conll().split("\n")
                 if not line.startswith("#")]
        conll = [columns[9] for columns in lines]
        exported = [entry.get("misc") or "_" for entry in doc.to_dict()[0]]
        assert conll[last - 1] == written
        assert conll == exported


def test_a_word_of_an_imported_multi_word_token_keeps_its_separators():
    doc = _lintara.Document.from_dict([[{"id": (1, 2), "text": "ab"},
                                        {"id": 1, "text": "a", "misc": "|"},
                                        {"id": 2, "text": "b"}]])
    assert doc.to_dict()[0][1]["misc"] == "|"
    assert doc.to_conll().split("\n")[3] == line("1", "a", *"_" * 7, "|")


# Characters a line must not hold, each written as one space wherever the
# writer puts stored text: tab, the line breaks of str.splitlines (CR LF as
# one) and NUL.
LINE_BREAKING = ["\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85",
                 "\u2028", "\u2029", "\x00"]
# Characters written as they are, among them those whose UTF-8 starts like
# NEL (C2) or like U+2028 and U+2029 (E2 80), and the control US.
KEPT = ["\u00e9", "\u2026", "\x80", "\x84", "\xa0", "\u2027", "\u202a", "\u2068", "\x1f"]


@pytest.mark.parametrize("char, written",
                         [(c, " ") for c in LINE_BREAKING] + [(c, c) for c in KEPT])
def test_characters_that_would_break_a_line_are_written_as_spaces(char, written):
    c, w = char, written
    doc = _lintara_probe.make_document("", [dict(
        text=f"a{c}b du{c}x", sent_id=f"s{c}1", comments=[f"# note = n{c}1"],
        tokens=[dict(id=(1, 1), text=f"a{c}b", spaces_after=" ",
                     words=[dict(id=1, text=f"a{c}b", lemma=f"l{c}m", misc=f"X=1{c}2")]),
                dict(id=(2, 3), text=f"du{c}x", spaces_after="", misc=f"Y={c}",
                     words=[dict(id=2, text=f"d{c}e", lemma=f"l{c}m", feats=f"F=1{c}G=2",
                                 deprel=f"r{c}s", misc=f"X=1{c}2", morphemes=[f"m{c}", "n"]),
                            dict(id=3, text="x")])])])
    conllu = doc.to_conll()
    lines = conllu.splitlines()
    assert lines == conllu.split("\n")
    assert len(lines) == 7
    assert [len(line.split("\t")) for line in lines[3:]] == [10] * 4
    assert lines == [
        f"# note = n{w}1",
        f"# sent_id = s{w}1",
        f"# text = a{w}b du{w}x",
        line("1", f"a{w}b", f"l{w}m", *"_" * 6, f"X=1{w}2"),
        line("2-3", f"du{w}x", *"_" * 7, f"SpaceAfter=No|Y={w}"),
        line("2", f"d{w}e", f"l{w}m", "_", "_", f"F=1{w}G=2", "_", f"r{w}s", "_",
             f"X=1{w}2|Morphemes=m{w},n"),
        line("3", "x"),
    ]
    assert conllu_problems(conllu) == []
    # The stored strings keep their characters.
    assert doc.sentences[0].text == f"a{c}b du{c}x"
    assert doc.sentences[0].words[1].lemma == f"l{c}m"


@pytest.mark.parametrize("char", LINE_BREAKING + [" ", "\u00a0", "|", "\\"])
def test_spacing_travels_escaped_through_conllu_and_back(char):
    """Spacing made of a character that has no place in a line is escaped in
    MISC like every other: the MISC column holds no whitespace, and reading
    the CoNLL-U back through from_dict gives the same spacing."""
    doc = _lintara_probe.make_document("", [dict(tokens=[
        dict(id=(1, 1), text="a", spaces_after=char * 2, words=[dict(id=1, text="a")]),
        dict(id=(2, 3), text="bc", spaces_before=char, spaces_after=f"x{char}",
             words=[dict(id=2, text="b"), dict(id=3, text="c")])])])
    conllu = doc.to_conll()
    assert conllu_problems(conllu) == []
    lines = [line.split("\t") for line in conllu.split("\n") if not line.startswith("#")]
    for columns in lines:
        assert not any(c.isspace() or c == "\x00" for c in columns[9]), columns
    # Both exports write the same MISC.
    assert [columns[9] for columns in lines] == [
        entry.get("misc", "_") for entry in doc.to_dict()[0]]
    entries = [dict(id=tuple(map(int, columns[0].split("-"))) if "-" in columns[0]
                    else int(columns[0]), text=columns[1], misc=columns[9]) for columns in lines]
    again = _lintara.Document.from_dict([entries])
    assert ([(t.spaces_before, t.spaces_after) for t in again.sentences[0].tokens] ==
            [("", char * 2), (char, f"x{char}")])

"""Documents for the binding tests, built from input records by the
test-only module _lintara_probe (no model is needed)."""

import _lintara  # registers the classes the probe's documents belong to
import _lintara_probe


def word(id, text, **fields):
    return dict(id=id, text=text, **fields)


def build(text, sentences):
    """Builds a document over `text`.

    Each sentence is a dict with "tokens" (a list of (text, words, fields)
    triples; words None means one word of the token's text, else a list of
    word dicts) and optional sentence fields. Token ids follow the words,
    and character offsets are found by searching the text left to right."""
    records = []
    cursor = 0
    for sentence in sentences:
        tokens = []
        next_id = 1
        for token_text, words, fields in sentence["tokens"]:
            start = text.index(token_text, cursor)
            cursor = start + len(token_text)
            if words is None:
                words = [word(next_id, token_text)]
            else:
                words = [dict(w) for w in words]
                for i, w in enumerate(words):
                    w.setdefault("id", next_id + i)
            ids = [w["id"] for w in words] or [next_id]
            record = dict(id=(ids[0], ids[-1]), text=token_text, words=words,
                          start_char=start, end_char=cursor)
            record.update(fields)
            tokens.append(record)
            next_id = ids[-1] + 1
        record = {k: v for k, v in sentence.items() if k != "tokens"}
        record["tokens"] = tokens
        records.append(record)
    return _lintara_probe.make_document(text, records)


SAMPLE_TEXT = "Dogs bark loudly. I went to New York. It's big."


def sample_document():
    """Three sentences: a parsed one, one with a GPE entity, and one with a
    multi-word token and an empty word."""
    return build(SAMPLE_TEXT, [
        dict(tokens=[
            ("Dogs", [word(1, "Dogs", lemma="dog", upos="NOUN", head=2, deprel="nsubj")], {}),
            ("bark", [word(2, "bark", upos="VERB", head=0, deprel="root")], {}),
            ("loudly", [word(3, "loudly", upos="ADV", head=2, deprel="advmod")], {}),
            (".", [word(4, ".", upos="PUNCT", head=2, deprel="punct")], {}),
        ], sent_id="s1", comments=["# note = first"], sentiment=2),
        dict(tokens=[
            ("I", None, dict(ner="O")),
            ("went", None, dict(ner="O")),
            ("to", None, dict(ner="O")),
            ("New", None, dict(ner="B-GPE")),
            ("York", None, dict(ner="E-GPE")),
            (".", None, dict(ner="O")),
        ]),
        dict(tokens=[
            ("It's", [word(1, "It"), word(2, "'s")], {}),
            ("big", None, {}),
            (".", None, {}),
        ], empty_words=[word(3, "be", empty_index=1)]),
    ])

"""Long inputs of the dictionary and text forms and of the other reads that
build a list under the interpreter lock, for the tests of their looks for
signals (signal_moments.py, test_form_signals.py, form_moments.py).

FORMS maps a name to a maker: maker(n) gives (call, argument), a call of
about n words' work (call(argument) runs it) whose argument is made once.
The documents come from the English UD sentences of tests/data/ud (through
Document.from_dict), repeated as needed, or are one sentence of n words;
the CoNLL-U writer's words carry a MISC of many entries that it sorts with
their spacing on every line, so that a call of a second needs no more than
a few hundred thousand words."""

from _lintara import CorefChain, CorefMention, Document
from test_ud_roundtrip import DATA, read_conllu

_TREEBANK = []


def treebank_entries(words):
    """The treebank's sentences as dictionary entries (new dicts), repeated
    until they hold `words` regular words."""
    if not _TREEBANK:
        _TREEBANK.extend(entries for _, entries in read_conllu(DATA / "en_ewt-ud-dev.conllu"))
    sentences, count = [], 0
    while count < words:
        for entries in _TREEBANK:
            sentences.append([dict(entry) for entry in entries])
            count += sum(isinstance(entry["id"], int) for entry in entries)
            if count >= words:
                break
    return sentences


# Sorted with the spacing entry on each line of the CoNLL-U writer.
MISC = "|".join(f"Note{k:02d}=value{k}" for k in range(40))


def words_of(count, first=1):
    """`count` word entries numbered from `first`, each its own token, with
    no space after it (so the writers compose its MISC)."""
    return [{"id": i, "text": f"w{i}", "lemma": "w", "upos": "NOUN", "feats": "Number=Sing",
             "head": i - 1, "deprel": "dep", "misc": MISC + "|SpaceAfter=No"}
            for i in range(first, first + count)]


def conll_document(words, per_sentence=50):
    return Document.from_dict([words_of(per_sentence) for _ in range(max(1, words // per_sentence))])


def long_sentence(words):
    """A document of one sentence of `words` words."""
    return Document.from_dict([words_of(words)])


def chained_document(chains, mentions):
    """A document of one sentence whose `chains` chains have `mentions`
    one-word mentions each."""
    document = Document.from_dict([[{"id": i, "text": f"w{i}"} for i in range(1, mentions + 1)]])
    document.coref = [CorefChain(k, [CorefMention(0, i, i + 1) for i in range(mentions)], "w1", 0)
                      for k in range(chains)]
    return document


def long_chain(mentions):
    return CorefChain(0, [CorefMention(0, i, i + 1) for i in range(mentions)], "w", 0)


# name: (maker(n) -> (call, argument), words of about a tenth of a second's
# work on a quiet machine).
FORMS = {
    "Document.to_dict": (lambda n: (Document.to_dict, Document.from_dict(treebank_entries(n))), 25_000),
    "Document.from_dict": (lambda n: (Document.from_dict, treebank_entries(n)), 30_000),
    "Document.to_conll": (lambda n: (Document.to_conll, conll_document(n)), 20_000),
    "format(Document, 'c')": (lambda n: (lambda doc: f"{doc:c}", conll_document(n)), 20_000),
    "Sentence.to_dict": (lambda n: (lambda doc: doc.sentences[0].to_dict(), long_sentence(n)), 15_000),
    "Sentence.to_conll": (lambda n: (lambda doc: doc.sentences[0].to_conll(), long_sentence(n)),
                          20_000),
    "Sentence.dependencies": (lambda n: (lambda doc: doc.sentences[0].dependencies, long_sentence(n)),
                              100_000),
    "Document.coref": (lambda n: (lambda doc: doc.coref, chained_document(n, 2)), 200_000),
    "CorefChain.mentions": (lambda n: (lambda chain: chain.mentions, long_chain(n)), 200_000),
}

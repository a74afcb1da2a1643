"""What the model fuzzer does with one bundle of a family: load it with the
family's processor class (or its plan class, where the module exposes one)
and run it on a few small documents.

`load(L, family, path, use_plan)` returns the loaded object; `run(L, family,
loaded, use_plan)` runs it. Both raise whatever the library raises. `L` is
the `_lintara` module.
"""

from __future__ import annotations

import re
from typing import Any

PROCESSOR_CLASSES = {
    "tokenize": "TokenizeProcessor", "mwt": "MWTProcessor", "lemma": "LemmaProcessor",
    "pos": "POSProcessor", "depparse": "DepparseProcessor", "ner": "NERProcessor",
    "sentiment": "SentimentProcessor", "constituency": "ConstituencyProcessor",
    "coref": "CorefProcessor", "langid": "LangIDProcessor", "morphseg": "MorphSegProcessor",
}
# Families with a plan class of their own in the module; the character LM has
# no processor.
PLAN_CLASSES = {"charlm": "CharLMPlan", "coref": "CorefPlan", "morphseg": "MorphSegPlan"}
FAMILY_ERRORS = {
    "tokenize": ("TokenizerModelError",), "mwt": ("MWTModelError", "Seq2SeqModelError"),
    "lemma": ("LemmaModelError", "Seq2SeqModelError"), "pos": ("POSModelError", "CharLMModelError"),
    "depparse": ("DepparseModelError", "CharLMModelError"),
    "ner": ("NERModelError", "CharLMModelError"),
    "sentiment": ("SentimentModelError", "CharLMModelError"),
    "constituency": ("ConstituencyModelError", "CharLMModelError"),
    "coref": ("CorefModelError",), "langid": ("LangIDModelError",),
    "morphseg": ("MorphSegModelError",), "charlm": ("CharLMModelError",),
}
# Errors of the transformer encoder and its tokenizers: a family with a
# transformer passes them on with their own classes, while the encoder is
# built and while it runs.
ENCODER_ERRORS = ("TransformerError", "WordPieceError", "SubwordError")
# The families whose loading lets the JSON reader's errors out as they are (a
# plain RuntimeError in Python): the character LM plan and coref. Every other
# family turns them into its own error, so there they remain other errors.
JSON_ERROR_FAMILIES = ("charlm", "coref")
# The JSON reader's messages: a value of the wrong type, a missing key (each
# with " at " and its path, or without a path), a syntax error at a byte.
JSON_ERROR_MESSAGE = re.compile(
    r"(expected JSON (boolean|integer|number|string|array|object)( at .*)?"
    r"|missing JSON key '.*'( at .*)?"
    r"|.* at JSON byte \d+)", re.DOTALL)


def specified_refusal(family: str, error_type: str, message: str) -> bool:
    """Whether an error that is not the family's own class is still the one
    the family lets through unchanged: the transformer encoder's and its
    tokenizers' errors, and the JSON reader's error where the family does
    not convert it."""
    if error_type in ENCODER_ERRORS:
        return True
    return (family in JSON_ERROR_FAMILIES and error_type == "RuntimeError"
            and JSON_ERROR_MESSAGE.fullmatch(message) is not None)

TEXTS = [
    "The cat sat on the mat. It ran!\n\nNew York is big, and du can't stop.",
    "",
    "x",
    "\u00dcber \u00e9clair \u00f1and\u00fa Stra\u00dfe \U0001F600 \u4e2d\u6587. ?! ...",
    " ".join(["the big red dog ran to the park"] * 40) + ".",
]
WORDS = ["The", "cat", "sat", "on", "the", "mat", ".", "New York", "Stra\u00dfe", "\u00f1and\u00fa",
         "\U0001F600", "x", "John", "saw", "Mary", "in", "park", "unbelievable", "dogs"]
UPOS = ["DET", "NOUN", "VERB", "ADP", "DET", "NOUN", "PUNCT", "PROPN", "NOUN", "X", "SYM", "X",
        "PROPN", "VERB", "PROPN", "ADP", "NOUN", "ADJ", "NOUN"]
XPOS = ["DT", "NN", "VBD", "IN", "DT", "NN", ".", "NNP", "NN", "FW", "SYM", "LS", "NNP", "VBD",
        "NNP", "IN", "NN", "JJ", "NNS"]


def _sentences(L, *, tags: bool, misc_mwt: bool = False) -> Any:
    """Three sentences of words (one long), with tags, lemmas and features
    when asked."""
    def sentence(indices):
        entries = []
        for position, i in enumerate(indices, start=1):
            entry = {"id": position, "text": WORDS[i]}
            if tags:
                entry.update(upos=UPOS[i], xpos=XPOS[i], lemma=WORDS[i].lower(),
                             feats="Number=Sing" if i % 2 else None)
                entry = {k: v for k, v in entry.items() if v is not None}
            entries.append(entry)
        return entries
    sentences = [sentence(range(7)), sentence([11]), sentence(list(range(len(WORDS))) * 3)]
    if misc_mwt:
        marked = [{"id": 1, "text": "du", "misc": "MWT=Yes"}, {"id": 2, "text": "cat"},
                  {"id": 3, "text": "can't", "misc": "MWT=Yes"},
                  {"id": 4, "text": "\u00e9clairs", "misc": "MWT=Yes"},
                  {"id": 5, "text": "ab", "misc": "MWT=Yes"}]
        sentences.insert(0, marked)
    return sentences


def documents(L, family: str) -> list:
    if family == "tokenize":
        return [L.Document(text) for text in TEXTS]
    if family == "langid":
        # Language identification refuses empty text.
        return [L.Document(text) for text in TEXTS if text]
    tags = family in ("lemma", "depparse", "constituency")
    return [L.Document.from_dict(_sentences(L, tags=tags, misc_mwt=family == "mwt")),
            L.Document("")]


def load(L, family: str, path: str, use_plan: bool) -> Any:
    if use_plan or family not in PROCESSOR_CLASSES:
        return getattr(L, PLAN_CLASSES[family])(path, True)
    return getattr(L, PROCESSOR_CLASSES[family])(path, True)


def run(L, family: str, loaded: Any, use_plan: bool) -> None:
    if family == "charlm":
        loaded.encode(WORDS)
        loaded.encode([])
        return
    if use_plan and family == "coref":
        loaded.resolve(WORDS[:12], [0] * 7 + [1] * 5)
        return
    if use_plan and family == "morphseg":
        loaded.segment_many(WORDS + ["", "aaaa" * 20])
        return
    docs = documents(L, family)
    for doc in docs:
        loaded.process(doc)
    loaded.bulk_process(documents(L, family))
    if family == "mwt":
        loaded.expand("xyzzy")
    elif family == "lemma":
        loaded.lemmatize("cats", "NOUN")
        loaded.lemmatize("\u00dcber")
    elif family == "morphseg":
        loaded.segment_many(WORDS)

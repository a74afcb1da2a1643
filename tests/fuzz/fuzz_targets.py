"""What the model fuzzer does with one mutant of a family: load it with the
family's processor class (or its plan class, where the module exposes one),
or, for a mutant with a model index, with a pipeline over the index that
asks for the family and its requirements, and run it on a few small
documents, reading every annotation back.

`load(L, family, path, use_plan)` returns the loaded object; `run(L, family,
loaded, use_plan)` runs it. Both raise whatever the library raises. `L` is
the `_lintara` module.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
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
# The processors each family's processor needs before it in a pipeline (the
# module's processor_specs(); the fuzzer checks them at its start), and the
# variants of the bases that serve as those requirements in an index.
REQUIRES = {
    "tokenize": [], "langid": [], "mwt": ["tokenize"], "lemma": ["tokenize"], "pos": ["tokenize"],
    "depparse": ["tokenize", "pos", "lemma"], "ner": ["tokenize"], "sentiment": ["tokenize"],
    "constituency": ["tokenize", "pos"], "coref": ["tokenize"], "morphseg": ["tokenize"],
}
REQUIREMENT_VARIANTS = {"tokenize": "plain", "pos": "plain", "lemma": "dictionary"}
# Processors a pipeline over an index asks for beyond the table's
# requirements: a lemmatiser whose model reads POS tags requires pos once it
# has loaded, so its pipeline has pos before it.
PIPELINE_EXTRAS = {"lemma": ["pos"]}
# Resources version and language of a mutant's model directory.
INDEX_DIRECTORY = ("1.14.0", "en")


def pipeline_processors(family: str) -> list[str]:
    """The processors a pipeline over a family's index asks for, the family
    last; none for a family without a processor."""
    if family not in REQUIRES:
        return []
    return REQUIRES[family] + PIPELINE_EXTRAS.get(family, []) + [family]


def link_bases(catalog: list[dict]) -> dict[str, Path]:
    """The base bundle of each family that an index links to: the
    requirement variant, or the family's first."""
    bases: dict[str, Path] = {}
    for entry in catalog:
        family = entry["family"]
        if family not in bases or entry["variant"] == REQUIREMENT_VARIANTS.get(family):
            bases[family] = Path(entry["path"])
    return bases


def is_model_dir(path: str | os.PathLike) -> bool:
    """Whether a mutant directory is a model directory (loaded through its
    index) rather than a bundle."""
    return not os.path.lexists(Path(path) / "manifest.json")


def error_families(family: str, through_index: bool) -> list[str]:
    """The families whose errors count as refusals of a mutant: a pipeline
    over an index also loads the family's requirements."""
    return pipeline_processors(family) if through_index else [family]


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
# A pipeline's texts: the long sentence as long as the processors' longest
# (the parsers' cost grows faster than its length).
PIPELINE_TEXTS = TEXTS[:4] + [" ".join(["the big red dog ran to the park"] * 8) + "."]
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
    if is_model_dir(path):
        return L.Pipeline(INDEX_DIRECTORY[1], pipeline_processors(family), model_dir=path,
                          resources_version=INDEX_DIRECTORY[0], verify_model_checksums=True)
    if use_plan or family not in PROCESSOR_CLASSES:
        return getattr(L, PLAN_CLASSES[family])(path, True)
    return getattr(L, PROCESSOR_CLASSES[family])(path, True)


def run(L, family: str, loaded: Any, use_plan: bool) -> None:
    if isinstance(loaded, L.Pipeline):
        texts = [text for text in PIPELINE_TEXTS if text or family != "langid"]
        for text in texts:
            read_back(loaded(text))
        for doc in loaded.bulk_process(texts):
            read_back(doc)
        return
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
        read_back(loaded.process(doc))
    for doc in loaded.bulk_process(documents(L, family)):
        read_back(doc)
    if family == "mwt":
        loaded.expand("xyzzy")
    elif family == "lemma":
        loaded.lemmatize("cats", "NOUN")
        loaded.lemmatize("\u00dcber")
    elif family == "morphseg":
        loaded.segment_many(WORDS)


def read_back(doc) -> None:
    """Every annotation of a document, as a user reads them: the language,
    the exports, the entities, the sentences' sentiment and trees, the coreference
    chains."""
    doc.lang
    doc.to_dict()
    doc.to_conll()
    repr(doc)
    for entity in doc.ents:
        entity.to_dict()
    for sentence in doc.sentences:
        sentence.sentiment
        str(sentence.constituency)
    repr(doc.coref)

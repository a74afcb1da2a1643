"""The programs of test_argument_copies.py: every argument of the module that
takes a sequence, given sequences implemented in Python (__len__ and
__getitem__ only: the module copies them into tuples of its own, reading
them item by item), while Python code that walks the collector's objects
and reads every item of every list, tuple and dict runs:

- "getitem": the sequence's own __getitem__ walks every object and starts
  a collection at its middle item;
- "handler": a signal handler every millisecond walks (container_walks),
  and the middle item's __getitem__ waits until one has;
- "gc.callbacks" and "finalizer": a gc.callbacks callback or a finalizer
  walks the young objects at every collection, with a collection at every
  allocation (each __getitem__ makes an object the collector counts).

    python3 -c "import argument_copies; argument_copies.main()" MODELS PACKAGE MODE CASE...

runs the cases in order, printing a line {"case": ...} as each starts and
one {"case": ..., "done": ...} as each ends: the walks made while an item
was being read ("inside"), the containers of the result met before they
were whole, and whether the result is the one the same call gives with
lists. A crash ends the child in the case whose start is its last line."""

from __future__ import annotations

import gc
import json
import sys
import time

import _lintara as L
from container_walks import Walker, run_with_callback, run_with_finalizer, run_with_handler
from lab_models import open_lab, text, words
from fixtures.transformer_packages import SMALL_VOCABULARY
from test_model_bindings import (BPE_VOCABULARY, EMPTY_CHARSMAP, MERGES, XLMR_SCORES,
                                 XLMR_VOCABULARY)

MODES = ("getitem", "handler", "gc.callbacks", "finalizer")


class Made:
    """An object that the collector counts, made at every read."""


class Lazy:
    """A sequence with __len__ and __getitem__ only, whose middle item's
    read runs `at_middle()`."""

    def __init__(self, items, at_middle):
        self.items, self.at_middle = list(items), at_middle
        self.made = None

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        item = self.items[index]
        self.made = Made()
        if index == len(self.items) // 2:
            self.at_middle()
        return item


READING = Lazy.__getitem__.__code__


class CountingWalker(Walker):
    """A Walker that counts the walks made while a Lazy item is read."""

    def __init__(self):
        super().__init__()
        self.inside = 0

    def walk(self, objects, referrers=True):
        frame = sys._getframe(1)
        while frame is not None and frame.f_code is not READING:
            frame = frame.f_back
        self.inside += frame is not None
        super().walk(objects, referrers)


# ---------------------------------------------------------------------------
# The arguments: (bound function, parameter) -> call(lab, S), where S(items)
# is the sequence of the case holding `items` (a list where the call is
# made with lists). A call gives what the module returned, or, for several
# calls, Several of those (the walks meet the list that gathers them
# before it is whole: it is not checked).

class Several(list):
    """The results of several calls."""

WORDS = words(1)
SENTENCE_IDS = [i // 7 for i in range(len(WORDS))]
TAGS = ["NOUN"] * len(WORDS)


def document(lab):
    """A tokenized document of four sentences."""
    return lab["prerequisites"]["coref"](text(2))


def mentions():
    return [L.CorefMention(0, 0, 1), L.CorefMention(1, 1, 2)]


def from_dict(S):
    """Sentences, entries, id pairs, multi_ner and morphemes as S."""
    return L.Document.from_dict(S([
        S([{"id": S([1, 2]), "text": "dont"},
           {"id": 1, "text": "do", "morphemes": S(["d", "o"])},
           {"id": 2, "text": "nt", "multi_ner": S(["O", "B-PER"])},
           {"id": S([2, 1]), "text": "empty"},
           {"id": 3, "text": "go"}]),
        S([{"id": i + 1, "text": word} for i, word in enumerate(WORDS[:9])]),
    ]))


def coref_set(lab, S):
    doc = document(lab)
    doc.coref = S([L.CorefChain(0, mentions(), "Ada0")])
    return doc


def multi_ner_set(lab, S):
    doc = document(lab)
    token = doc.sentences[0].tokens[0]
    token.multi_ner = S(["B-PER", "O"])
    return token.multi_ner


def morphemes_set(lab, S):
    doc = document(lab)
    word = doc.sentences[0].words[0]
    word.morphemes = S(["Ad", "a0"])
    return word.morphemes


def processors_bulk(lab, S):
    """Every processor's bulk run, over documents with what it needs."""
    results = Several()
    for name, processor in lab["processors"].items():
        before = lab["prerequisites"][name]
        docs = [before(text(1)) if before else L.Document(text(1)) for _ in range(3)]
        results.append(processor.bulk_process(S(docs)))
    return results


def encoder(lab, *args):
    return L.TransformerEncoder(lab["package"], *args).encode(WORDS[:6])


def tree(S):
    return L.ConstituencyTree("NP", S([L.ConstituencyTree("DT", S([L.ConstituencyTree("the")])),
                                       L.ConstituencyTree("NN")]))


def pipeline_input(method):
    """The pipeline's run over a sequence of str and one of Documents."""
    def call(lab, S):
        run = getattr(lab["pipeline"], method)
        return Several([run(S([text(1)] * 3)), run(S([L.Document(text(1)) for _ in range(3)]))])
    return call


ARGUMENTS = {
    ("CharLMPlan.encode", "words"): lambda lab, S: lab["charlm"].encode(S(WORDS)),
    ("CorefPlan.resolve", "words"): lambda lab, S: lab["coref"].resolve(
        S(WORDS), SENTENCE_IDS).word_clusters,
    ("CorefPlan.resolve", "sentence_ids"): lambda lab, S: lab["coref"].resolve(
        WORDS, S(SENTENCE_IDS)).word_clusters,
    ("CorefPlan.resolve", "speakers"): lambda lab, S: lab["coref"].resolve(
        WORDS, SENTENCE_IDS, S(["a"] * len(WORDS))).word_clusters,
    ("MorphSegPlan.segment_many", "words"): lambda lab, S: lab["morphseg"].segment_many(S(WORDS)),
    ("WordPieceTokenizer.__init__", "vocabulary"): lambda lab, S: L.WordPieceTokenizer(
        S(SMALL_VOCABULARY)).encode(WORDS).input_ids,
    ("WordPieceTokenizer.encode", "words"): lambda lab, S: lab["wordpiece"].encode(
        S(WORDS)).input_ids,
    ("ByteBPETokenizer.__init__", "vocabulary"): lambda lab, S: L.ByteBPETokenizer(
        S(BPE_VOCABULARY), MERGES).encode(WORDS).input_ids,
    ("ByteBPETokenizer.__init__", "merges"): lambda lab, S: L.ByteBPETokenizer(
        BPE_VOCABULARY, S([S(pair) for pair in MERGES])).encode(WORDS).input_ids,
    ("ByteBPETokenizer.encode", "words"): lambda lab, S: lab["bpe"].encode(S(WORDS)).input_ids,
    ("XLMRobertaTokenizer.__init__", "vocabulary"): lambda lab, S: L.XLMRobertaTokenizer(
        S(XLMR_VOCABULARY), XLMR_SCORES, EMPTY_CHARSMAP, 0).encode(WORDS).input_ids,
    ("XLMRobertaTokenizer.__init__", "scores"): lambda lab, S: L.XLMRobertaTokenizer(
        XLMR_VOCABULARY, S(XLMR_SCORES), EMPTY_CHARSMAP, 0).encode(WORDS).input_ids,
    ("XLMRobertaTokenizer.__init__", "precompiled_charsmap"): lambda lab, S: L.XLMRobertaTokenizer(
        XLMR_VOCABULARY, XLMR_SCORES, S(EMPTY_CHARSMAP), 0).encode(WORDS).input_ids,
    ("XLMRobertaTokenizer.encode", "words"): lambda lab, S: lab["unigram"].encode(
        S(WORDS)).input_ids,
    ("TransformerEncoder.__init__", "vocabulary"): lambda lab, S: encoder(
        lab, S(SMALL_VOCABULARY)),
    ("TransformerEncoder.__init__", "merges"): lambda lab, S: encoder(
        lab, BPE_VOCABULARY, S([S(pair) for pair in MERGES]), False),
    ("TransformerEncoder.__init__", "scores"): lambda lab, S: encoder(
        lab, XLMR_VOCABULARY, S(XLMR_SCORES), EMPTY_CHARSMAP, 0),
    ("TransformerEncoder.__init__", "precompiled_charsmap"): lambda lab, S: encoder(
        lab, XLMR_VOCABULARY, XLMR_SCORES, S(EMPTY_CHARSMAP), 0),
    ("TransformerEncoder.encode", "words"): lambda lab, S: lab["encoder"].encode(S(WORDS)),
    ("TransformerEncoder.tokenize", "words"): lambda lab, S: lab["encoder"].tokenize(
        S(WORDS)).input_ids,
    ("TransformerEncoder.encode_ids", "input_ids"): lambda lab, S: lab["encoder"].encode_ids(
        S([2] + [12] * 20 + [3])),
    ("TransformerEncoder.encode_ids", "attention_mask"): lambda lab, S: lab["encoder"].encode_ids(
        [2] + [12] * 20 + [3], S([1] * 22)),
    ("CorefMention.__init__", "start_word"): lambda lab, S: L.CorefMention(
        0, S([1, 0]), 2).start_word,
    ("CorefMention.__init__", "end_word"): lambda lab, S: L.CorefMention(
        0, 1, S([2, 0])).end_word,
    ("CorefChain.__init__", "mentions"): lambda lab, S: L.CorefChain(
        0, S(mentions()), "Ada").mentions,
    ("ConstituencyTree.__init__", "children"): lambda lab, S: tree(S),
    ("Document.coref", "arg"): coref_set,
    ("Document.from_dict", "sentences"): lambda lab, S: from_dict(S),
    ("Token.multi_ner", "arg"): multi_ner_set,
    ("Word.morphemes", "arg"): morphemes_set,
    ("Processor.bulk_process", "arg"): processors_bulk,
    ("LangIDProcessor.__init__", "lang_subset"): lambda lab, S: L.LangIDProcessor(
        lab["processors"]["langid"].bundle_path, False, S(["en", "fr"])).lang_subset,
    ("LangIDProcessor.identify_many", "arg"): lambda lab, S: lab["processors"][
        "langid"].identify_many(S([text(1), "Bonjour tout le monde"])),
    ("NERProcessor.tag", "tokens"): lambda lab, S: lab["processors"]["ner"].tag(S(WORDS)),
    ("SentimentProcessor.classify", "tokens"): lambda lab, S: lab["processors"][
        "sentiment"].classify(S(WORDS)),
    ("SentimentProcessor.classify_many", "sentences"): lambda lab, S: lab["processors"][
        "sentiment"].classify_many(S([S(WORDS), S(WORDS[:3])])),
    ("ConstituencyProcessor.parse", "words"): lambda lab, S: lab["processors"][
        "constituency"].parse(S(WORDS), TAGS),
    ("ConstituencyProcessor.parse", "tags"): lambda lab, S: lab["processors"][
        "constituency"].parse(WORDS, S(TAGS)),
    ("ConstituencyProcessor.parse_many", "sentences"): lambda lab, S: lab["processors"][
        "constituency"].parse_many(S([S(WORDS), S(WORDS[:3])]), [TAGS, TAGS[:3]]),
    ("ConstituencyProcessor.parse_many", "tags"): lambda lab, S: lab["processors"][
        "constituency"].parse_many([WORDS, WORDS[:3]], S([S(TAGS), S(TAGS[:3])])),
    ("MorphSegProcessor.segment_many", "words"): lambda lab, S: lab["processors"][
        "morphseg"].segment_many(S(WORDS)),
    ("Pipeline.__init__", "processors"): lambda lab, S: L.Pipeline(
        "en", S(["tokenize", "pos"]), model_dir=lab["root"]).processors,
    ("Pipeline.__init__", "langid_lang_subset"): lambda lab, S: L.Pipeline(
        "en", "langid", model_dir=lab["root"], langid_lang_subset=S(["en", "fr"]))
    .processors[0].lang_subset,
    **{("Pipeline." + method, "arg"): pipeline_input(method)
       for method in ("process", "__call__", "bulk_process", "process_many")},
}


def case_name(key) -> str:
    return f"{key[0]} {key[1]}"


CASES = {case_name(key): call for key, call in ARGUMENTS.items()}


# ---------------------------------------------------------------------------

def plain(result):
    """`result` in values that compare: documents as their dict form."""
    if isinstance(result, (list, tuple)):
        return [plain(item) for item in result]
    if isinstance(result, dict):
        return {key: plain(item) for key, item in result.items()}
    if isinstance(result, L.Document):
        return result.to_dict()
    if isinstance(result, L.CorefMention):
        return (result.sentence, result.start_word, result.end_word)
    if isinstance(result, (L.ConstituencyTree, L.Processor)):
        return repr(result)
    if isinstance(result, float):
        return round(result, 5)
    return result


def run(lab, mode: str, call) -> dict:
    walker = CountingWalker()
    if mode == "getitem":
        def at_middle():
            walker.walk(gc.get_objects())
            gc.collect()
    elif mode == "handler":
        def at_middle():
            # Until a handler has walked (its timer may be late on a busy
            # machine).
            walks, deadline = walker.walks, time.monotonic() + 5
            while walker.walks == walks and time.monotonic() < deadline:
                pass
    else:
        def at_middle():
            pass

    def made(items):
        return Lazy(items, at_middle)

    runner = {"getitem": lambda c, a, w: c(*a), "handler": run_with_handler,
              "gc.callbacks": run_with_callback, "finalizer": run_with_finalizer}[mode]
    expected = call(lab, list)
    walker.start()
    try:
        result = runner(call, (lab, made), walker)
    except BaseException as error:  # noqa: BLE001 - reported
        return {"error": f"{type(error).__name__}: {error}", "inside": walker.inside,
                "walks": walker.walks}
    parts = result if isinstance(result, Several) else [result]
    return {"inside": walker.inside, "walks": walker.walks, "partial": walker.check(*parts),
            "same": plain(result) == plain(expected)}


def main() -> None:
    models, package, mode, *cases = sys.argv[1:]
    lab = open_lab(models, package)
    lab.update(root=models, package=package)
    for case in cases:
        print(json.dumps({"case": case}), flush=True)
        print(json.dumps({"case": case, "done": run(lab, mode, CASES[case])}), flush=True)

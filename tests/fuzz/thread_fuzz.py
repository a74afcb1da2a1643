#!/usr/bin/env python3
"""Thread fuzzer: a document shared with a running computing call. For each
target (every processor of the lab, the MWT processor with two models that
expand what they are given, so that its run rebuilds the document's
storage, and the pipeline), a round runs the target's process(doc) on one
thread while other threads, starting at random moments of it, use the same
document: readers (every property of Document, Sentence, Token, Word and
Span, iteration and indexing of every view, iterators made before the call,
to_dict, to_conll, repr, str and format), writers (every setter, and
rebuild_entities) and a second computing call given it (the same processor's
process and bulk_process, the pipeline's call with it and with a list
holding it, bulk_process and process_many). Each round runs in a forked child
with a time and a memory limit.

The other direction (--direction reads, or every other round with the
default "both"): reads in progress met by runs and writes. One kind of read
(READS: the dictionary and text forms, getters that build lists) is done
again and again by one to three threads while one to three others start
the target's runs and writes on the same document; the reads' collections
(a low threshold) run a gc.callbacks entry and a finalizer that sleep,
spin past the switch interval or wait for a run or write to be tried, so
that the interpreter lock goes in the middle of a read. The runs and writes
done are logged in order and done again on a copy afterwards: each read
must give the document as it was at one moment of its call (pre: before
the runs and writes logged meanwhile; post: after one of them, or after
one that had finished but was not logged yet), never a mix (finding
"mix").

    python3 tests/fuzz/thread_fuzz.py [--rounds N] [--seed S] [--workers W]
    python3 tests/fuzz/thread_fuzz.py --targets mwt-seq2seq,pos --rounds 50
    python3 tests/fuzz/thread_fuzz.py --direction reads --rounds 5200  # 200 per kind of read
    python3 tests/fuzz/thread_fuzz.py --malloc-debug --rounds 100  # PYTHONMALLOC=debug
    python3 tests/fuzz/thread_fuzz.py --replay OUT/findings/NAME [--tries 5]

Outcome of each access: in use (RuntimeError "the document is in use by a
call on another thread"; `==` and `hash()` of handles too, as every other
use of a document in use), done (it returned), ordinary (another exception that the same access raises
again once the round is over, on the quiet document: today's result, such
as a word handle past a sentence's end), or other (an exception that it
does not raise then). A round's findings: other (per access), identity
(`==` or `hash()` raised anything else), main (the target's own call failed otherwise
than with "in use", and does not fail so again on the document the threads
left; a model's refusal of its input after writers wrote is ordinary),
after (reading the document back once every thread is
done failed), crash (a signal: SIGSEGV, SIGABRT, ...), hang, oom. Each
distinct finding (target, outcome, access) is minimised (fewer threads,
fewer kinds of access, that still give it in one of --tries rounds) and
saved under OUT/findings/ with finding.json and repro.py.
"""

from __future__ import annotations

import argparse
import collections
import fnmatch
import json
import os
import random
import shutil
import sys
import threading
import time
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
if str(ROOT / "tests") not in sys.path:
    sys.path.insert(1, str(ROOT / "tests"))

from fuzz_children import (Ended, abnormal_end, exception_report, last_report,  # noqa: E402
                           print_counts, write_finding)
from fuzz_lab import (Lab, LabRunner, import_lab, lab_options, lab_paths,  # noqa: E402
                      measure_sizes, size_for, start_thread)
from model_fuzz import campaign_arguments, fuzzer_arguments, prepare  # noqa: E402
from fixtures.collections_inside import CollectionHooks  # noqa: E402

IN_USE = "the document is in use by a call on another thread"
# The largest document (lab_models.text(n): 2n sentences): reading one back
# whole at the round's end takes seconds per ten thousand sentences, and a
# cheap processor's second of work is a far larger document.
MAX_SIZE = 6000
# The largest document of a round of reads, each of which reads it whole
# at every collection's pause.
MAX_READ_SIZE = 300
FINDINGS = ("other", "identity", "mix", "main", "after", "crash", "hang", "oom", "fuzzer_error")
# Each target's row in the lab (fuzz_lab: lab_models.ROWS and the expanding MWT models).
TARGETS = {name: f"{name}.process" for name in (
    "langid", "tokenize", "pos", "lemma", "depparse", "ner", "sentiment", "constituency",
    "morphseg", "coref")}
TARGETS.update({"mwt": "mwt.process", "mwt-seq2seq": "mwt-seq2seq.process",
                "mwt-dictionary": "mwt-dictionary.process",
                "pipeline": "Pipeline.process-document"})


# ---------------------------------------------------------------------------
# Accesses: name -> (kind of handle, what it does). A handle is one of the
# document's objects taken before the call; `value` is drawn for writers.

def view_accesses(name: str, get) -> dict:
    """Reading a sequence view `get(handle)` in every way."""
    return {
        f"len({name})": lambda h, v: len(get(h)),
        f"{name}[0]": lambda h, v: get(h)[0] if len(get(h)) else None,
        f"{name}[-1]": lambda h, v: get(h)[-1] if len(get(h)) else None,
        f"list({name})": lambda h, v: list(get(h)),
        f"reversed({name})": lambda h, v: list(reversed(get(h))),
        f"in {name}": lambda h, v: get(h)[0] in get(h) if len(get(h)) else None,
        f"repr({name})": lambda h, v: repr(get(h)),
    }


def property_reads(L, cls) -> dict:
    """Every property of a class, read (a tree as its text)."""
    reads = {}
    for attribute in dir(cls):
        if isinstance(getattr(cls, attribute, None), property):
            reads[f"{cls.__name__}.{attribute}"] = (
                lambda h, v, a=attribute: str(getattr(h, a)) if a == "constituency"
                else getattr(h, a))
    return reads


def property_writes(L, cls) -> dict:
    """Every setter of a class (the value comes from draw_value)."""
    writes = {}
    for attribute in dir(cls):
        prop = getattr(cls, attribute, None)
        if isinstance(prop, property) and prop.fset is not None:
            writes[f"{cls.__name__}.{attribute}="] = (
                lambda h, v, a=attribute: setattr(h, a, v))
    return writes


def build_accesses(L) -> dict[str, tuple[str, str, object]]:
    """name -> (handle kind, access class, function(handle, value))."""
    table: dict[str, tuple[str, str, object]] = {}

    def add(kind: str, klass: str, functions: dict) -> None:
        for name, function in functions.items():
            table[name] = (kind, klass, function)

    for cls, kind in ((L.Document, "document"), (L.Sentence, "sentence"), (L.Token, "token"),
                      (L.Word, "word"), (L.Span, "span")):
        add(kind, "reader", property_reads(L, cls))
        add(kind, "writer", property_writes(L, cls))
        add(kind, "identity", {f"{cls.__name__}==": lambda h, v: h == h,
                               f"hash({cls.__name__})": lambda h, v: hash(h)})
        methods = {"to_dict": lambda h, v: h.to_dict(), "repr": lambda h, v: repr(h)}
        if kind in ("document", "sentence"):
            methods.update({"to_conll": lambda h, v: h.to_conll(), "str": lambda h, v: str(h),
                            "format": lambda h, v: format(h, "c")})
        add(kind, "reader", {f"{cls.__name__}.{m}()": f for m, f in methods.items()})
    add("document", "reader", {
        "Document.byte_offset()": lambda h, v: h.byte_offset(0),
        "Document.iter_words()": lambda h, v: list(h.iter_words()),
        "Document.iter_tokens()": lambda h, v: list(h.iter_tokens()),
        **view_accesses("Document.sentences", lambda h: h.sentences),
        **view_accesses("Document.ents", lambda h: h.ents)})
    add("document", "writer", {"Document.rebuild_entities()": lambda h, v: h.rebuild_entities()})
    add("sentence", "reader", {
        "Sentence.get_roots()": lambda h, v: h.get_roots(),
        **view_accesses("Sentence.tokens", lambda h: h.tokens),
        **view_accesses("Sentence.words", lambda h: h.words),
        **view_accesses("Sentence.all_words", lambda h: h.all_words),
        **view_accesses("Sentence.empty_words", lambda h: h.empty_words),
        **view_accesses("Sentence.ents", lambda h: h.ents)})
    add("token", "reader", {"Token.is_mwt()": lambda h, v: h.is_mwt(),
                            **view_accesses("Token.words", lambda h: h.words)})
    add("span", "reader", {"Span.pretty_print()": lambda h, v: h.pretty_print(),
                           **view_accesses("Span.words", lambda h: h.words),
                           **view_accesses("Span.tokens", lambda h: h.tokens)})
    # Views and iterators taken before the call.
    add("view", "reader", {"view[0]": lambda h, v: h[0] if len(h) else None,
                           "len(view)": lambda h, v: len(h), "list(view)": lambda h, v: list(h),
                           "repr(view)": lambda h, v: repr(h)})
    add("iterator", "reader", {"next(iterator)": lambda h, v: next(h, None)})
    # A second computing call given the document.
    add("document", "computing", {
        "process(doc)": lambda h, v: v[0].process(h),
        "bulk_process([doc])": lambda h, v: v[0].bulk_process([h]),
        "pipeline.process(doc)": lambda h, v: v[1].process(h),
        "pipeline([doc])": lambda h, v: v[1]([h]),
        "pipeline.bulk_process([doc])": lambda h, v: v[1].bulk_process([h]),
        "pipeline.process_many([doc])": lambda h, v: v[1].process_many([h])})
    return table


def draw_value(L, name: str, klass: str, handle, rng: random.Random, objects: dict):
    """The value an access passes: for a setter one that it takes on a
    quiet document, for a computing call the processor and the pipeline."""
    if klass == "computing":
        return objects["computing"]
    if klass != "writer" or not name.endswith("="):
        return None
    attribute = name[name.index(".") + 1:-1]
    text = rng.choice(["x", "Lovelace", "", "a" * rng.randint(1, 300), "\u00e9t\u00e9"])
    if attribute == "lang":
        return rng.choice(["en", "fr", None])
    if attribute == "coref":
        return rng.choice([[], [L.CorefChain(0, [L.CorefMention(0, 0, 1)], "x")]])
    if attribute == "sentiment":
        return rng.randint(0, 2)
    if attribute == "constituency":
        return rng.choice([None, L.ConstituencyTree("ROOT", [L.ConstituencyTree("x")])])
    if attribute == "head":
        # The handle's sentence's length, read before the call.
        return rng.randint(0, objects["sentence_lengths"].get(id(handle), 0))
    if attribute in ("multi_ner", "morphemes"):
        return [rng.choice(["O", "B-PER", "ab"]) for _ in range(rng.randint(0, 3))]
    if attribute == "manual_expansion":
        return rng.random() < 0.5
    if attribute in ("spaces_before", "spaces_after"):
        return rng.choice([" ", "", "\n", "  "])
    if attribute in ("misc", "lemma", "upos", "pos", "xpos", "feats", "deprel", "deps", "ner"):
        return rng.choice([None, text, "SpaceAfter=No", "Number=Sing", "B-PER", "nsubj"])
    return text or "y"


# ---------------------------------------------------------------------------
# The other direction: reads in progress, met by runs and writes. A read
# lets the interpreter lock go in its middle (garbage collections inside it
# run a gc.callbacks entry and finalizers that sleep, spin past the switch
# interval or wait for a run or write to be tried), while other threads
# start runs of the target and writes on the same document. Every read must
# give the document as it was at one moment of its call: its form before or
# after each whole run and write, never a mix.

def chain_form(chain) -> tuple:
    return (chain.index, chain.representative_text, chain.representative_index,
            tuple((m.sentence, m.start_word, m.end_word) for m in chain.mentions))


def tree_form(tree) -> tuple | None:
    if tree is None:
        return None
    return (str(tree), tuple(str(child) for child in tree.children), tuple(tree.leaf_labels()))


def same(value):
    return value


# Reads: name -> (handle kind, the read, its result as plain data). The
# forms never read the document again (handles in a result become counts).
READS = {
    "Document.to_dict()": ("document", lambda h: h.to_dict(), same),
    "repr(Document)": ("document", repr, same),
    "str(Document)": ("document", str, same),
    "format(Document)": ("document", lambda h: format(h, ""), same),
    "Sentence.to_dict()": ("sentence", lambda h: h.to_dict(), same),
    "repr(Sentence)": ("sentence", repr, same),
    "str(Sentence)": ("sentence", str, same),
    "format(Sentence)": ("sentence", lambda h: format(h, ""), same),
    "Token.to_dict()": ("token", lambda h: h.to_dict(), same),
    "repr(Token)": ("token", repr, same),
    "str(Token)": ("token", str, same),
    "Word.to_dict()": ("word", lambda h: h.to_dict(), same),
    "repr(Word)": ("word", repr, same),
    "str(Word)": ("word", str, same),
    "Span.to_dict()": ("span", lambda h: h.to_dict(), same),
    "repr(Span)": ("span", repr, same),
    "Sentence.dependencies": ("sentence", lambda h: h.dependencies,
                              lambda deps: [relation for _, relation, _ in deps]),
    "Sentence.get_roots()": ("sentence", lambda h: h.get_roots(), len),
    "Sentence.comments": ("sentence", lambda h: h.comments, same),
    "Sentence.constituency": ("sentence", lambda h: h.constituency, tree_form),
    "Document.coref": ("document", lambda h: h.coref,
                       lambda chains: [chain_form(c) for c in chains]),
    "Word.coref_chains": ("word", lambda h: h.coref_chains,
                          lambda attachments: [(a.chain.index, a.is_start, a.is_end,
                                                a.is_representative, chain_form(a.chain))
                                               for a in attachments]),
    "Word.morphemes": ("word", lambda h: h.morphemes, same),
    "Token.multi_ner": ("token", lambda h: h.multi_ner, same),
    "Word.misc": ("word", lambda h: h.misc, same),
    "Token.misc": ("token", lambda h: h.misc, same),
}


def mutations(L, target: str) -> dict:
    """name -> (handle kind, mutate(handle, value, objects)): the runs that
    may meet a read (the target's process and bulk_process, for the pipeline
    its runs) and writes, each with a value fixed by the round."""
    runs = {"process(doc)": ("document", lambda h, v, o: o["processor"].process(h)),
            "bulk_process([doc])": ("document", lambda h, v, o: o["processor"].bulk_process([h]))}
    if target == "pipeline":
        runs = {"pipeline.process(doc)": ("document", lambda h, v, o: o["pipeline"].process(h)),
                "pipeline([doc])": ("document", lambda h, v, o: o["pipeline"]([h])),
                "pipeline.bulk_process([doc])": (
                    "document", lambda h, v, o: o["pipeline"].bulk_process([h]))}
    writes = {name: (kind, lambda h, v, o, a=name[name.index(".") + 1:-1]: setattr(h, a, v))
              for name, kind in [("Word.lemma=", "word"), ("Word.feats=", "word"),
                                 ("Word.misc=", "word"), ("Word.morphemes=", "word"),
                                 ("Word.head=", "word"), ("Token.misc=", "token"),
                                 ("Token.ner=", "token"), ("Token.multi_ner=", "token"),
                                 ("Sentence.sentiment=", "sentence"),
                                 ("Sentence.constituency=", "sentence"),
                                 ("Document.coref=", "document")]}
    writes["Document.rebuild_entities()"] = ("document", lambda h, v, o: h.rebuild_entities())
    return {**runs, **writes}


def mutation_value(L, name: str, rng: random.Random):
    """The value a write passes, rebuilt from the round's seed (the replay
    makes the same)."""
    attribute = name[name.index(".") + 1:-1] if name.endswith("=") else ""
    if attribute == "coref":
        k = rng.randint(0, 2)
        return [L.CorefChain(i, [L.CorefMention(0, 0, 1 + i), L.CorefMention(0, 1, 2)], f"c{k}{i}")
                for i in range(k + 1)]
    if attribute == "constituency":
        return L.ConstituencyTree("ROOT", [L.ConstituencyTree(f"X{rng.randint(0, 9)}",
                                                              [L.ConstituencyTree("w")])])
    if attribute == "head":
        return rng.randint(0, 1)
    if attribute == "sentiment":
        return rng.randint(0, 2)
    if attribute in ("morphemes", "multi_ner"):
        return [rng.choice(["O", "B-PER", "ab", "S-LOC"]) for _ in range(rng.randint(0, 3))]
    if attribute == "ner":
        return rng.choice(["O", "S-PER", "B-LOC", "E-LOC"])
    return rng.choice([None, "x", "Number=Sing", "Fuzz=Yes", "a" * rng.randint(1, 40)])


class Hooks:
    """What a read's garbage collections run: a gc.callbacks entry and the
    finalizer of a reference cycle (which plants the next one), both acting
    in threads that are reading: sleep a random short time, spin past the
    switch interval, or wait (briefly) for a run or write to be tried."""

    # The time one read may spend in them.
    BUDGET = 0.05

    def __init__(self, rng: random.Random, tried: threading.Event):
        self.rng, self.tried = rng, tried
        self.reading = threading.local()

    def start_read(self) -> None:
        self.reading.budget = self.BUDGET
        self.reading.now = True

    def act(self) -> None:
        if not getattr(self.reading, "now", False) or self.reading.budget <= 0:
            return
        draw = self.rng.random()
        if draw < 0.3:
            return
        started = time.perf_counter()
        if draw < 0.6:
            time.sleep(self.rng.choice([0, 0.0001, 0.001, 0.003]))
        elif draw < 0.8:
            until = started + self.rng.uniform(0.001, 0.008)
            while time.perf_counter() < until:
                pass
        else:
            self.tried.clear()
            self.tried.wait(0.02)
        self.reading.budget -= time.perf_counter() - started

    def install(self, threshold: int) -> None:
        self.collections = CollectionHooks(self.act, threshold=threshold).__enter__()

    def remove(self) -> None:
        self.collections.__exit__(None, None, None)


def read_round_document(objects: dict, rnd: Round):
    """The target's document of size n, with something for every read: one
    with text alone (the tokenizer's, the language identifier's and the
    pipeline's, whose runs leave it unchanged) tokenized first; entities and
    coreference chains set where it has none."""
    L = objects["module"]
    function, args = objects["lab"].make(objects, TARGETS[rnd.target], rnd.n)
    doc = args[0]
    if not len(doc.sentences):
        doc = objects["prerequisites"]["pos"](doc.text)
    if not len(doc.ents):
        for sentence in list(doc.sentences)[:3]:
            for i, token in enumerate(sentence.tokens):
                token.ner = "S-PER" if i % 3 == 0 else "O"
        doc.rebuild_entities()
    if not doc.coref and len(doc.sentences) and len(doc.sentences[0].words) >= 3:
        doc.coref = [L.CorefChain(0, [L.CorefMention(0, 0, 1), L.CorefMention(0, 2, 3)], "fuzz")]
    return function.__self__, doc


def run_read_round(lab: Lab, rnd: Round, report) -> dict:
    """A round of reads met by runs and writes; the outcome of every access
    and the reads whose result is no state of the document (mix). The
    objects and the document are made, and the reads replayed, off the
    clock of the time limit."""
    report({"stage": "inputs", "clock": "off"})
    objects = lab.open()
    objects["lab"] = lab
    L = objects["module"]
    processor, doc = read_round_document(objects, rnd)
    shared = {"processor": processor, "pipeline": objects["pipeline"]}
    kind, read, form = READS[rnd.reader]
    muts = mutations(L, rnd.target)
    handles = handles_of(L, doc, random.Random(rnd.seed))
    log: list[tuple] = []  # (mutation, handle index, value seed, outcome): in the order done
    log_lock = threading.Lock()
    tried = threading.Event()
    done = threading.Event()
    records: list[tuple] = []  # (handle index, n before, n after, outcome, form or report)
    counts: dict = collections.defaultdict(collections.Counter)
    failures: list[str] = []
    hooks = Hooks(random.Random(rnd.seed + 1), tried)

    def reader(plan: dict) -> None:
        rng = random.Random(plan["seed"])
        try:
            while not done.is_set() and handles[kind]:
                index = rng.randrange(len(handles[kind]))
                spare = ([[] for _ in range(100)], [{} for _ in range(100)]) \
                    if rng.random() < 0.5 else None
                before = len(log)
                hooks.start_read()
                try:
                    value = read(handles[kind][index])
                    hooks.reading.now = False
                    outcome, result = "done", form(value)
                except BaseException as error:  # noqa: BLE001 - every outcome is recorded
                    hooks.reading.now = False
                    if type(error) is RuntimeError and str(error) == IN_USE:
                        outcome, result = "in_use", None
                    else:
                        outcome, result = "raised", exception_report(error)
                del spare
                records.append((index, before, len(log), outcome, result))
                if rng.random() < 0.7:
                    # Room for the runs and writes between reads.
                    time.sleep(rng.choice([0, 0.0005, 0.002, 0.005]))
        except BaseException as error:  # noqa: BLE001 - the fuzzer's own error
            failures.append(f"reader: {type(error).__name__}: {error}")

    def mutator(plan: dict) -> None:
        rng = random.Random(plan["seed"])
        try:
            while not done.is_set() and len(log) < rnd.budget:
                name = rng.choice(plan["accesses"])
                mkind, mutate = muts[name]
                if not handles[mkind]:
                    time.sleep(0.001)
                    continue
                index = rng.randrange(len(handles[mkind]))
                value_seed = rng.randrange(1 << 30)
                value = mutation_value(L, name, random.Random(value_seed))
                with log_lock:
                    try:
                        mutate(handles[mkind][index], value, shared)
                        outcome = "done"
                    except BaseException as error:  # noqa: BLE001 - every outcome is recorded
                        outcome = ("in_use" if type(error) is RuntimeError
                                   and str(error) == IN_USE else type(error).__name__)
                    if outcome != "in_use":
                        log.append((name, index, value_seed, outcome))
                counts["mutation"][outcome if outcome in ("in_use", "done") else "raised"] += 1
                tried.set()
                time.sleep(rng.choice([0, 0.0002, 0.001, 0.005]))
        except BaseException as error:  # noqa: BLE001 - the fuzzer's own error
            failures.append(f"mutator: {type(error).__name__}: {error}")

    report({"stage": "reads", "threads": len(rnd.threads), "clock": "on"})
    hooks.install(rnd.threshold)
    threads = [start_thread(reader if plan["role"] == "reader" else mutator, plan)
               for plan in rnd.threads]
    time.sleep(rnd.seconds)
    done.set()
    for thread in threads:
        thread.join()
    hooks.remove()

    # The replay: the same document again, the logged runs and writes done
    # on it in order, and the read's form after each prefix that a read
    # may have seen. A read's result is the document at one moment of its
    # call (where the module took the hold, which may come after the
    # interpreter lock went in the call's own start, as where format()
    # makes its bound method): from the writes logged before the call
    # to those logged after it, and the one that may have finished
    # without being logged yet.
    report({"stage": "replay", "mutations": len(log), "clock": "off"})

    def moments(before: int, after: int) -> range:
        return range(before, min(max(after, before + 1), len(log)) + 1)

    processor2, replay = read_round_document(objects, rnd)
    shared2 = {"processor": processor2, "pipeline": objects["pipeline"]}
    handles2 = handles_of(L, replay, random.Random(rnd.seed))
    wanted: dict[int, set] = collections.defaultdict(set)
    for index, before, after, outcome, _ in records:
        if outcome != "in_use":
            for k in moments(before, after):
                wanted[k].add(index)
    forms: dict[tuple, tuple] = {}
    replay_errors: list[str] = []
    for k in range(len(log) + 1):
        for index in wanted.get(k, ()):
            try:
                forms[(k, index)] = ("done", form(read(handles2[kind][index])))
            except BaseException as error:  # noqa: BLE001
                forms[(k, index)] = ("raised", type(error).__name__)
        if k < len(log):
            name, index, value_seed, outcome = log[k]
            mkind, mutate = muts[name]
            try:
                mutate(handles2[mkind][index], mutation_value(L, name, random.Random(value_seed)),
                       shared2)
                again = "done"
            except BaseException as error:  # noqa: BLE001
                again = type(error).__name__
            if again != outcome:
                replay_errors.append(f"{name}: {outcome} in the round, {again} again")

    findings = {}
    for index, before, after, outcome, result in records:
        if outcome == "in_use":
            counts["read"]["in_use"] += 1
            continue
        seen = [forms[(k, index)] for k in moments(before, after)]
        if outcome == "done":
            if ("done", result) == seen[0]:
                verdict = "pre"
            elif ("done", result) in seen:
                verdict = "post"
            else:
                verdict = "mixed"
                findings.setdefault(("mix", rnd.reader), {
                    "outcome": "mix", "access": rnd.reader, "type": "mix",
                    "message": f"read {repr(result)[:300]} from {before} to {after} of "
                               f"{len(log)} runs and writes ({log[max(0, before - 1):after + 1]}); "
                               f"the document was {repr(seen[0][1])[:300]}"})
        else:
            if any(s == ("raised", result["type"]) for s in seen):
                verdict = "ordinary"
            else:
                verdict = "raised"
                findings.setdefault(("other", result["type"]),
                                    {**result, "access": rnd.reader, "outcome": "other"})
        counts["read"][verdict] += 1
    out = {"main": "done", "counts": {k: dict(v) for k, v in counts.items()},
           "failures": failures + [f"replay: {e}" for e in replay_errors],
           "findings": list(findings.values()), "mutations": len(log)}
    try:
        read_back_all(doc)
    except BaseException as error:  # noqa: BLE001
        out["after_error"] = exception_report(error)
    return out


def read_back_all(doc) -> None:
    from fuzz_targets import read_back

    read_back(doc)
    for sentence in doc.sentences:
        sentence.to_conll()


def fixed_read_round(reader: str, target: str, n: int, seed: int) -> dict:
    """A round of reads with every kind of run and write (for the tests):
    two readers and two mutators, as a dict for reproduce()."""
    names = sorted(mutations(None, target))
    runs = [name for name in names if not name.endswith("=") and "rebuild" not in name]
    writes = [name for name in names if name not in runs]
    threads = [{"role": "reader", "accesses": [reader], "start": 0.0, "seed": seed + i}
               for i in range(2)]
    threads += [{"role": "mutator", "accesses": runs + writes[i::2], "start": 0.0,
                 "seed": seed + 2 + i} for i in range(2)]
    return {"index": 0, "target": target, "n": n, "threads": threads, "seconds": 0.6,
            "seed": seed, "reader": reader, "threshold": 1, "budget": 12}


def draw_read_round(seed: int, index: int, targets: list[str], sizes: dict,
                    reads: list[str]) -> Round:
    """A round of one kind of read (`reads` in turn) against a target's
    runs and writes: one to three readers, one to three mutators."""
    rng = random.Random(f"reads/{seed}/{index}")
    reader = reads[index % len(reads)]
    target = rng.choice(targets)
    names = sorted(mutations(None, target))
    runs = [n for n in names if not n.endswith("=") and n != "Document.rebuild_entities()"]
    threads = [{"role": "reader", "accesses": [reader], "start": 0.0,
                "seed": rng.randrange(1 << 30)} for _ in range(rng.randint(1, 3))]
    for _ in range(rng.randint(1, 3)):
        chosen = set(rng.sample(names, rng.randint(1, 5))) | {rng.choice(runs)}
        threads.append({"role": "mutator", "accesses": sorted(chosen), "start": 0.0,
                        "seed": rng.randrange(1 << 30)})
    # Runs of 5 to 100 ms, so that several meet the reads of a round.
    seconds = 0.005 * 20 ** rng.random()
    n = min(size_for(sizes[TARGETS[target]], seconds), MAX_READ_SIZE)
    return Round(index, target, n, threads, round(rng.uniform(0.3, 1.2), 3),
                 rng.randrange(1 << 30), reader=reader, threshold=rng.choice([1, 1, 2, 5, 20]),
                 budget=rng.choice([4, 8, 16]))


# ---------------------------------------------------------------------------
# Rounds.

@dataclass
class Round:
    index: int
    target: str
    n: int
    threads: list  # each {"accesses": [names], "start": share of the call's length, "seed": int}
    seconds: float = 0.2  # the call's length that n was drawn for (reads: the round's)
    seed: int = 0
    # A round of reads met by runs and writes: the kind of read (READS), the
    # collection threshold meanwhile, and how many runs and writes at most.
    # Its threads' plans have a "role", "reader" or "mutator".
    reader: str = ""
    threshold: int = 1
    budget: int = 8

    def describe(self) -> str:
        if self.reader:
            roles = collections.Counter(t["role"] for t in self.threads)
            writes = sorted({a for t in self.threads if t["role"] == "mutator"
                             for a in t["accesses"]})
            return (f"{self.reader} against {self.target} n={self.n}: {roles['reader']} readers, "
                    f"{roles['mutator']} mutators ({', '.join(writes)})")
        parts = [f"{len(t['accesses'])} accesses from {t['start']:.2f}" for t in self.threads]
        return f"{self.target} n={self.n}: " + "; ".join(parts)


def draw_round(seed: int, index: int, targets: list[str], sizes: dict,
               accesses: dict) -> Round:
    rng = random.Random(f"thread/{seed}/{index}")
    target = targets[index % len(targets)]
    seconds = 0.05 * (1.0 / 0.05) ** rng.random()
    # The pipeline's calls only where it is the target: given a document
    # sized for another processor, a run of every processor takes far
    # longer than the call it meets.
    names = sorted(name for name in accesses
                   if target == "pipeline" or not name.startswith("pipeline"))
    classes = collections.defaultdict(list)
    for name in names:
        classes[accesses[name][1]].append(name)
    threads = []
    for _ in range(rng.randint(1, 4)):
        mix = rng.choice(["reader", "writer", "computing", "all", "all"])
        pool = names if mix == "all" else classes[mix] + rng.sample(names, 3)
        chosen = sorted(set(rng.sample(pool, min(len(pool), rng.randint(1, 12)))))
        threads.append({"accesses": chosen, "start": rng.choice([0.0, rng.random() * 1.2]),
                        "seed": rng.randrange(1 << 30)})
    n = min(size_for(sizes[TARGETS[target]], seconds), MAX_SIZE)
    return Round(index, target, n, threads, round(seconds, 4), rng.randrange(1 << 30))


def handles_of(L, doc, rng: random.Random) -> dict[str, list]:
    """Handles of every kind, taken from the document before the call (a
    few of each, the last ones among them)."""
    def pick(items):
        items = list(items)
        if len(items) <= 4:
            return items
        return [items[0], items[-1], *rng.sample(items, 2)]

    sentences = pick(doc.sentences)
    tokens = pick(t for s in sentences for t in s.tokens)
    words = pick(w for s in sentences for w in s.all_words)
    spans = pick(doc.ents)
    views = [doc.sentences, doc.ents] + [v for s in sentences[:2] for v in (
        s.tokens, s.words, s.all_words, s.empty_words, s.ents)] + [t.words for t in tokens[:2]]
    iterators = [iter(view) for view in views] + [doc.iter_words(), doc.iter_tokens()]
    return {"document": [doc], "sentence": sentences, "token": tokens, "word": words,
            "span": spans, "view": views, "iterator": iterators}


class Accessor:
    """A thread that, from `start` seconds on, does its accesses in random
    order until the call is over (and once more); records each outcome."""

    def __init__(self, L, plan: dict, accesses: dict, handles: dict, objects: dict):
        self.L, self.plan, self.accesses = L, plan, accesses
        self.handles, self.objects = handles, objects
        self.rng = random.Random(plan["seed"])
        self.log: list[tuple] = []  # (access, handle index, value, outcome, report)
        self.failure: str | None = None  # the fuzzer's own error, which ended the thread

    def run(self, started: float, start: float, done: threading.Event) -> None:
        try:
            while time.monotonic() < started + start and not done.is_set():
                time.sleep(0.001)
            last = False
            while True:
                self.once()
                if last:
                    return
                last = done.is_set()
        except BaseException as error:  # noqa: BLE001 - reported as the fuzzer's error
            self.failure = f"{type(error).__name__}: {error}"

    def once(self) -> None:
        name = self.rng.choice(self.plan["accesses"])
        kind, klass, function = self.accesses[name]
        handles = self.handles[kind]
        if not handles:
            return
        index = self.rng.randrange(len(handles))
        handle = handles[index]
        value = draw_value(self.L, name, klass, handle, self.rng, self.objects)
        try:
            function(handle, value)
            self.log.append((name, index, value, "done", None))
        except BaseException as error:  # noqa: BLE001 - every outcome is recorded
            if type(error) is RuntimeError and str(error) == IN_USE:
                self.log.append((name, index, value, "in_use", None))
            else:
                self.log.append((name, index, value, "raised", exception_report(error)))
        if self.rng.random() < 0.1:
            # Now and then a pause, which lets the other threads in.
            time.sleep(0.0005)


def run_round(lab: Lab, rnd: Round, report) -> dict:
    """Runs a round; returns the outcomes of its accesses and findings."""
    from fuzz_targets import read_back

    if rnd.reader:
        return run_read_round(lab, rnd, report)
    # The time limit bounds the call and the accesses; the objects and the
    # document are made, and the outcomes checked, off its clock
    # (fuzz_children).
    report({"stage": "inputs", "clock": "off"})
    objects = lab.open()
    L = objects["module"]
    function, args = lab.make(objects, TARGETS[rnd.target], rnd.n)
    doc = args[0]
    processor = function.__self__
    pipeline = objects["pipeline"]
    accesses = build_accesses(L)
    rng = random.Random(rnd.seed)
    handles = handles_of(L, doc, rng)
    shared = {"computing": (processor, pipeline),
              "sentence_lengths": {id(w): len(w.sent.words) for w in handles["word"]}}
    accessors = [Accessor(L, plan, accesses, handles, shared) for plan in rnd.threads]
    done = threading.Event()
    report({"stage": "call", "threads": len(accessors), "clock": "on"})
    started = time.monotonic()
    # The call's length is not known before it: the starts are shares of
    # the length the size was drawn for.
    threads = [start_thread(a.run, started, plan["start"] * rnd.seconds, done)
               for a, plan in zip(accessors, rnd.threads)]
    out: dict = {}
    try:
        function(*args)
        out["main"] = "done"
    except BaseException as error:  # noqa: BLE001
        if type(error) is RuntimeError and str(error) == IN_USE:
            out["main"] = "in_use"
        else:
            out["main"] = "raised"
            out["main_error"] = exception_report(error)
    out["seconds"] = time.monotonic() - started
    done.set()
    for thread in threads:
        thread.join()
    report({"stage": "check", "clock": "off"})

    # Once every thread is done: an access that raised is tried again on
    # the quiet document, where the same exception is today's result.
    counts: dict = collections.defaultdict(collections.Counter)
    others: dict = {}
    again: dict = {}  # (access, handle, value, class) -> outcome: each is tried once

    def quiet_outcome(name: str, kind: str, index: int, value, error: dict) -> str:
        key = (name, index, repr(value)[:200], error["type"])
        if key not in again:
            try:
                accesses[name][2](handles[kind][index], value)
                again[key] = "other"
            except BaseException as raised:  # noqa: BLE001
                again[key] = "ordinary" if type(raised).__name__ == error["type"] else "other"
        return again[key]

    if out["main"] == "raised":
        # The same: the call raises it on the document as the threads left
        # it, or a model's refusal of its input after writers changed it (a
        # writer that went before the call may have cleared a tag that a
        # later one set again).
        wrote = any(outcome == "done" and accesses[name][1] == "writer"
                    for accessor in accessors for name, _, _, outcome, _ in accessor.log)
        if wrote and "ModelBundleError" in out["main_error"]["mro"]:
            out["main"] = "ordinary"
        else:
            try:
                function(*args)
            except BaseException as raised:  # noqa: BLE001
                if type(raised).__name__ == out["main_error"]["type"]:
                    out["main"] = "ordinary"
    for accessor in accessors:
        for name, index, value, outcome, error in accessor.log:
            kind, klass, access = accesses[name]
            if outcome == "raised":
                if klass == "identity":
                    outcome = "identity"
                else:
                    outcome = quiet_outcome(name, kind, index, value, error)
                if outcome in ("other", "identity"):
                    others.setdefault((name, error["type"]), {**error, "access": name,
                                                              "outcome": outcome})
            counts[klass][outcome] += 1
    out["counts"] = {k: dict(v) for k, v in counts.items()}
    out["failures"] = [a.failure for a in accessors if a.failure]
    out["findings"] = list(others.values())
    try:
        read_back(doc)
        for sentence in doc.sentences:
            sentence.to_conll()
    except BaseException as error:  # noqa: BLE001
        out["after_error"] = exception_report(error)
    return out


@dataclass
class Result:
    round: Round
    outcome: str = "ok"
    findings: list = field(default_factory=list)  # [(outcome, access, detail)]
    stage: str = "started"
    out: dict = field(default_factory=dict)
    stderr: str = ""
    seconds: float = 0.0

    def signatures(self) -> set:
        return {(self.round.target, outcome, access) for outcome, access, _ in self.findings}


def classify(rnd: Round, ended: Ended, asan: bool) -> Result:
    result = Result(rnd, stderr=ended.stderr, seconds=ended.seconds)
    result.stage, done = last_report(ended)
    abnormal = abnormal_end(ended, result.stage, asan, finished=done is not None)
    if abnormal is not None:
        result.findings.append((abnormal[0], "", abnormal[1]))
    elif "fuzzer_error" in done:
        result.findings.append(("fuzzer_error", "", done["fuzzer_error"]))
    else:
        out = result.out = done["out"]
        for failure in out.get("failures", []):
            result.findings.append(("fuzzer_error", "accessor", failure))
        if out["main"] == "raised":
            e = out["main_error"]
            result.findings.append(("main", "process", f"{e['type']}: {e['message'][:200]}"))
        for f in out["findings"]:
            result.findings.append((f["outcome"], f["access"],
                                    f"{f['type']}: {f['message'][:200]}"))
        if "after_error" in out:
            e = out["after_error"]
            result.findings.append(("after", "read_back", f"{e['type']}: {e['message'][:200]}"))
    if result.findings:
        result.outcome = result.findings[0][0]
    return result


# ---------------------------------------------------------------------------
# Findings.

def simpler_rounds(rnd: Round):
    """Rounds to try in place of a finding's, simplest first: one thread
    alone (a round of reads: one reader and one mutator), then half of a
    thread's accesses."""
    if rnd.reader:
        readers = [t for t in rnd.threads if t["role"] == "reader"]
        mutators = [t for t in rnd.threads if t["role"] == "mutator"]
        if len(rnd.threads) > 2:
            for mutator in mutators:
                yield replace(rnd, threads=[readers[0], mutator])
    elif len(rnd.threads) > 1:
        for thread in rnd.threads:
            yield replace(rnd, threads=[thread])
    for i, thread in enumerate(rnd.threads):
        names = thread["accesses"]
        if len(names) > 1:
            half = len(names) // 2
            for part in (names[:half], names[half:]):
                yield replace(rnd, threads=rnd.threads[:i] + [{**thread, "accesses": part}]
                              + rnd.threads[i + 1:])


def minimise(runner: LabRunner, result: Result, signature: tuple, budget: int) -> Result:
    best, tried, improved = result, 0, True
    while improved and tried < budget:
        improved = False
        for candidate in simpler_rounds(best.round):
            tried += 1
            same = [r for r in runner.tries(candidate, runner.args.tries)
                    if signature in r.signatures()]
            if same:
                best, improved = same[0], True
                break
            if tried >= budget:
                break
    return best


REPRO = '''\
"""{title}

Found by tests/fuzz/thread_fuzz.py; runs the round in this process (the
models written first: it takes their directory and encoder package) and
prints its outcomes."""
import sys

sys.path[:0] = [{fuzz!r}]
import thread_fuzz

ROUND = {round}
sys.exit(thread_fuzz.reproduce(ROUND, {build!r}, {models!r}, {package!r}))
'''


def save_finding(out_dir: Path, number: int, signature: tuple, detail: str, first: Result,
                 minimal: Result, count: int, args, models: Path, package: Path) -> Path:
    target, outcome, access = signature
    name = f"{number:03d}-{target}-{outcome}-{access}".replace("/", "_").replace(" ", "_")
    info = {"target": target, "outcome": outcome, "access": access, "detail": detail,
            "count": count, "first": asdict(first.round), "round": asdict(minimal.round),
            "out": minimal.out, "stderr_tail": minimal.stderr[-4000:]}
    return write_finding(out_dir / "findings" / name[:120], info, REPRO.format(
        title=f"{outcome} {access}: {minimal.round.describe()}", fuzz=str(HERE),
        round=json.dumps(asdict(minimal.round)), build=str(args.build), models=str(models),
        package=str(package)))


def reproduce(rnd: dict, build: str, models: str, package: str, rounds: int = 1) -> int:
    """Runs a round `rounds` times in this process and prints the outcomes;
    1 when one of them has a finding (a crash ends the process)."""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    lab = Lab(import_lab(Path(build)), Path(models), Path(package))
    failed = False
    for _ in range(rounds):
        out = run_round(lab, Round(**rnd), lambda message: None)
        print(json.dumps(out, default=str), flush=True)
        failed = (failed or bool(out["findings"]) or bool(out["failures"])
                  or out["main"] == "raised" or "after_error" in out)
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# The campaign.

def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = fuzzer_arguments(__doc__)
    parser.add_argument("--rounds", type=int, default=None,
                        help="rounds in all, spread over the targets (default 20 per target)")
    parser.add_argument("--seed", type=int, default=0, help="seed (default 0)")
    parser.add_argument("--direction", choices=("runs", "reads", "both"), default="both",
                        help="runs: accesses while a run is in progress; reads: reads in "
                             "progress met by runs and writes (READS in turn); both: "
                             "alternately (default)")
    parser.add_argument("--reads", default="",
                        help="comma-separated patterns (fnmatch) of the reads of --direction "
                             "reads: " + ",".join(READS))
    parser.add_argument("--targets", default="",
                        help="comma-separated target patterns (fnmatch): " + ",".join(TARGETS))
    campaign_arguments(parser, "round", "", 4096, "threads-<time>")
    parser.add_argument("--malloc-debug", action="store_true",
                        help="run under PYTHONMALLOC=debug (re-executes the interpreter)")
    lab_options(parser, 10)
    args = parser.parse_args(argv)
    lab_paths(args, "threads")
    return args


def print_table(stats: dict, out) -> None:
    print_counts(stats, "target or read", ("rounds", "clean", "in_use", "done", "pre", "post",
                                            "mixed", "ordinary", *FINDINGS), out)
    print("\nin_use, done, pre, post, mixed, ordinary: accesses (pre, post, mixed: reads met "
          "by runs and writes whose result is the document as it was before the runs and writes "
          "done during the read's call, after one of them, or neither: a mix); clean: rounds "
          "without a finding; the findings count rounds", file=out)


def campaign(lab: Lab, args: argparse.Namespace, targets: list[str]) -> int:
    scratch = args.out / "scratch"
    scratch.mkdir(parents=True, exist_ok=True)
    sizes_path = args.out / "sizes.json"
    if args.sizes:
        shutil.copy(args.sizes, sizes_path)
    sizes = measure_sizes(lab, sorted({TARGETS[t] for t in targets}), args.workers,
                          args.memory_mb, scratch, sizes_path)
    targets = [t for t in targets if TARGETS[t] in sizes]
    accesses = build_accesses(sys.modules["_lintara"])
    runner = LabRunner(lab, args, scratch, run_round, classify)
    total = args.rounds or 20 * len(targets)
    stats: dict = collections.defaultdict(collections.Counter)
    access_stats: dict = collections.defaultdict(collections.Counter)
    findings: dict[tuple, list] = {}
    log = open(args.out / "results.jsonl", "w", encoding="ascii")
    started = time.monotonic()
    done = [0]

    def on_result(result: Result) -> None:
        rnd = result.round
        c = stats[f"{rnd.reader} (reads)" if rnd.reader else rnd.target]
        c["rounds"] += 1
        for klass, counts in result.out.get("counts", {}).items():
            for outcome, number in counts.items():
                c[outcome] += number
                access_stats[klass][outcome] += number
        for outcome in {f[0] for f in result.findings}:
            c[outcome] += 1
        if not result.findings:
            c["clean"] += 1
        log.write(json.dumps({**asdict(rnd), "findings": result.findings, "stage": result.stage,
                              "out": result.out, "seconds": round(result.seconds, 3)},
                             default=str) + "\n")
        log.flush()
        for outcome, access, detail in result.findings:
            key = (rnd.target, outcome, access)
            if key not in findings:
                findings[key] = [0, result, detail]
                if not args.quiet:
                    print(f"FINDING {outcome} {access}: {rnd.describe()}: {detail}",
                          file=sys.stderr, flush=True)
            findings[key][0] += 1
        done[0] += 1
        if not args.quiet and done[0] % 50 == 0:
            rate = done[0] / (time.monotonic() - started)
            print(f"{done[0]}/{total} rounds, {rate:.1f}/s, distinct findings {len(findings)}",
                  file=sys.stderr, flush=True)

    patterns = [p for p in args.reads.split(",") if p]
    reads = [r for r in READS if not patterns or any(fnmatch.fnmatch(r, p) for p in patterns)]

    def drawn(i: int) -> Round:
        if args.direction == "reads" or (args.direction == "both" and i % 2):
            return draw_read_round(args.seed, i if args.direction == "reads" else i // 2,
                                   targets, sizes, reads)
        return draw_round(args.seed, i if args.direction == "runs" else i // 2, targets, sizes,
                          accesses)

    runner.run((drawn(i) for i in range(total)), on_result)
    log.close()
    seconds = time.monotonic() - started

    saved = []
    minimised: collections.Counter = collections.Counter()
    for number, (key, (count, first, detail)) in enumerate(sorted(findings.items()), start=1):
        minimal = first
        # One finding of each target and outcome is minimised.
        if not args.no_minimise and key[1] != "fuzzer_error" and not minimised[key[:2]]:
            minimised[key[:2]] += 1
            minimal = minimise(runner, first, key, args.minimise_budget)
        saved.append((key, detail, count, save_finding(args.out, number, key, detail, first,
                                                       minimal, count, args, lab.models,
                                                       lab.package),
                      minimal))
    shutil.rmtree(scratch, ignore_errors=True)

    with open(args.out / "summary.txt", "w", encoding="utf-8") as summary:
        for stream in (sys.stdout, summary):
            build = "AddressSanitizer build" if runner.children.asan else "release build"
            malloc = ", PYTHONMALLOC=debug" if os.environ.get("PYTHONMALLOC") == "debug" else ""
            print(f"{build} ({args.build}){malloc}, seed {args.seed}, {done[0]} rounds in "
                  f"{seconds:.0f} s ({args.workers} workers)\n", file=stream)
            print_table(stats, stream)
            print("\naccesses by class:", file=stream)
            for klass in sorted(access_stats):
                print(f"  {klass:<10}" + ", ".join(f"{o} {n}" for o, n in
                                                   access_stats[klass].most_common()), file=stream)
            if saved:
                print("\nfindings (target, outcome, access: detail; rounds; minimal round -> "
                      "reproducer):", file=stream)
                for (target, outcome, access), detail, count, path, minimal in saved:
                    print(f"  {target} {outcome} {access}: {detail} ({count}x)\n"
                          f"      minimal: {minimal.round.describe()}\n      -> {path}",
                          file=stream)
            print(f"\nresults: {args.out / 'results.jsonl'}", file=stream)
    return 1 if saved else 0


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    if args.malloc_debug and os.environ.get("PYTHONMALLOC") != "debug":
        os.execve(sys.executable, [sys.executable, *sys.argv],
                  dict(os.environ, PYTHONMALLOC="debug"))
    prepare(args)
    lab_models = import_lab(args.build)
    patterns = [p for p in args.targets.split(",") if p]
    targets = [t for t in TARGETS if not patterns or any(fnmatch.fnmatch(t, p) for p in patterns)]
    if not targets:
        print(f"no target chosen: {', '.join(TARGETS)}", file=sys.stderr)
        return 2
    lab = Lab.written(lab_models, args.out)
    if args.replay:
        info = json.loads((Path(args.replay) / "finding.json").read_text())
        scratch = args.out / "scratch"
        scratch.mkdir(parents=True, exist_ok=True)
        results = LabRunner(lab, args, scratch, run_round, classify).tries(
            Round(**info["round"]), args.tries)
        for result in results:
            print(json.dumps({"findings": result.findings, "counts": result.out.get("counts"),
                              "stderr": result.stderr[-2000:] if result.findings else ""}))
        return 1 if any(r.findings for r in results) else 0
    return campaign(lab, args, targets)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

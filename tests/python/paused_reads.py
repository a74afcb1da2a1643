"""The programs of test_reads_and_runs.py, each case run in a child process
of its own (child_cases.run_cases): a read of a document that lets the
interpreter lock go in its middle (a garbage collection inside it runs a
gc.callbacks entry or a finalizer that blocks), met by runs and writes of
the same document on another thread; getters whose list is being built
while a finalizer or another thread replaces what they read; and os.fork()
while other threads' calls hold documents.

    python3 -c "import paused_reads; paused_reads.main()" MODELS CASE

prints one JSON line per check ({"check": ..., "ok": bool, ...}) and exits
with 0 when every check passed."""

from __future__ import annotations

import gc
import json
import multiprocessing
import operator
import os
import random
import signal
import sys
import threading
import time
import traceback
from pathlib import Path

import _lintara as L
from fixtures.collections_inside import CollectionHooks

IN_USE = "the document is in use by a call on another thread"
WORDS = ("Lovelace", "wrote", "the", "first", "program", "in", "London", ".")
# The processors that annotate the documents before a case (the tokenizer
# would make a new document).
ANNOTATORS = ("pos", "lemma", "depparse", "ner", "sentiment", "constituency", "morphseg")


# ---------------------------------------------------------------------------
# Models and documents.

def write_models(directory: Path) -> Path:
    """The main job's model directory (without coreference) and, under
    expanding-mwt/, a seq2seq MWT expander that expands every token marked
    MWT=Yes into "a b": its run rebuilds the document's storage."""
    from fixtures.bundle_writer import write_bundle
    from fixtures.example_models import fixture_models
    from fixtures.lemma_seq2seq_bundles import scripted_model

    fixture_models().write_model_dir(directory)
    config, vocab, tensors = scripted_model(units="abcdefghijklmnopqrstuvwxyz ",
                                            output=["a", " ", "b"])
    config.update(dict_only=False, ensemble_dict=False)
    write_bundle(directory / "expanding-mwt", "mwt",
                 {"expansion_dict": {}, "config": config, "vocab": vocab}, tensors)
    return directory


class Models:
    def __init__(self, root: Path):
        self.pipeline = L.Pipeline("en", "tokenize,mwt," + ",".join(ANNOTATORS), model_dir=root)
        self.processors = {p.name: p for p in self.pipeline.processors}
        self.expander = L.MWTProcessor(root / "expanding-mwt")

    def document(self, n: int):
        """n annotated sentences, every third token marked for expansion,
        with coreference chains over the first sentences."""
        doc = L.Document.from_dict([
            [{"id": i + 1, "text": word, **({"misc": "MWT=Yes"} if i % 3 == 0 else {})}
             for i, word in enumerate((f"Ada{k}",) + WORDS)] for k in range(n)])
        for name in ANNOTATORS:
            self.processors[name].process(doc)
        doc.coref = chains(0)
        return doc


def chains(variant: int) -> list:
    """Coreference chains over sentences 0 to 2: three of them, or with
    `variant` 1 another single one (a list of another length)."""
    if variant:
        return [L.CorefChain(0, [L.CorefMention(0, 1, 3), L.CorefMention(2, 0, 1)], "Lovelace")]
    return [L.CorefChain(0, [L.CorefMention(0, 0, 2), L.CorefMention(1, 0, 1)], "Ada0"),
            L.CorefChain(1, [L.CorefMention(0, 4, 5), L.CorefMention(1, 3, 6)], "the program", 1),
            L.CorefChain(2, [L.CorefMention(1, 7, 8), L.CorefMention(2, 7, 8)], "London")]


def chain_form(chain) -> tuple:
    return (chain.index, chain.representative_text, chain.representative_index,
            tuple((m.sentence, m.start_word, m.end_word) for m in chain.mentions))


def outcome_of(call) -> str:
    try:
        call()
        return "done"
    except RuntimeError as error:
        if str(error) == IN_USE:
            return "in_use"
        return f"RuntimeError: {error}"
    except Exception as error:  # noqa: BLE001 - every outcome is reported
        return f"{type(error).__name__}: {error}"


class Report:
    def __init__(self):
        self.failed = False

    def check(self, name: str, ok: bool, **detail) -> None:
        self.failed |= not ok
        print(json.dumps({"check": name, "ok": bool(ok), **detail}, default=repr)[:4000],
              flush=True)


# ---------------------------------------------------------------------------
# Collections inside a read.

class Collections(CollectionHooks):
    """Runs `on_collection()` at each garbage collection of the thread that
    is reading (`reader` is its ident, None for none), from a gc.callbacks
    entry (`how` "gc.callbacks") or a finalizer (any other `how`)."""

    def __init__(self, how: str, on_collection, threshold: int = 1):
        super().__init__(self._run, ("gc.callbacks",) if how == "gc.callbacks" else ("finalizer",),
                         threshold)
        self.reading = on_collection
        self.reader = None

    def _run(self) -> None:
        if self.reader == threading.get_ident():
            self.reading()


# ---------------------------------------------------------------------------
# A read paused in its middle.

def handles(doc) -> dict:
    """A sentence, a marked token and its word, an entity span: the expander
    changes all of them."""
    sentence = doc.sentences[1]
    token = sentence.tokens[3]
    return {"document": doc, "sentence": sentence, "token": token, "word": token.words[0],
            "span": doc.ents[0]}


# read name -> (handle, read)
READS = {
    "Document.to_dict()": ("document", lambda h: h.to_dict()),
    "repr(Document)": ("document", repr),
    "str(Document)": ("document", str),
    "format(Document)": ("document", lambda h: format(h, "")),
    "Sentence.to_dict()": ("sentence", lambda h: h.to_dict()),
    "repr(Sentence)": ("sentence", repr),
    "str(Sentence)": ("sentence", str),
    "format(Sentence)": ("sentence", lambda h: format(h, "")),
    "Token.to_dict()": ("token", lambda h: h.to_dict()),
    "repr(Token)": ("token", repr),
    "str(Token)": ("token", str),
    "Word.to_dict()": ("word", lambda h: h.to_dict()),
    "repr(Word)": ("word", repr),
    "str(Word)": ("word", str),
}

# What the main thread does while the read is paused: name -> (use, the
# outcome it must have).
def interferers(models: Models, doc, h: dict) -> dict:
    return {
        "expander.process(doc)": (lambda: models.expander.process(doc), "in_use"),
        "expander.bulk_process([doc])": (lambda: models.expander.bulk_process([doc]), "in_use"),
        "pos.process(doc)": (lambda: models.processors["pos"].process(doc), "in_use"),
        "pipeline(doc)": (lambda: models.pipeline(doc), "in_use"),
        "pipeline.bulk_process([doc])": (lambda: models.pipeline.bulk_process([doc]), "in_use"),
        "Word.lemma=": (lambda: setattr(h["word"], "lemma", "changed"), "in_use"),
        "Token.misc=": (lambda: setattr(h["token"], "misc", "Changed=Yes"), "in_use"),
        "Sentence.sentiment=": (lambda: setattr(h["sentence"], "sentiment", 2), "in_use"),
        "Document.coref=": (lambda: setattr(doc, "coref", chains(1)), "in_use"),
        "Document.rebuild_entities()": (doc.rebuild_entities, "in_use"),
        "Document.to_dict() here": (doc.to_dict, "done"),
        "Word.lemma here": (lambda: h["word"].lemma, "done"),
    }


def paused_read(models: Models, read_name: str, how: str) -> Report:
    report = Report()
    doc = models.document(12)
    h = handles(doc)
    kind, read = READS[read_name]
    expected = read(h[kind])
    dict_before = doc.to_dict()

    # At each collection inside the read, a write of the value the word
    # has: refused while the read holds the document, a change of nothing
    # otherwise. Counted over one read of the quiet document, the
    # collections where it was refused give the one to pause at: the middle
    # one (of all when none refused it, as on a module without the hold).
    lemma = h["word"].lemma

    def write_refused() -> bool:
        try:
            h["word"].lemma = lemma
            return False
        except RuntimeError:
            return True

    refused: list[bool] = []
    with Collections(how, lambda: refused.append(write_refused())) as counting:
        gc.collect()  # the same count of objects before both reads
        counting.reader = threading.get_ident()
        read(h[kind])
        counting.reader = None
    # The read in the other thread may make a collection more or fewer
    # before it takes the hold (the threads' objects count too): it pauses
    # at the middle one of those where the write is refused (without any,
    # as on a module without the hold, at the middle one of all).
    held = sum(refused)
    middle = (held + 1) // 2 if held else max(1, len(refused) // 2)
    report.check("collections inside the read", bool(refused), collections=len(refused),
                 held=held)

    entered, proceed = threading.Event(), threading.Event()
    seen = [0]
    pause_refused = []

    def pause():
        refused_now = write_refused()
        seen[0] += 1 if refused_now or not held else 0
        if seen[0] == middle and not pause_refused:
            pause_refused.append(refused_now)
            entered.set()
            proceed.wait(60)

    result: dict = {}

    def reader():
        gc.collect()
        collections.reader = threading.get_ident()
        try:
            result["value"] = read(h[kind])
        except BaseException as error:  # noqa: BLE001 - reported
            result["error"] = f"{type(error).__name__}: {error}"
        finally:
            collections.reader = None
            entered.set()

    with Collections(how, pause) as collections:
        thread = threading.Thread(target=reader)
        thread.start()
        paused = entered.wait(60) and "value" not in result and "error" not in result
        report.check("the read paused", paused)
        report.check("a write at the pause is refused", pause_refused == [True])
        if paused:
            for name, (use, wanted) in interferers(models, doc, h).items():
                if name == "Document.to_dict() here":
                    value = []
                    got = outcome_of(lambda: value.append(use()))
                    report.check(name, got == wanted and value == [dict_before], outcome=got,
                                 equal=value == [dict_before])
                else:
                    got = outcome_of(use)
                    report.check(name, got == wanted, outcome=got, wanted=wanted)
        proceed.set()
        thread.join(60)
    report.check("the read ended", not thread.is_alive())
    report.check("the read's result is the document from before it",
                 result.get("value") == expected,
                 error=result.get("error"), equal=result.get("value") == expected)
    # Once the read is over the document is free again.
    report.check("a run after the read", outcome_of(lambda: models.expander.process(doc)) == "done")
    report.check("the run changed the document", doc.to_dict() != dict_before)
    return report


# ---------------------------------------------------------------------------
# Getters whose list is built while what they read is replaced.

def word_of(doc, sentence: int, word: int):
    return doc.sentences[sentence].words[word]


def set_heads(doc, variant: int) -> None:
    words = doc.sentences[1].words
    for i, word in enumerate(words):
        word.head = 0 if i == variant else (variant + 1)
        word.deprel = "root" if i == variant else f"rel{variant}"


def set_entities(doc, variant: int) -> None:
    for i, token in enumerate(doc.sentences[1].tokens):
        token.ner = ("S-PER" if (i + variant) % 2 else "S-LOC") if i % 2 else "O"
    doc.rebuild_entities()


def set_tree(doc, variant: int) -> None:
    doc.sentences[1].constituency = L.ConstituencyTree(
        "ROOT", [L.ConstituencyTree(f"X{variant}", [L.ConstituencyTree("w")])] * (variant + 1))


def tree_form(tree) -> tuple:
    return (str(tree), [str(child) for child in tree.children], tree.leaf_labels())


def set_one_head(doc, variant: int) -> None:
    word_of(doc, 1, 1).head = 0 if variant else 3


def set_one_tag(doc, variant: int) -> None:
    doc.sentences[1].tokens[1].ner = "S-PER" if variant else "S-LOC"
    doc.rebuild_entities()


# getter name -> (the object it is read from, the read: one call into the
# module, the read's result as a comparable value, replace(doc, variant)).
# Another thread replaces with one setter (one step for the read) where
# `replace` takes several: SINGLE_STEP.
GETTERS = {
    "Document.coref": (
        lambda doc: doc, operator.attrgetter("coref"),
        lambda chains_: [chain_form(c) for c in chains_],
        lambda doc, v: setattr(doc, "coref", chains(v))),
    "Word.coref_chains": (
        lambda doc: word_of(doc, 1, 0), operator.attrgetter("coref_chains"),
        lambda attachments: [(a.chain.index, a.is_start, a.is_end, a.is_representative,
                              chain_form(a.chain)) for a in attachments],
        lambda doc, v: setattr(doc, "coref", chains(v))),
    "Sentence.dependencies": (
        lambda doc: doc.sentences[1], operator.attrgetter("dependencies"),
        lambda deps: [(head.id, relation, dependent.id) for head, relation, dependent in deps],
        set_heads),
    "Sentence.get_roots()": (
        lambda doc: doc.sentences[1], operator.methodcaller("get_roots"),
        lambda roots: [word.id for word in roots], set_heads),
    "Span.to_dict()": (lambda doc: doc.sentences[1].ents[0], operator.methodcaller("to_dict"),
                       lambda entry: entry, set_entities),
    "repr(Span)": (lambda doc: doc.sentences[1].ents[0], repr, lambda text: text,
                   set_entities),
    "Sentence.constituency": (lambda doc: doc.sentences[1], operator.attrgetter("constituency"),
                              tree_form, set_tree),
    "Word.misc": (lambda doc: word_of(doc, 1, 1), operator.attrgetter("misc"),
                  lambda misc: misc,
                  lambda doc, v: setattr(word_of(doc, 1, 1), "misc", f"Variant={v}")),
    "Token.misc": (lambda doc: doc.sentences[1].tokens[1], operator.attrgetter("misc"),
                   lambda misc: misc,
                   lambda doc, v: setattr(doc.sentences[1].tokens[1], "misc", f"Variant={v}")),
    "Word.morphemes": (lambda doc: word_of(doc, 1, 1), operator.attrgetter("morphemes"),
                       lambda morphemes: morphemes,
                       lambda doc, v: setattr(word_of(doc, 1, 1), "morphemes",
                                              [f"m{v}"] * (v + 2))),
    "Token.multi_ner": (lambda doc: doc.sentences[1].tokens[1], operator.attrgetter("multi_ner"),
                        lambda tags: tags,
                        lambda doc, v: setattr(doc.sentences[1].tokens[1], "multi_ner",
                                               [f"B-X{v}"] * (v + 2))),
}

SINGLE_STEP = {"Sentence.dependencies": set_one_head, "Sentence.get_roots()": set_one_head,
               "Span.to_dict()": set_one_tag, "repr(Span)": set_one_tag}

# The getters that build lists or dicts of the module's own (a collection
# can run inside them); the others only in the thread mode.
LIST_GETTERS = ("Document.coref", "Word.coref_chains", "Sentence.dependencies",
                "Sentence.get_roots()", "Word.morphemes", "Token.multi_ner", "Span.to_dict()")


def drained_free_lists() -> tuple:
    """Lists, dicts and small tuples to keep while a read runs: with the
    interpreter's free lists of them empty, every one the read makes is a
    new object, which the collector counts."""
    return ([[] for _ in range(200)], [{} for _ in range(200)],
            [(i,) * size for size in (1, 2, 3, 4) for i in range(2100)])


def read_primed(get, handle, allocation: int):
    """get(handle), with a garbage collection at the `allocation`-th object
    that the collector tracks made from here on: inside the read (call
    with the free lists drained)."""
    gc.disable()  # no collection before the read (calls here make objects)
    keep = []
    count = gc.get_count()[0]
    if count + allocation - 1 < 1:
        keep.append([])
        count = gc.get_count()[0]
    gc.set_threshold(count + allocation - 1, 1 << 20, 1 << 20)
    gc.enable()
    return get(handle), keep


def replaced_by_a_finalizer(models: Models, getter: str, how: str) -> Report:
    """A collection inside the getter runs a finalizer or gc callback that
    replaces what the getter reads: the getter's result is the value from
    before or after, never a mix, and nothing crashes."""
    report = Report()
    doc = models.document(4)
    take, get, form, replace = GETTERS[getter]
    forms = []
    for variant in (0, 1):
        replace(doc, variant)
        forms.append(form(get(take(doc))))
    replace(doc, 0)
    report.check("the variants differ", forms[0] != forms[1])
    code = read_primed.__code__
    fired = {"inside": False}

    def replace_inside():
        # Frames: this function, Collections._run, the gc callback or the
        # finalizer, then the frame whose allocation started the collection.
        if sys._getframe(3).f_code is code and not fired["inside"]:
            fired["inside"] = True
            replace(doc, 1)

    inside = 0
    bad = []
    with Collections(how, replace_inside) as collections:
        for attempt in range(48):
            fired["inside"] = False
            handle = take(doc)
            spare = drained_free_lists()
            collections.reader = threading.get_ident()
            try:
                value = form(read_primed(get, handle, 1 + attempt % 8)[0])
            except BaseException as error:  # noqa: BLE001 - reported
                value = f"raised {type(error).__name__}: {error}"
            collections.reader = None
            del spare
            gc.set_threshold(1, 1 << 20, 1 << 20)
            if fired["inside"]:
                inside += 1
                if value not in forms:
                    bad.append(value)
            replace(doc, 0)
    report.check("collections inside the getter", inside > 0, inside=inside)
    report.check("results from before or after", not bad, bad=bad[:3])
    return report


def replaced_by_another_thread(models: Models, getter: str, how: str) -> Report:
    """Another thread replaces what the getter reads again and again while
    the getter's collections sleep (which lets the lock go): each result is
    one of the two values, never a mix, and nothing crashes."""
    report = Report()
    doc = models.document(4)
    take, get, form, replace = GETTERS[getter]
    replace(doc, 0)
    replace = SINGLE_STEP.get(getter, replace)
    forms = []
    for variant in (0, 1):
        replace(doc, variant)
        forms.append(form(get(take(doc))))
    stop = threading.Event()
    errors = []

    def writer():
        # A getter that holds its document (dependencies, coref) refuses the
        # writes it overlaps; the others copy what they read first.
        variant = 0
        while not stop.is_set():
            try:
                replace(doc, variant)
            except RuntimeError as error:
                if str(error) != IN_USE:
                    errors.append(f"RuntimeError: {error}")
                    return
                continue
            except BaseException as error:  # noqa: BLE001 - reported
                errors.append(f"{type(error).__name__}: {error}")
                return
            variant ^= 1
            time.sleep(0.00005)

    rng = random.Random(getter)

    def sleep():
        time.sleep(rng.choice([0, 0.00002, 0.0002]))

    bad = []
    thread = threading.Thread(target=writer)
    with Collections(how, sleep) as collections:
        thread.start()
        deadline = time.monotonic() + 1.5
        reads = 0
        while time.monotonic() < deadline:
            handle = take(doc)
            spare = drained_free_lists()
            collections.reader = threading.get_ident()
            try:
                value = form(read_primed(get, handle, rng.randint(1, 3))[0])
            except BaseException as error:  # noqa: BLE001 - reported
                value = f"raised {type(error).__name__}: {error}"
            collections.reader = None
            del spare
            reads += 1
            if value not in forms:
                bad.append(value)
        stop.set()
        thread.join(60)
    report.check("the writer's setters", not errors, errors=errors[:3])
    report.check("results from one value or the other", not bad, bad=bad[:3], reads=reads)
    return report


# ---------------------------------------------------------------------------
# Fork while other threads' calls hold documents.

class Busy:
    """Threads that run calls over their own documents again and again (the
    expander over a document it rebuilds, the pos tagger, the pipeline's
    bulk run) and one that pauses a read of its document at a collection
    until released; what each call raised is kept."""

    def __init__(self, models: Models):
        self.models = models
        self.docs = {name: models.document(150) for name in ("expander", "pos", "bulk", "read")}
        self.fresh = {name: doc.to_dict() for name, doc in self.docs.items()}
        self.stop = threading.Event()
        self.errors: list[str] = []
        self.runs = {"expander": 0, "pos": 0, "bulk": 0}
        self.read_paused, self.release_read = threading.Event(), threading.Event()
        self.read_result: dict = {}
        self.threads = []

    def start(self) -> None:
        m = self.models
        calls = {"expander": lambda d: m.expander.process(d),
                 "pos": lambda d: m.processors["pos"].process(d),
                 "bulk": lambda d: m.processors["depparse"].bulk_process([d, d])}
        for name, call in calls.items():
            thread = threading.Thread(target=self._loop, args=(name, call), daemon=True)
            thread.start()
            self.threads.append(thread)
        self.collections = Collections("gc.callbacks", self._pause)
        self.collections.__enter__()
        thread = threading.Thread(target=self._read, daemon=True)
        thread.start()
        self.threads.append(thread)

    def _loop(self, name, call) -> None:
        doc = self.docs[name]
        while not self.stop.is_set():
            try:
                call(doc)
                self.runs[name] += 1
            except BaseException as error:  # noqa: BLE001 - reported
                self.errors.append(f"{name}: {type(error).__name__}: {error}")
                return

    def _pause(self) -> None:
        if not self.read_paused.is_set():
            self.read_paused.set()
            self.release_read.wait(120)

    def _read(self) -> None:
        self.collections.reader = threading.get_ident()
        try:
            self.read_result["value"] = self.docs["read"].to_dict()
        except BaseException as error:  # noqa: BLE001 - reported
            self.read_result["error"] = f"{type(error).__name__}: {error}"
        self.collections.reader = None

    def finish(self, report: Report) -> None:
        self.release_read.set()
        self.stop.set()
        for thread in self.threads:
            thread.join(120)
        self.collections.__exit__(None, None, None)
        report.check("the parent's threads ended", not any(t.is_alive() for t in self.threads))
        report.check("the parent's calls", not self.errors and all(self.runs.values()),
                     errors=self.errors[:3], runs=self.runs)
        report.check("the parent's paused read", self.read_result.get("value") == self.fresh["read"],
                     error=self.read_result.get("error"))


def use_in_child(models: Models, docs: dict) -> list[str]:
    """In a fork child: every document reads, takes writes and runs; the
    failures, as text."""
    failures = []
    for name, doc in docs.items():
        steps = [
            ("to_dict", lambda: doc.to_dict()),
            ("repr", lambda: repr(doc)),
            ("to_conll", lambda: doc.to_conll()),
            ("Word.lemma=", lambda: setattr(doc.sentences[0].words[0], "lemma", "child")),
            ("Document.coref=", lambda: setattr(doc, "coref", chains(1))),
            ("expander.process", lambda: models.expander.process(doc)),
            ("pos.process", lambda: models.processors["pos"].process(doc)),
            ("pipeline.bulk_process", lambda: models.pipeline.bulk_process([doc])),
            ("to_dict after", lambda: doc.to_dict()),
        ]
        for step, call in steps:
            got = outcome_of(call)
            if got != "done":
                failures.append(f"{name} {step}: {got}")
    return failures


def wait_child(pid: int, seconds: float) -> tuple[str, int]:
    """("exited", status) / ("signal", number) / ("hang", 0): the child is
    killed after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.WIFSIGNALED(status):
                return "signal", os.WTERMSIG(status)
            return "exited", os.WEXITSTATUS(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hang", 0


def fork_child_body(models: Models, busy: Busy, exit_through_interpreter: bool) -> None:
    """What a fork child does; never returns."""
    failures = use_in_child(models, busy.docs)
    status = 1 if failures else 0
    for failure in failures:
        print(f"child: {failure}", file=sys.stderr, flush=True)
    if not exit_through_interpreter:
        os._exit(status)
    # A daemon thread computing while this interpreter exits.
    doc = models.document(300)
    started = threading.Event()

    def compute():
        started.set()
        while True:
            models.expander.process(doc)
            models.processors["depparse"].process(doc)

    threading.Thread(target=compute, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    raise SystemExit(status)


def forks(models: Models, rounds: int, seed: int) -> Report:
    report = Report()
    rng = random.Random(seed)
    for number in range(rounds):
        busy = Busy(models)
        busy.start()
        busy.read_paused.wait(30)
        time.sleep(rng.random() * 0.3)
        through = number % 2 == 1
        pid = os.fork()
        if pid == 0:
            fork_child_body(models, busy, through)
        ended = wait_child(pid, 120)
        report.check(f"fork {number} ({'interpreter exit' if through else 'os._exit'})",
                     ended == ("exited", 0), ended=ended)
        busy.finish(report)
    return report


def pool_task(index: int) -> list[str]:
    """In a pool worker: the documents of the parent's threads, usable."""
    return use_in_child(POOL["models"], POOL["busy"].docs)


POOL: dict = {}


def pools(models: Models, rounds: int, seed: int) -> Report:
    report = Report()
    rng = random.Random(seed)
    context = multiprocessing.get_context("fork")
    for number in range(rounds):
        busy = Busy(models)
        POOL.update(models=models, busy=busy)
        busy.start()
        busy.read_paused.wait(30)
        time.sleep(rng.random() * 0.3)
        pool = context.Pool(2)
        try:
            results = pool.map_async(pool_task, range(4)).get(180)
            report.check(f"pool {number}", not any(results), failures=results)
        except multiprocessing.TimeoutError:
            report.check(f"pool {number}", False, error="the pool's tasks hung")
        except BaseException as error:  # noqa: BLE001 - reported
            report.check(f"pool {number}", False, error=f"{type(error).__name__}: {error}")
        finally:
            pool.terminate()
            pool.join()
        busy.finish(report)
    return report


# ---------------------------------------------------------------------------

def cases() -> list[str]:
    """Every case's name."""
    names = [f"paused/{how}/{read}" for read in READS for how in ("gc.callbacks", "__del__")]
    names += [f"finalizer/{how}/{getter}" for getter in LIST_GETTERS
              for how in ("gc.callbacks", "__del__")]
    names += [f"thread/{getter}" for getter in GETTERS]
    names += ["fork", "pool"]
    # The getters' cases again under the debug allocator, which catches a
    # Python object used after it was freed.
    names += [f"malloc-debug/{name}" for name in names
              if name.split("/")[0] in ("finalizer", "thread")]
    return names


def run_case(models: Models, case: str) -> Report:
    kind, _, rest = case.partition("/")
    if kind == "paused":
        how, _, read = rest.partition("/")
        return paused_read(models, read, how)
    if kind == "finalizer":
        how, _, getter = rest.partition("/")
        return replaced_by_a_finalizer(models, getter, how)
    if kind == "thread":
        return replaced_by_another_thread(models, rest, "gc.callbacks")
    if kind == "fork":
        return forks(models, 6, seed=int(os.environ.get("PAUSED_READS_SEED", "0")))
    if kind == "pool":
        return pools(models, 3, seed=int(os.environ.get("PAUSED_READS_SEED", "0")))
    raise ValueError(f"no case {case!r}")


def main() -> None:
    models_dir, case = Path(sys.argv[1]), sys.argv[2]
    if case.startswith("malloc-debug/"):
        if os.environ.get("PYTHONMALLOC") != "debug":
            os.execve(sys.executable, [sys.executable, "-c", "import paused_reads; "
                                       "paused_reads.main()", *sys.argv[1:]],
                      dict(os.environ, PYTHONMALLOC="debug"))
        case = case.partition("/")[2]
    models = Models(models_dir)
    report = run_case(models, case)
    sys.stdout.flush()
    # Threads of the cases may still hold objects: leave at once.
    os._exit(1 if report.failed else 0)

"""Calls of the module with one allocation failed at a time, in a process
of its own (run by test_allocation_points.py):

    python -c "import allocation_points; allocation_points.main()" CASE

The process runs with liblintara_failing_allocations.so preloaded. CASE is
a key of CASES: a call and the objects it reads. Each point runs in a fork
of the process: it fails the call's n-th allocation, C++ (operator new, the
preloaded library) or the interpreter's own (_testcapi.set_nomemory), then
makes the call again with memory available and reads the objects. The
call's count of allocations is taken in a fork too, so the process itself
stays as it was until the round's points are done; then it makes the call
itself and keeps the result, and the next round starts from there. With
results kept, the binding layer's tables of instances fill round by round,
and some round's call makes them grow. Prints one JSON object: the number
of points, and those whose call gave neither its full result nor
MemoryError, or whose objects did not give their usual results after."""

import collections
import functools
import json
import operator
import sys
from dataclasses import dataclass
from typing import Callable

import _lintara as L
import failing_allocations
from child_cases import in_fork
from odd_arguments import Seq

# Python allocations of a call are counted by failing every one from the
# n-th on: the call comes through exactly when n is past its last.
PYTHON_LIMIT = 4000


@dataclass
class Case:
    """make() -> (call, form, objects[, reference]): `call` is the call
    under test, `form(result)` what its result is compared by, `objects()`
    what the objects it read give (compared before and after), `reference`
    a call that gives the reference result when it is not `call` itself. `python` fails the
    interpreter's allocations instead of C++ ones; their calls are C
    callables, so that no Python frame runs while allocations fail."""
    make: Callable
    python: bool = False
    rounds: int = 1


def document():
    """Two sentences with a multi-word token, an empty word, dependencies,
    an entity, a coreference chain and a tree; non-ASCII text."""
    doc = L.Document.from_dict([
        [{"id": (1, 2), "text": "dú", "misc": "SpaceAfter=No"},
         {"id": 1, "text": "dé", "head": 0, "deprel": "root", "upos": "ADP"},
         {"id": 2, "text": "le", "head": 1, "deprel": "det", "misc": "A=1"},
         {"id": 3, "text": "Ñandú", "ner": "S-PER", "head": 1, "deprel": "nmod"},
         {"id": (3, 1), "text": "ø"}]] * 2)
    doc.rebuild_entities()
    doc.coref = [L.CorefChain(0, [L.CorefMention(0, 0, 2)], "dé le ñ")]
    doc.sentences[0].constituency = L.ConstituencyTree("S", [L.ConstituencyTree("X")])
    return doc


class Annotated(L.Document):
    """A subclass, which the interpreter constructs through tp_new."""


def document_case(call_of, form=lambda result: result, python=False, rounds=1):
    """A call that call_of(doc) makes of a document()."""
    def make():
        doc = document()
        return call_of(doc), form, doc.to_dict
    return Case(make, python, rounds)


def pipeline_case(call_of, form):
    """A call that call_of(pipeline, text) makes of a pipeline of no
    processors, which makes documents of its texts. The text is a new str
    each time: a str keeps its UTF-8 form once made, and the call under test
    makes it (the reference is taken with another str)."""
    def make():
        pipeline = L.Pipeline("en", None)
        repeat = 20
        return (call_of(pipeline, "ñandú " * repeat), form, lambda: pipeline.lang,
                call_of(pipeline, "ñandú " * repeat))
    return Case(make, python=True)


def copied_sequences(kind):
    """Document.from_dict of a document's dictionary form whose sentences
    and entries are sequences of `kind` (the module copies each into a
    tuple of its own)."""
    def call_of(doc):
        return functools.partial(L.Document.from_dict,
                                 kind(kind(sentence) for sentence in doc.to_dict()))
    return call_of


def texts(documents):
    return [doc.text for doc in documents]


def processors_case():
    pipeline = L.Pipeline("en", "tokenize,pos")
    return (lambda: pipeline.processors, lambda processors: [p.name for p in processors],
            lambda: pipeline.lang)


def plain_case(call, form=lambda result: result):
    return Case(lambda: (call, form, lambda: None), python=True)


def views(view):
    return list(view)


def chain_ids(chains):
    return [chain.index for chain in chains]


def mention_positions(mentions):
    return [(m.sentence, m.start_word, m.end_word) for m in mentions]


CASES = {
    # Views and the lists of handles they give: each element is a new
    # instance, and the iterator another.
    "list(doc.sentences)": document_case(lambda doc: lambda: list(doc.sentences), rounds=40),
    "list(sentence.words)": document_case(lambda doc: lambda: list(doc.sentences[0].words),
                                          rounds=40),
    "sentence.tokens": document_case(lambda doc: lambda: doc.sentences[0].tokens, views,
                                     rounds=40),
    "sentence.dependencies": document_case(lambda doc: lambda: doc.sentences[0].dependencies,
                                           rounds=40),
    "doc.iter_words()": document_case(lambda doc: doc.iter_words, views, rounds=40),
    "list(reversed(sentence.all_words))": document_case(
        lambda doc: lambda: list(reversed(doc.sentences[0].all_words)), rounds=40),
    "doc.iter_tokens()[::-1]": document_case(lambda doc: lambda: doc.iter_tokens()[::-1], views,
                                              rounds=40),
    "list(words) [Python allocations]": document_case(
        lambda doc: functools.partial(list, doc.sentences[0].all_words), python=True),
    # Construction from Python, by the class and by a subclass.
    "Document()": Case(lambda: (L.Document, operator.attrgetter("text"), lambda: None),
                       rounds=20),
    "Document subclass()": Case(lambda: (Annotated, operator.attrgetter("text"), lambda: None),
                                rounds=20),
    # A method read from an instance is a new bound-method object.
    "getattr(doc, 'to_dict')": document_case(
        lambda doc: functools.partial(getattr, doc, "to_dict"), lambda method: method(),
        python=True),
    # Shared results: each instance keeps the object it refers to alive.
    "doc.coref": document_case(lambda doc: lambda: doc.coref, chain_ids, rounds=40),
    "attachment.chain.mentions": document_case(
        lambda doc: lambda: doc.sentences[0].words[0].coref_chains[0].chain.mentions,
        mention_positions, rounds=40),
    "pipeline.processors": Case(processors_case, rounds=40),
    # Text that the module makes (CoNLL-U, the dictionary form's keys and
    # values) and text it reads from str arguments.
    "format(doc, 'c')": document_case(lambda doc: functools.partial(format, doc, "c"),
                                      python=True),
    "format(sentence, 'C')": document_case(
        lambda doc: functools.partial(format, doc.sentences[0], "C"), python=True),
    "doc.to_dict()": document_case(lambda doc: doc.to_dict, python=True),
    "Document.from_dict": document_case(
        lambda doc: functools.partial(L.Document.from_dict, doc.to_dict()),
        lambda doc: doc.to_dict(), python=True),
    # Sequence arguments that are no list or tuple: a deque (whose items
    # come without Python code) and a sequence implemented in Python.
    "Document.from_dict(deques)": document_case(
        copied_sequences(collections.deque), lambda doc: doc.to_dict(), python=True),
    "Document.from_dict(Python sequences)": document_case(
        copied_sequences(Seq), lambda doc: doc.to_dict()),
    "WordPieceTokenizer.encode(deque)": Case(lambda: (
        functools.partial(L.WordPieceTokenizer(["[UNK]", "[CLS]", "[SEP]", "dé", "le"]).encode,
                          collections.deque(["dé", "le", "ñ"] * 3)),
        operator.attrgetter("input_ids"), lambda: None), python=True),
    "pipeline(non-ASCII str)": pipeline_case(lambda p, text: functools.partial(p, text),
                                             operator.attrgetter("text")),
    "pipeline([non-ASCII str])": pipeline_case(lambda p, text: functools.partial(p, [text]),
                                               texts),
    "pipeline.process_many(non-ASCII strs)": pipeline_case(
        lambda p, text: functools.partial(p.process_many, ("é", text)), texts),
    "pipeline.package": Case(
        lambda: (lambda p: (functools.partial(operator.attrgetter("package"), p),
                            lambda package: package, lambda: p.lang))(
            L.Pipeline("en", "tokenize", package={"tokenize": "défault"})), python=True),
    "Pipeline(package mapping)": Case(
        lambda: (lambda package: (
            functools.partial(L.Pipeline, "en", "tokenize", package={"tokenize": package * 9}),
            operator.attrgetter("package"), lambda: None,
            functools.partial(L.Pipeline, "en", "tokenize", package={"tokenize": package * 9})))(
            "ñ"), python=True),
    "processor_specs()": plain_case(L.processor_specs),
}


class Failing:
    """Fails the n-th allocation of the kind (and with `on`, every one from
    the n-th on) while it is entered."""

    def __init__(self, python, n, on=False):
        self.python, self.n, self.on = python, n, on

    def __enter__(self):
        if not self.python:
            failing_allocations.arm(self.n, persistent=self.on)
            return
        import _testcapi
        _testcapi.set_nomemory(self.n, 0 if self.on else self.n + 1)

    def __exit__(self, *exc):
        if not self.python:
            failing_allocations.disarm()
            return
        import _testcapi
        _testcapi.remove_mem_hooks()


def count(case_python, call):
    """How many allocations the call makes (or what stopped the count), from
    the process as it is: each attempt runs in a fork of its own."""
    if not case_python:
        return in_fork(functools.partial(failing_allocations.allocations, call))

    def comes_through(n):
        try:
            with Failing(True, n, on=True):
                call()
            return True
        except MemoryError:
            return False

    low, high = 0, PYTHON_LIMIT
    if in_fork(functools.partial(comes_through, high)) is not True:
        return f"more than {PYTHON_LIMIT} Python allocations"
    while low < high:
        middle = (low + high) // 2
        through = in_fork(functools.partial(comes_through, middle))
        if not isinstance(through, bool):
            return through
        if through:
            high = middle
        else:
            low = middle + 1
    return low


def at_point(case, call, form, objects, reference, objects_reference, n):
    try:
        with Failing(case.python, n):
            result = call()
        outcome = "result" if form(result) == reference else f"another result: {form(result)!r}"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as error:  # noqa: BLE001 - the outcome is reported
        outcome = f"{type(error).__name__}: {error}"
    try:
        after = form(call()) == reference and objects() == objects_reference
    except BaseException as error:  # noqa: BLE001
        after = f"{type(error).__name__}: {error}"
    return {"outcome": outcome, "after": after}


def main():
    name = sys.argv[1]
    case = CASES[name]
    call, form, objects, *reference_call = case.make()
    reference, objects_reference = form((reference_call or [call])[0]()), objects()
    kept, points, bad = [], 0, []
    for round_ in range(case.rounds):
        total = count(case.python, call)
        if not isinstance(total, int):
            bad.append({"round": round_, "count": total})
            break
        for n in range(total):
            report = in_fork(functools.partial(at_point, case, call, form, objects, reference,
                                               objects_reference, n))
            points += 1
            if report.get("outcome") not in ("result", "MemoryError") or report["after"] is not True:
                bad.append({"round": round_, "point": n, **report})
        kept.append(call())
    print(json.dumps({"case": name, "points": points, "bad": bad}, default=repr))

"""A processor's runs running out of memory, in a process of its own (run by
test_processor_memory.py):

    python -c "import processor_memory; processor_memory.main()" MODELS PACKAGE CASE

MODELS is a model directory written by lab_models.write_models, PACKAGE its
coreference encoder package and CASE "NAME:MODE" or "NAME:MODE:full", NAME a
processor of the table, "pipeline" (every processor in one pipeline) or a
processor over texts of its own (OWN_TEXTS: "pos-equal", words of one
length) and MODE one of

- "limits": the first run of the process under address-space limits
  (RLIMIT_AS) a little above what it uses, from none up;
- "first": the first run of the process with one C++ allocation failing, or
  every allocation from one on (the library of failing_allocations.py is
  preloaded), of operator new and of both operator new and posix_memalign;
- "warm": the same after a run over other documents (for coreference, over
  the same documents, which then hold what coreference writes).

The run is the processor's bulk_process over two documents (of what the
processors it needs have written, and where it writes, old values it never
writes itself, so that a document half-written shows) or, for "pipeline",
the pipeline's bulk_process over two new documents. Each point runs in a
child forked from this process (under "limits" and "first" before its
first run of the processor, so that each point is a first run); the
documents' states before a run and after one, two and three full runs come
from a child that runs it unhindered.

At each point the run must end with its full result or MemoryError; each
document must be unchanged or as a full run leaves it; a run over them
afterwards, in the same process, must give what a full run over such a
document gives; under "limits", once the limit is lifted, a newly loaded
processor and a pipeline with the processor must give their usual results
too. Prints one JSON object: the points tried and their outcomes, and the
points that broke a rule (with what they gave). Without "full", "first"
and "warm" try a sample of the points, drawn with the seed in
LINTARA_ALLOCATION_SEED or a new one (the report gives it)."""

import contextlib
import ctypes
import json
import os
import random
import resource
import sys

import _lintara
from _lintara import ConstituencyTree, CorefChain, CorefMention, Document, Pipeline
from child_cases import in_fork
from lab_models import ALL, open_lab, text
from memory_limits import address_space

KB = 1 << 10
MB = 1 << 20

# Points of "first" and "warm" tried per kind of failure in a sample: the
# first ones, the last ones and some between.
SAMPLE_EDGES = 2
SAMPLE_BETWEEN = 8

# Headrooms of "limits", of address space and of free heap memory: from none
# to more than a first run needs.
HEADROOMS = [0, 4 * KB, 16 * KB, 32 * KB, 64 * KB, 96 * KB, 128 * KB, 192 * KB, 256 * KB,
             512 * KB, MB, 4 * MB, 16 * MB, 64 * MB]

TEXTS = [text(1), text(1, first=1)]
# Cases of a processor over texts of their own: name -> (processor, texts).
# "pos-equal": words that all have one length, which the tagger's character
# model runs as one batch of rows of one length.
OWN_TEXTS = {"pos-equal": ("pos", ["a b c", "d e f"])}


def processor_of(name):
    """The processor that case name `name` runs ("pipeline" for every one)."""
    return OWN_TEXTS[name][0] if name in OWN_TEXTS else name


def texts_of(name):
    return OWN_TEXTS[name][1] if name in OWN_TEXTS else TEXTS


def state(document):
    """What a run may change in a document, as comparable values."""
    def chain(c):
        return (c.index, c.representative_text, c.representative_index,
                [(m.sentence, str(m.start_word), str(m.end_word)) for m in c.mentions])

    # As JSON gives it back (a reference state comes from another process).
    return json.loads(json.dumps([document.to_dict(), document.lang,
            [(s.sentiment, str(s.constituency) if s.constituency is not None else None)
             for s in document.sentences],
            [(e.text, e.type, e.start_char, e.end_char) for e in document.ents],
            [chain(c) for c in document.coref]]))


def with_old_values(name, documents):
    """Sets, where processor `name` writes, values it never writes itself."""
    for document in documents:
        for sentence in document.sentences:
            if name == "sentiment":
                sentence.sentiment = 99
            if name == "constituency":
                sentence.constituency = ConstituencyTree("OLD", [ConstituencyTree("old")])
            for k, token in enumerate(sentence.tokens):
                if name == "ner":
                    token.ner = "S-OLD"
                    token.multi_ner = ["S-OLD"]
                if name == "mwt" and k % 2 == 0:
                    token.misc = "MWT=Yes"
            for word in sentence.words:
                if name == "pos":
                    word.upos, word.xpos, word.feats = "OLD", "OLD", "Old=Yes"
                if name == "lemma":
                    word.lemma = "old"
                if name == "depparse":
                    word.head, word.deprel = 0, "old"
                if name == "morphseg":
                    word.morphemes = ["old"]
        if name == "ner":
            document.rebuild_entities()
        if name == "langid":
            document.lang = "xx"
        if name == "coref":
            document.coref = [CorefChain(0, [CorefMention(0, 1, 2), CorefMention(1, 1, 2)], "old", 0)]
    return documents


def inputs(lab, name):
    """The two documents a run of case `name` is given."""
    processor = processor_of(name)
    before = None if processor in ("pipeline", "tokenize") else lab["prerequisites"][processor]
    documents = [before(t) if before else Document(t) for t in texts_of(name)]
    return with_old_values(processor, documents)


class Runs:
    """The processor of one case, its run and what to check after it."""

    def __init__(self, models, package, name):
        self.models = models
        self.case = name
        self.name = processor_of(name)
        self.texts = texts_of(name)
        self.lab = open_lab(models, package)
        if self.name == "pipeline":
            self.runner = self.lab["pipeline"]
        else:
            self.runner = self.lab["processors"][self.name]

    def run(self, runner, documents):
        """The documents a run of `runner` gives."""
        return runner.bulk_process(documents)

    def new_runner(self):
        """The processor loaded anew (for "pipeline", the pipeline)."""
        if self.name == "pipeline":
            return Pipeline("en", ALL, model_dir=self.models)
        return type(self.runner)(self.runner.bundle_path, False)

    def new_pipeline_result(self):
        """A pipeline with the processor, made anew, over a new text."""
        needed = _lintara.processor_specs()[self.name]["requires"] if self.name != "pipeline" else []
        processors = ALL if self.name == "pipeline" else ",".join(
            [p for p in ALL.split(",") if p in needed or p == self.name])
        pipeline = Pipeline("en", processors, model_dir=self.models)
        first, second = (text(1, first=7), text(1, first=9)) if self.texts is TEXTS else self.texts
        return [state(pipeline(first)), state(self.lab["pipeline"](second))]


def in_child(work):
    """work() in a forked child: {"value": its JSON-able result}, or
    {"crash": ...} with the child's traceback or end."""
    done = in_fork(work)
    if isinstance(done, dict) and ("error" in done or "ended" in done):
        return {"crash": str(done.get("error", done))[-2000:]}
    return {"value": done}


def outcome_of(call):
    try:
        return call(), None
    except MemoryError:
        return None, "MemoryError"
    except BaseException as error:
        return None, f"{type(error).__name__}: {str(error)[:300]}"


def check_point(runs, documents, reference, failing):
    """Runs the processor inside `failing` (a context manager that arranges
    the failure and undoes it), then checks the documents and runs it
    again. Returns the run's outcome (None for its full result, else the
    error) and the rules it broke, as texts."""
    broken = []
    with failing:
        result, error = outcome_of(lambda: runs.run(runs.runner, documents))
    if error not in (None, "MemoryError"):
        broken.append(f"raised {error}")
    if error is None and [state(d) for d in result] != reference["result"]:
        broken.append("the full result differs")
    runs_done = []
    for i, document in enumerate(documents):
        now = state(document)
        if now == reference["states"][0][i]:
            runs_done.append(0)
        elif now == reference["states"][1][i]:
            runs_done.append(1)
        else:
            runs_done.append(None)
            broken.append(f"document {i} is neither unchanged nor as a full run leaves it")
    if error is None and reference["states"][0] != reference["states"][1] and runs_done != [1] * len(documents):
        broken.append(f"a run that gave its result left documents at {runs_done}")
    if None in runs_done:
        return error, broken
    # The same processor again, over the same documents.
    _, again = outcome_of(lambda: runs.run(runs.runner, documents))
    if again is not None:
        return error, broken + [f"the run after it raised {again}"]
    for i, document in enumerate(documents):
        if state(document) != reference["states"][runs_done[i] + 1][i]:
            broken.append(f"the run after it left document {i} otherwise than usual")
    return error, broken


def check_new_objects(runs, reference):
    """A newly loaded processor and pipelines with the processor give their
    usual results; the rules they broke, as texts."""
    broken = []
    fresh = inputs(runs.lab, runs.case)
    result, error = outcome_of(lambda: runs.run(runs.new_runner(), fresh))
    if error is not None:
        broken.append(f"a newly loaded processor raised {error}")
    elif [state(d) for d in result] != reference["result"]:
        broken.append("a newly loaded processor gave another result")
    pipelines, error = outcome_of(runs.new_pipeline_result)
    if error is not None:
        broken.append(f"a pipeline raised {error}")
    elif pipelines != reference["pipelines"]:
        broken.append("a pipeline gave another result")
    return broken


def reference_states(runs, documents):
    """The documents' states before a run and after one, two and three
    full runs, the first run's result, and the pipelines' results."""
    states = [[state(d) for d in documents]]
    result = [state(d) for d in runs.run(runs.runner, documents)]
    for _ in range(3):
        states.append([state(d) for d in documents])
        runs.run(runs.runner, documents)
    return {"states": states, "result": result, "pipelines": runs.new_pipeline_result()}


# Block sizes that take up what the heap has free, largest first.
FILLING = [MB, 64 * KB, 4 * KB, 256, 32]


@contextlib.contextmanager
def address_space_limited(headroom):
    """The heap's free memory taken up, then the address space limited to
    what the process uses plus `headroom` (within the hard limit; both
    limits as before afterwards): the heap has room left over from earlier
    work, which a limit on new mappings alone leaves to the run, and the
    headroom serves the heap's growth and new mappings alike."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = (ctypes.c_void_p * (1 << 22))()
    held = 0
    libc.malloc_trim(0)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # (The filling maps nothing: the size stays what it is now.)
    used = address_space()

    def limit_to(room):
        limit = used + room
        resource.setrlimit(resource.RLIMIT_AS, (limit if hard < 0 else min(limit, hard), hard))

    try:
        # No room for new mappings: what the blocks take is the heap's free
        # memory.
        limit_to(0)
        for size in FILLING:
            while held < len(blocks):
                block = libc.malloc(size)
                if not block:
                    break
                blocks[held] = block
                held += 1
        limit_to(headroom)
        yield
    finally:
        for k in range(held):
            libc.free(blocks[k])
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def record(report, point, done):
    """Adds one point's outcome to the report."""
    if "crash" in done:
        report["broken"].append({"point": point, "broken": [done["crash"]]})
        return
    error, broken = done["value"]
    report["outcomes"][str(error)] = report["outcomes"].get(str(error), 0) + 1
    report["points"].append([point, error])
    if broken:
        report["broken"].append({"point": point, "broken": broken})


def limit_points(runs, documents, reference, report):
    for headroom in HEADROOMS:
        def work():
            error, broken = check_point(runs, documents, reference, address_space_limited(headroom))
            return error, broken + check_new_objects(runs, reference)
        record(report, headroom, in_child(work))


def sample(count, rng):
    """The points of a sample of `count` allocations."""
    edges = set(range(min(count, SAMPLE_EDGES))) | set(range(max(0, count - SAMPLE_EDGES), count))
    between = [n for n in range(count) if n not in edges]
    return sorted(edges | set(rng.sample(between, min(len(between), SAMPLE_BETWEEN))))


def allocation_points(runs, documents, reference, report, full, rng):
    import failing_allocations as fa
    for kinds_name, kinds in (("NEW", fa.NEW), ("BOTH", fa.BOTH)):
        count = in_child(lambda: fa.allocations(
            lambda: runs.run(runs.runner, documents), kinds))["value"]
        report["allocations"][kinds_name] = count
        for persistent in (False, True):
            points = range(count) if full else sample(count, rng)
            for n in points:
                def work():
                    return check_point(runs, documents, reference,
                                       fa.failing(n, kinds, persistent))
                record(report, [kinds_name, persistent, n], in_child(work))


def main():
    models, package, case = sys.argv[1:]
    name, mode, *rest = case.split(":")
    full = rest == ["full"]
    seed = int(os.environ.get("LINTARA_ALLOCATION_SEED", random.randrange(1 << 30)))
    runs = Runs(models, package, name)
    documents = inputs(runs.lab, name)
    if mode == "warm":
        if name == "coref":
            runs.run(runs.runner, documents)
        else:
            runs.run(runs.runner, inputs(runs.lab, name))
    report = {"case": case, "seed": seed, "outcomes": {}, "points": [], "broken": [],
              "allocations": {}}
    done = in_child(lambda: reference_states(runs, documents))
    if "crash" in done:
        report["broken"].append({"point": "reference", "broken": [done["crash"]]})
    elif mode == "limits":
        limit_points(runs, documents, done["value"], report)
    else:
        allocation_points(runs, documents, done["value"], report, full, random.Random(seed))
    print(json.dumps(report))

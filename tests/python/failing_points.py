"""Calls that run out of memory at chosen points, each case in a process of
its own (run by test_failing_points.py through child_cases):

    python -c "import failing_points; failing_points.main()" MODELS CASE

MODELS is a model directory written by example_models.write_example_model_dir
and CASE a key of CASES. The process starts itself again with the
failing-allocation library preloaded. A case makes its objects and a
reference result, then fails allocations: each allocation of a call in turn
(the call made once per point), or every allocation while objects are
released; last it makes the call with memory available. Prints one JSON
object: the number of points, how many came out each way ("MemoryError",
"full result" where the failure did not stop the call, or the class and
message of anything else) and whether the call afterwards gave the
reference. A process that aborts prints nothing of it."""

import gc
import json
import os
import resource
import shutil
import sys
import tempfile
from pathlib import Path

from _lintara import (ConstituencyTree, Document, ModelBundle, MorphSegPlan, MorphSegProcessor,
                      Pipeline, TokenizeProcessor)
import failing_allocations
from failing_allocations import BOTH, allocations, failed, failing
from memory_limits import address_space

TEXT = "The dog saw a cat. It ran off quickly!"


def outcome_of(call):
    try:
        call()
    except MemoryError:
        return "MemoryError"
    except BaseException as error:  # noqa: BLE001 (reported, then judged by the test)
        return f"{type(error).__name__}: {error}"
    return "full result"


def each_point(call, kinds=BOTH):
    """Makes `call` with each of its allocations failing in turn: the number
    of points and, by outcome, at how many of them it came out so."""
    call()  # anything made once per process is made now
    count = allocations(call, kinds)
    outcomes = {}
    for n in range(count):
        with failing(n, kinds):
            outcome = outcome_of(call)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return count, outcomes


def bundle_dir(models, processor):
    return models / "1.14.0" / "en" / processor


def loading(make, use):
    """Loading with each allocation failing, then a loading that works."""
    def case(models):
        reference = use(make(models))
        count, outcomes = each_point(lambda: make(models))
        return dict(points=count, outcomes=outcomes, works_after=use(make(models)) == reference)
    return case


def segmented(processor):
    document = Document.from_dict([[{"id": 1, "text": "walked"}, {"id": 2, "text": "cats"}]])
    processor.process(document)
    return [word.morphemes for word in document.iter_words()]


def trees_of(document):
    return [str(sentence.constituency) for sentence in document.sentences]


def deep_tree(depth):
    """A spine of `depth` nodes, each also over leaves and a tag over a word."""
    tree = ConstituencyTree("w", [])
    for _ in range(depth):
        tree = ConstituencyTree("X", [ConstituencyTree("a", []), tree, ConstituencyTree("b", []),
                                      ConstituencyTree("Y", [ConstituencyTree("y", [])])])
    return tree


def releasing_trees(models):
    """Parsed documents that also hold a deep tree, and tree handles, let go
    with every allocation failing: the allocations asked for are counted."""
    pipeline = Pipeline("en", "tokenize,pos,constituency", model_dir=models)
    reference = trees_of(pipeline(TEXT))
    rounds, asked = 20, 0
    for _ in range(rounds):
        document = pipeline(TEXT)
        kept = document.sentences[0].constituency
        document.sentences[1].constituency = deep_tree(20_000)
        handle = deep_tree(20_000)
        with failing(0, BOTH, persistent=True):
            del document, handle
            gc.collect()
            asked += failed()
        del kept
    return dict(points=rounds, outcomes={"allocations asked for": asked},
                works_after=trees_of(pipeline(TEXT)) == reference)


def constituency_runs(models):
    """A constituency run over a document that holds the trees of the run
    before (which the run lets go), with each allocation failing in turn."""
    tagger = Pipeline("en", "tokenize,pos", model_dir=models)
    parser = Pipeline("en", "tokenize,pos,constituency", model_dir=models).processors[-1]
    document = tagger(TEXT)
    parser.process(document)
    reference = trees_of(document)
    count, outcomes = each_point(lambda: parser.process(document))
    parser.process(document)
    return dict(points=count, outcomes=outcomes, works_after=trees_of(document) == reference)


def mapping_too_large(models):
    """A bundle whose tensor file (sparse) does not fit in what is left of
    the address space: the bundle and a processor on it."""
    scratch = Path(tempfile.mkdtemp())
    bundle = scratch / "tokenize"
    shutil.copytree(bundle_dir(models, "tokenize"), bundle)
    os.truncate(bundle / "tensors.bin", 64 << 30)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1 << 30), hard))
    outcomes = {}
    for make in (lambda: ModelBundle(bundle, False), lambda: TokenizeProcessor(bundle)):
        try:
            make()
            outcome = "full result"
        except BaseException as error:  # noqa: BLE001
            outcome = f"{type(error).__name__}: {error}"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    shutil.rmtree(scratch)
    tokenizer = TokenizeProcessor(bundle_dir(models, "tokenize"))
    return dict(points=2, outcomes=outcomes, file=str(bundle / "tensors.bin"),
                works_after=bool(tokenizer.process(Document(TEXT)).sentences))


CASES = {
    "load-tokenize": loading(lambda models: TokenizeProcessor(bundle_dir(models, "tokenize")),
                             lambda p: p.process(Document(TEXT)).to_conll()),
    "load-morphseg-plan": loading(lambda models: MorphSegPlan(bundle_dir(models, "morphseg")),
                                  lambda p: p.segment_many(["walked", "cats"])),
    "load-morphseg-processor": loading(
        lambda models: MorphSegProcessor(bundle_dir(models, "morphseg")), segmented),
    "release-trees": releasing_trees,
    "constituency-run": constituency_runs,
    "map-too-large": mapping_too_large,
}


def main():
    if failing_allocations.NAME not in os.environ.get("LD_PRELOAD", ""):
        os.execve(sys.executable,
                  [sys.executable, "-c", "import failing_points; failing_points.main()",
                   *sys.argv[1:]],
                  failing_allocations.preloaded_env())
    models, case = Path(sys.argv[1]), sys.argv[2]
    print(json.dumps(CASES[case](models)))

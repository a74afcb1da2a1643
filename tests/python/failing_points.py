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
message of anything else), for the points in turn the note each
MemoryError carried (NOTE_MARKS) and whether the call afterwards gave the
reference. A process that aborts prints nothing of it."""

import gc
import json
import resource
import shutil
import sys
import tempfile
from pathlib import Path

from _lintara import (ConstituencyTree, Document, ModelBundle, MorphSegPlan, MorphSegProcessor,
                      Pipeline, TokenizeProcessor)
import failing_allocations
from failing_allocations import BOTH, allocations, failed, failing
from fixtures.bundle_writer import write_index
from memory_limits import address_space

TEXT = "The dog saw a cat. It ran off quickly!"

# A point's mark by its outcome: the note of a MemoryError (or "-" for none),
# "." for the full result, "x" for anything else.
NOTE_MARKS = {"while resolving the ": "r", "while loading the ": "l"}


def outcome_of(call):
    """How `call()` came out, and a MemoryError's notes."""
    try:
        call()
    except MemoryError as error:
        return "MemoryError", getattr(error, "__notes__", [])
    except BaseException as error:  # noqa: BLE001 (reported, then judged by the test)
        return f"{type(error).__name__}: {error}", None
    return "full result", None


def mark(outcome, notes):
    if outcome == "full result":
        return "."
    if outcome != "MemoryError":
        return "x"
    return "".join(m for start, m in NOTE_MARKS.items() if any(n.startswith(start) for n in notes)) or "-"


def each_point(call, kinds=BOTH):
    """Makes `call` with each of its allocations failing in turn: the number
    of points, by outcome at how many of them it came out so, and the points'
    marks in turn (NOTE_MARKS)."""
    call()  # anything made once per process is made now
    count = allocations(call, kinds)
    outcomes, marks = {}, []
    for n in range(count):
        with failing(n, kinds):
            outcome, notes = outcome_of(call)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        marks.append(mark(outcome, notes))
    return count, outcomes, "".join(marks)


def bundle_dir(models, processor):
    return models / "1.14.0" / "en" / processor


def loading(make, use):
    """Loading with each allocation failing, then a loading that works."""
    def case(models):
        reference = use(make(models))
        count, outcomes, marks = each_point(lambda: make(models))
        return dict(points=count, outcomes=outcomes, marks=marks,
                    works_after=use(make(models)) == reference)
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
    count, outcomes, _ = each_point(lambda: parser.process(document))
    parser.process(document)
    return dict(points=count, outcomes=outcomes, works_after=trees_of(document) == reference)


def mapping_too_large(models):
    """Bundles whose tensor file or artifact file (sparse) does not fit in
    what is left of the address space, each opened as a bundle, loaded by a
    processor and found by a pipeline in its model index: by what was made,
    the error's class and message, and its notes."""
    scratch = Path(tempfile.mkdtemp())
    en = scratch / "1.14.0" / "en"
    files = {"tensors": "tensors.bin", "artifact": "huge.bin"}
    for package, file in files.items():
        bundle = en / package
        shutil.copytree(bundle_dir(models, "tokenize"), bundle)
        if package == "artifact":
            manifest = json.loads((bundle / "manifest.json").read_text())
            manifest["artifacts"] = [{"path": file, "size": 64 << 30, "sha256": "0" * 64}]
            (bundle / "manifest.json").write_text(json.dumps(manifest))
        with open(bundle / file, "ab") as sparse:
            sparse.truncate(64 << 30)
    write_index(scratch, "1.14.0", "en", [("tokenize", package, package) for package in files])
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1 << 30), hard))
    outcomes = {}
    for package in files:
        for what, make in (("bundle", lambda: ModelBundle(en / package, False)),
                           ("processor", lambda: TokenizeProcessor(en / package)),
                           ("pipeline", lambda: Pipeline("en", "tokenize", {"tokenize": package},
                                                         model_dir=scratch))):
            try:
                make()
                outcome = ["full result", None]
            except BaseException as error:  # noqa: BLE001
                outcome = [f"{type(error).__name__}: {error}", getattr(error, "__notes__", None)]
            outcomes[f"{package} {what}"] = outcome
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    shutil.rmtree(scratch)
    tokenizer = TokenizeProcessor(bundle_dir(models, "tokenize"))
    return dict(points=len(outcomes), outcomes=outcomes,
                files={package: str(en / package / file) for package, file in files.items()},
                works_after=bool(tokenizer.process(Document(TEXT)).sentences))


CASES = {
    "load-tokenize": loading(lambda models: TokenizeProcessor(bundle_dir(models, "tokenize")),
                             lambda p: p.process(Document(TEXT)).to_conll()),
    "load-morphseg-plan": loading(lambda models: MorphSegPlan(bundle_dir(models, "morphseg")),
                                  lambda p: p.segment_many(["walked", "cats"])),
    "load-morphseg-processor": loading(
        lambda models: MorphSegProcessor(bundle_dir(models, "morphseg")), segmented),
    "load-pipeline": loading(lambda models: Pipeline("en", "tokenize", model_dir=models),
                             lambda p: p(TEXT).to_conll()),
    "load-pipeline-of-two": loading(lambda models: Pipeline("en", "tokenize,mwt", model_dir=models),
                                    lambda p: p(TEXT).to_conll()),
    "release-trees": releasing_trees,
    "constituency-run": constituency_runs,
    "map-too-large": mapping_too_large,
}


def main():
    failing_allocations.run_preloaded("failing_points")
    models, case = Path(sys.argv[1]), sys.argv[2]
    print(json.dumps(CASES[case](models)))

"""Running out of memory where nothing may abort (the cases of
failing_points.py, each in a process of its own): loading a bundle raises
MemoryError at each of its allocations, with the note that names the
processor and its bundle (or model index) as every other loading error
has, letting go of trees and of documents that hold them allocates
nothing, a constituency run that lets go of the trees of the run before
raises MemoryError or replaces them, and a tensor or artifact file that
cannot be mapped for lack of address space is MemoryError naming the file
and what it is. Every process goes on with the same objects afterwards.

Not under AddressSanitizer, whose runtime must come first among the
preloaded libraries."""

import json
import os
import re

import pytest

from child_cases import run_cases
from failing_points import CASES
from fixtures.example_models import write_example_model_dir

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's runtime must be preloaded first")

# Each case's points in turn, by the note of their MemoryError (failing_points
# .NOTE_MARKS): a processor's loading, but at the few allocations that
# convert its path argument, carries the note of the bundle; a pipeline's
# carries that of the model index, then that of the bundle, from the first
# allocation of looking up the bundle (the index file's path) to the last of
# loading it, for each of its processors in turn. A plan loaded alone names
# nothing, as with any other error.
LOADING = {"load-tokenize": r"-{0,5}[l.]+", "load-morphseg-plan": r"[-.]+",
           "load-morphseg-processor": r"-{0,5}[l.]+", "load-pipeline": r"[-.]*r[r.]*l[l.]*[-.]*",
           "load-pipeline-of-two": r"[-.]*r[r.]*l[l.]*r[r.]*l[l.]*[-.]*"}


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))

    def report(futures, case):
        done = futures[case].result()
        assert "terminate called" not in done.stderr, done.stderr[-3000:]
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(done.stdout.splitlines()[-1])

    for futures in run_cases("failing_points", [models], CASES, timeout=300):
        yield lambda case: report(futures, case)


@pytest.mark.parametrize("case", LOADING)
def test_loading_raises_memory_error_at_each_allocation(reports, case):
    report = reports(case)
    assert report["points"] > 100, report
    assert set(report["outcomes"]) <= {"MemoryError", "full result"}, report
    assert report["outcomes"]["MemoryError"] > report["points"] // 2, report
    assert re.fullmatch(LOADING[case], report["marks"]), report["marks"]
    assert report["works_after"], report


def test_releasing_trees_and_documents_that_hold_them_allocates_nothing(reports):
    report = reports("release-trees")
    assert report["outcomes"] == {"allocations asked for": 0}, report
    assert report["works_after"], report


def test_a_run_that_lets_go_of_trees_raises_memory_error_or_finishes(reports):
    report = reports("constituency-run")
    assert set(report["outcomes"]) <= {"MemoryError", "full result"}, report
    assert report["outcomes"]["MemoryError"] > report["points"] // 2, report
    assert report["works_after"], report


def test_a_file_that_cannot_be_mapped_is_memory_error_naming_it(reports):
    report = reports("map-too-large")
    expected = {}
    for package, kind in (("tensors", "tensor file"), ("artifact", "artifact file")):
        file = report["files"][package]
        message = f"MemoryError: cannot map {kind}: {file}: Cannot allocate memory"
        note = f"while loading the 'tokenize' processor from bundle {os.path.dirname(file)}"
        expected.update({f"{package} bundle": [message, None],
                         f"{package} processor": [message, [note]],
                         f"{package} pipeline": [message, [note]]})
    assert report["outcomes"] == expected, report
    assert report["works_after"], report

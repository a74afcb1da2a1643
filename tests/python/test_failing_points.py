"""Running out of memory where nothing may abort (the cases of
failing_points.py, each in a process of its own): loading a bundle raises
MemoryError at each of its allocations, letting go of trees and of documents
that hold them allocates nothing, a constituency run that lets go of the
trees of the run before raises MemoryError or replaces them, and a tensor
file that cannot be mapped for lack of address space is MemoryError naming
the file. Every process goes on with the same objects afterwards.

Not under AddressSanitizer, whose runtime must come first among the
preloaded libraries."""

import json
import os

import pytest

from child_cases import run_cases
from failing_points import CASES
from fixtures.example_models import write_example_model_dir

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's runtime must be preloaded first")

LOADING = ["load-tokenize", "load-morphseg-plan", "load-morphseg-processor"]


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


def test_a_tensor_file_that_cannot_be_mapped_is_memory_error_naming_it(reports):
    report = reports("map-too-large")
    message = f"MemoryError: cannot map tensor file: {report['file']}: Cannot allocate memory"
    assert report["outcomes"] == {message: 2}, report
    assert report["works_after"], report

"""A fork while other threads use the library (fork_runs.py, each case in a
process of its own):

- a fork waits until every computing call on other threads is at a point
  where nothing is half-changed, so the child's copy of the library (a
  tokenizer's cache, the pipeline's processors) works: children forked
  again and again while threads compute neither hang nor give other
  results;
- the child keeps the forking thread alone, and drops the holds of the
  others: a document that a computing call (on another thread, or on the
  main thread while another one forks) or a read held is usable in the
  child: read, written, given to a computing call;
- in the forking process the calls and reads go on to their usual results.
"""

import json

import pytest

from child_cases import run_cases
from fixtures.example_models import write_example_model_dir
from fork_runs import CASES, IN_USE


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))
    yield from run_cases("fork_runs", [models], CASES, timeout=300)


def report_of(outcomes, case):
    done = outcomes[case].result()
    assert done.returncode == 0, f"status {done.returncode}: {done.stderr[-3000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", [c for c in CASES if "call" in c])
def test_a_document_held_by_another_threads_call_is_usable_in_the_child(outcomes, case):
    report = report_of(outcomes, case)
    assert report["call_outlived_fork"], "the call was over before the fork"
    child = report["child"]
    assert isinstance(child, dict), child
    assert child["to_dict"][0] == "done", child
    assert child["write"] == ["done", None], child
    assert child["call"] == ["done", True], child
    assert child["small"] == ["done", True], child
    assert report["parent_result"]


def test_a_document_read_on_another_thread_is_usable_in_the_child(outcomes):
    report = report_of(outcomes, "a read on another thread holds the document")
    assert report["refused_while_read"] == ["RuntimeError", IN_USE]
    assert report["child"] == {"write": ["done", None], "to_dict": ["done", True]}
    assert report["parent_result"]
    assert report["write_after"] == ["done", None]


@pytest.mark.parametrize("case", [c for c in CASES if c.startswith("threads")])
def test_children_forked_while_threads_compute_work(outcomes, case):
    children = report_of(outcomes, case)["children"]
    failed = [child for child in children if child != {"check": ["done", True]}]
    assert not failed, f"{len(failed)} of {len(children)} children: {failed[:3]}"

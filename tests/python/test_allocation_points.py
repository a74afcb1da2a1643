"""Running out of memory at each allocation of a call in turn
(allocation_points.py, each case in a process of its own under
PYTHONMALLOC=debug): iterating views and reading lists of handles, shared
results (coreference chains, processors), the text that the module makes
(CoNLL-U, dictionary keys and values, representative texts, package names)
and the UTF-8 text of str arguments. At every point the call gives its full
result or MemoryError: never an abort, a crash or another class (a
RuntimeError "conversion error" or a TypeError for a str that did not fit),
and afterwards the call and its objects give their usual results. The views'
calls run over rounds whose results are kept, so that the binding layer's
instance tables fill and some round's call must grow them.

Not under AddressSanitizer, whose allocator replaces the one that the
preloaded library fails."""

import json
import os

import pytest

import failing_allocations
from allocation_points import CASES
from child_cases import run_cases

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator is not the one failed here")


@pytest.fixture(scope="module")
def outcomes():
    env = failing_allocations.preloaded_env(dict(os.environ, PYTHONMALLOC="debug"))
    yield from run_cases("allocation_points", [], CASES, env=env)


@pytest.mark.parametrize("case", list(CASES))
def test_each_failed_allocation_gives_the_result_or_memory_error(outcomes, case):
    if CASES[case].python:
        # The interpreter's allocations are failed through its test module.
        pytest.importorskip("_testcapi")
    done = outcomes[case].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["points"] > 0, report
    assert report["bad"] == [], report

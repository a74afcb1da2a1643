"""Running out of memory in a call: each case of memory_limits.py runs in a
process of its own whose address space is limited to a little above what it
uses. Converting an argument that does not fit (a list of strs, ints or
floats, one long str) and ATen's allocator failing in a computation (a long
word through the character LM, a long sequence through the transformer
package, arc scores of a long sentence) raise MemoryError; the process goes
on: the same object gives its usual result, the documents of a run that
failed are as they were and usable, and a second run over them gives the
usual result.

Not under AddressSanitizer, whose shadow memory does not fit in such a
limit."""

import json
import os

import pytest

from child_cases import run_cases
from memory_limits import CASES
from lab_models import write_models
from test_coref import encoder_package

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space limits do not suit the sanitizer")

# Cases whose failing allocation is ATen's: their message is the allocator's.
ATEN = {"CharLMPlan.encode-long-word", "TransformerEncoder.encode_ids-long",
        "DepparseProcessor.bulk_process-documents"}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    yield from run_cases("memory_limits", [models, package], CASES, timeout=300)


@pytest.mark.parametrize("case", list(CASES))
def test_a_call_that_runs_out_of_memory_raises_memory_error(outcomes, case):
    done = outcomes[case].result()
    assert "terminate called" not in done.stderr, done.stderr[-3000:]
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["error"] == "MemoryError", report
    if case in ATEN:
        assert "DefaultCPUAllocator" in report["message"], report
        assert "frame #" not in report["message"], report  # no backtrace
    if case.endswith("-documents"):
        assert report["unchanged"] and report["usable"] and report["rerun_as_reference"], report
    else:
        assert report["small_call_after"], report


def test_the_package_itself_ran_out_of_memory(outcomes):
    """The transformer case fails inside the compiled package (which prints
    its failing call on standard error), not in the library around it."""
    done = outcomes["TransformerEncoder.encode_ids-long"].result()
    assert "API call failed" in done.stderr, done.stderr[-3000:]

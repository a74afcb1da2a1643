"""Running out of memory in a call: each case of memory_limits.py runs in a
process of its own whose address space is limited to a little above what it
uses. Converting an argument that does not fit (a list of strs, ints or
floats, one long str) and ATen's allocator failing in a computation (a long
word through the character LM, a long sequence through the transformer
package, arc scores of a long sentence) raise MemoryError; the process goes
on: the same object gives its usual result, the documents of a run that
failed are as they were and usable, and a second run over them gives the
usual result. Running out of memory while the coreference processor loads
(its tensor file or transformer package does not fit, or an allocation
fails) is MemoryError with the note naming the processor and its bundle,
as every other loading error has.

Not under AddressSanitizer, whose shadow memory does not fit in such a
limit."""

import json
import os

import pytest

from child_cases import run_cases
from memory_limits import CASES, LOADING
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
    yield from run_cases("memory_limits", [models, package], [*CASES, *LOADING], timeout=300)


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


def test_loading_that_runs_out_of_memory_names_the_bundle(outcomes):
    done = outcomes["CorefProcessor-loading"].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    en = os.path.dirname(report["bundle"])
    # The processor alone names its bundle; the pipeline (tokenize, coref)
    # the bundle, or the model index, where memory ran out.
    processors = ("tokenize", "coref")
    bundle = {name: f"while loading the '{name}' processor from bundle {en}/{name}" for name in processors}
    index = [f"while resolving the '{name}' processor in model index {en}/index.json"
             for name in processors]
    allowed = {"processor": [[bundle["coref"]]],
               "pipeline": [[note] for note in [*bundle.values(), *index]]}
    failed = [o for o in report["outcomes"] if o[2] != "loaded"]
    # The smallest headroom leaves no room for the bundle's files.
    assert failed and failed[0][:2] == ["processor", 0], report
    for load, headroom, outcome, message, got in failed:
        assert outcome == "MemoryError" and got in allowed[load], (load, headroom, outcome, message, got)
        if "artifact" in message:
            assert message.startswith("cannot map artifact file: "), message

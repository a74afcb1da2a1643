"""Every processor's run running out of memory (cases of processor_memory.py,
each in a process of its own): at its first use under address-space limits,
and with each C++ allocation failing in turn (one, or every one from it on;
operator new, and operator new with posix_memalign), at its first use and,
for coreference, after a run over the same documents; POS also over words
that all have one length ("pos-equal"). Every point ends with
the full result or MemoryError, leaves each document unchanged or as a full
run leaves it, and the processor (under limits, also a newly loaded one and
a pipeline with it) works afterwards in the same process.

The CI run tries a sample of the allocation points (a new one each run; a
failure names its seed, which LINTARA_ALLOCATION_SEED replays). With
LINTARA_FULL_ALLOCATIONS=1 every point of every processor is tried, after
a run over other documents too ("warm"): that takes hours, for
scripts/fuzz.sh.

Not under AddressSanitizer, whose shadow memory does not fit in such a
limit and whose allocator the failing one would replace."""

import json
import os

import pytest

import failing_allocations
from child_cases import run_cases
from lab_models import ALL, write_models
from test_coref import encoder_package

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="address-space limits and a replaced allocator do not suit the sanitizer")

FULL = os.environ.get("LINTARA_FULL_ALLOCATIONS") == "1"

NAMES = ALL.split(",") + ["pipeline", "pos-equal"]
if FULL:
    CASES = [f"{name}:{mode}:full" for name in NAMES for mode in ("limits", "first", "warm")]
else:
    CASES = [f"{name}:{mode}" for name in NAMES for mode in ("limits", "first")] + ["coref:warm"]


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    # The encoder package is unpacked under TMPDIR.
    env = failing_allocations.preloaded_env(dict(os.environ, TMPDIR=str(tmp_path_factory.mktemp("tmp"))))
    yield from run_cases("processor_memory", [models, package], CASES,
                         timeout=36000 if FULL else 600, env=env)


@pytest.mark.parametrize("case", CASES)
def test_a_run_that_runs_out_of_memory_leaves_documents_and_processor_whole(outcomes, case):
    done = outcomes[case].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert not report["broken"], (report["seed"], report["broken"][:5])
    errors = {error for _, error in report["points"]}
    # The smallest limits and the failing allocations do stop the run.
    assert "MemoryError" in errors, report["points"]

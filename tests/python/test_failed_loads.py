"""A load that runs out of memory raises MemoryError, and a load that
succeeds runs no oneDNN primitive (cases of failed_loads.py, one family
each, in a process of its own with the failing-allocation library preloaded
and oneDNN's verbose output on): ATen's buffers failing one at a time while
every variant of every family loads (tests/fuzz/fuzz_bases.py's bundles,
coreference over its encoder package), and each operator new of the
transformer encoder's load, which went on without the count of the
package's parameters when it could not make their list. Which LSTM a model runs is decided by
its weights' type and shapes, never by an error: a failure while the
runtime's LSTM weights were prepared once left the model on ATen's LSTM,
which hands float32 input of one length to oneDNN.

The CI run tries a sample of each variant's points (a new one each run; a
failure names its seed, which LINTARA_ALLOCATION_SEED replays); with
LINTARA_FULL_ALLOCATIONS=1 every point is tried.

Not under AddressSanitizer, whose allocator the failing one would replace."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import failing_allocations
from child_cases import run_cases
from test_coref import encoder_package, package_forms
from test_onednn import FAMILIES, ROOT

CASES = FAMILIES + ["encoder"]

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator stands before the failing one")

FULL = os.environ.get("LINTARA_FULL_ALLOCATIONS") == "1"


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    bases = tmp_path_factory.mktemp("bases")
    (bases / "packages").mkdir()
    # A copy: a bundle's files must lie inside it, also through links. (The
    # encoder's load also over the package whose constants lie in a weights
    # blob, which the model takes at the end of the load.)
    shutil.copyfile(encoder_package(), bases / "packages" / "coref.pt2")
    shutil.copyfile(package_forms() / "coref-blob.pt2", bases / "packages" / "coref-blob.pt2")
    subprocess.run([sys.executable, str(ROOT / "tests" / "fuzz" / "fuzz_bases.py"), str(bases)],
                   check=True, capture_output=True, cwd=ROOT)
    # Encoders unpack their packages under TMPDIR.
    env = failing_allocations.preloaded_env(dict(
        os.environ, ONEDNN_VERBOSE="2", DNNL_VERBOSE="2",
        TMPDIR=str(tmp_path_factory.mktemp("tmp"))))
    yield from run_cases("failed_loads", [bases], CASES, timeout=36000 if FULL else 600,
                         env=env)


@pytest.mark.parametrize("family", CASES)
def test_a_load_out_of_memory_is_memory_error_and_no_load_runs_onednn(outcomes, family):
    done = outcomes[family].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["variants"], report
    assert not report["broken"], (report["seed"], report["broken"][:3])

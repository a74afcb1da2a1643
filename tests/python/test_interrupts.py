"""Ctrl-C during a long call: while the library computes without the
interpreter lock it looks for signals between its units of work, so
KeyboardInterrupt comes in within about a second of SIGINT instead of when
the call is over. The long entry points (pipeline runs over many texts,
documents or one long text, processors' bulk runs, the plans', tokenizers'
and transformer encoder's calls over many words) each run in the main thread
of a process of their own (interrupted_runs.py, which a failure cannot
hang), uninterrupted, interrupted after half a second and once more to the
end. The calling thread spends at most CPU_LATENCY of CPU time from the
signal to the exception (a call that never looked would spend the rest of
its second or more). The inputs are left as the entry point's failure rule
says, and the objects give the same result after the interruption as
before."""

import json

import pytest

from child_cases import run_cases
from interrupted_runs import CASES
from lab_models import write_models
from signal_record import CPU_LATENCY, explain
from test_coref import encoder_package


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """The child processes' reports by case, three children at a time."""
    package = encoder_package()
    models = write_models(tmp_path_factory.mktemp("models"), package)
    # The limit bounds each case's three calls (interrupted_runs makes the
    # inputs off its clock): some ten seconds on a quiet machine.
    yield from run_cases("interrupted_runs", [models, package], CASES, timeout=180)


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_long_call(outcomes, case):
    done = outcomes[case].result()
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    why = (f"a call of {report['seconds']:.1f} s ({report['cpu']:.1f} s of CPU time)",
           explain(report["signal"], done.stderr))
    # Inside the call, and long before it would have ended.
    assert report["latency"] is not None and report["signal"]["raised"][1] == "calling", why
    assert report["cpu_latency"] < CPU_LATENCY, why
    rule = CASES[case][0]
    assert report["inputs_as_rule"], (rule, report)
    if rule in ("unchanged", "in order"):
        assert report["run_writes"]  # else the check above shows nothing
    if rule == "in order":
        assert report["documents_done"] < report["documents"]
    assert report["same_result_after"]

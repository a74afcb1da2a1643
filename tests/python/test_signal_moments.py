"""A signal at any moment of a computing call reaches the caller: a handler
that raises ends the call with its exception within a second of the signal
(or the call's uninterrupted length, on a machine that makes it longer),
whether the signal came while the arguments were converted, before the
call's first look for signals, between looks or in its last stretch (then
the exception comes in as the call returns); a handler that returns lets the
call finish with its full result. Each entry point runs in a process of its
own (signal_moments.py) over the main job's models."""

import json

import pytest

from child_cases import run_cases
from fixtures.example_models import write_example_model_dir
from signal_moments import CASES
from signal_record import explain, latency_bound


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))
    # The limit bounds each case's calls (signal_moments makes the objects
    # and the argument off its clock): under half a minute on a quiet machine.
    yield from run_cases("signal_moments", [models], CASES, timeout=180)


@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_at_any_moment_reaches_the_caller(reports, case):
    done = reports[case].result()
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    for row in report["rows"]:
        why = (report["length"], row["moment"], explain(row["signal"], done.stderr))
        if row["raising"]:
            # Also a signal set off after the call. A signal at the start
            # waits for the conversion of the argument (a million strings,
            # a good part of some calls) and the first look: the bound is
            # the call's own length where a slow machine makes that longer
            # than the second.
            bound = latency_bound(report["length"], share=1.0)
            assert row["latency"] is not None and row["latency"] < bound, why
        else:
            assert row["full_result"] and row["runs"] == 1, why

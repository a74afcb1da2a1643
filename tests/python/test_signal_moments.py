"""A signal at any moment of a long call reaches the caller: a handler that
raises ends the call with its exception, whether the signal came while the
arguments were converted, before the call's first look for signals, between
looks or in its last stretch (then the exception comes in as the call
returns); a handler that returns lets the call finish with its full result.
The calls: computing calls that run without the interpreter lock, and the
dictionary and CoNLL-U forms, which hold it (Document.to_dict, from_dict,
to_conll, one long sentence's to_dict and to_conll). Each case runs in a
process of its own (signal_moments.py) over the main job's models, grown
until its call takes signal_moments.MIN_CPU of CPU time.

The bound is the CPU time of the interrupted (main) thread from the signal
(read by the sending process right before its kill) to the exception, or to
the returning handler's run: CPU_LATENCY, whatever the machine's load. A
call that does not look for signals on the way runs on to its end, several
times that bound."""

import json

import pytest

from child_cases import run_cases
from fixtures.example_models import write_example_model_dir
from signal_moments import CASES, MIN_CPU
from signal_record import CPU_LATENCY, explain


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))
    # The limit bounds each case's calls (signal_moments makes the objects
    # and the argument off its clock): under a minute on a quiet machine.
    yield from run_cases("signal_moments", [models], CASES, timeout=240)


@pytest.mark.parametrize("case", list(CASES))
def test_a_signal_at_any_moment_reaches_the_caller(reports, case):
    done = reports[case].result()
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    # (Else a call that never looks would pass as well.)
    assert report["cpu"] >= MIN_CPU, ("a call too short to show a missing look", report["size"],
                                      report["cpu"])
    for row in report["rows"]:
        why = (f"size {report['size']}, {report['length']:.3f} s ({report['cpu']:.3f} s of CPU time)",
               row["moment"], explain(row["signal"], done.stderr))
        # Also a signal sent after the call.
        assert row["cpu_latency"] is not None and row["cpu_latency"] < CPU_LATENCY, why
        if not row["raising"]:
            assert row["full_result"] and row["runs"] == 1, why

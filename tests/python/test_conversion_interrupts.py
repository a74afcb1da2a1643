"""Ctrl-C while a long argument is converted: SIGINT (from another thread by
os.kill, or SIGALRM from setitimer handled by Python's SIGINT handler)
arrives while the module reads a collections.UserList of 100,000 texts for
Pipeline.bulk_process, a lazy reader of 100,000 lines of a file for the
pipeline's call and process_many, or a UserList of a million words for
MorphSegProcessor.segment_many and MorphSegPlan.segment_many. Every run
ends with KeyboardInterrupt at the caller (not TypeError, not the call run
over the argument read again). Each case runs in a process of its own
(conversion_interrupts.py), which notes where the handler ran: most runs
must have landed while the argument was being read."""

import json

import pytest

from child_cases import run_cases
from conversion_interrupts import CASES
from fixtures.example_models import write_example_model_dir
from signal_record import explain


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    models = write_example_model_dir(tmp_path_factory.mktemp("models"))
    scratch = tmp_path_factory.mktemp("lines")
    yield from run_cases("conversion_interrupts", [models, scratch], CASES)


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_while_an_argument_is_converted(reports, case):
    done = reports[case].result()
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    runs = report["runs"]
    wrong = [run for run in runs if run["outcome"] != "KeyboardInterrupt"]
    assert not wrong, (f"{len(runs) - len(wrong)} of {len(runs)} runs interrupted; "
                       f"conversion {report['conversion_seconds']:.3f} s",
                       [(run["outcome"], explain(run["signal"], done.stderr)) for run in wrong])
    # The signals were timed by the conversion's length: most came in while
    # Python code read the argument (the rest during the library's run).
    landed = sum(run["in_conversion"] for run in runs)
    assert landed * 2 >= len(runs), (landed, report)
